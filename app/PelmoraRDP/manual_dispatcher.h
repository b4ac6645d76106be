#pragma once
// A main-thread queue that its owner drains by hand: the thread that calls runPending()
// plays the main thread. For tests and tools without an event loop.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "main_thread_dispatcher.h"

namespace pelmora {

class ManualDispatcher final : public MainThreadDispatcher {
public:
    void post(std::function<void()> task) override;

    // Runs the tasks queued before the call, oldest first; tasks they queue wait for the
    // next call. Returns how many ran.
    size_t runPending();

    // Waits until at least one task is queued or the timeout passes; true when one is.
    [[nodiscard]] bool waitForTask(std::chrono::milliseconds timeout);

    // Runs tasks as they come until `done` holds or the timeout passes; true when `done`
    // held. `done` is checked after each round and at least every millisecond.
    [[nodiscard]] bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

    [[nodiscard]] size_t queued() const;

private:
    mutable std::mutex lock_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> tasks_;  // guarded by lock_
};

}  // namespace pelmora
