#pragma once
// A scheduler whose clock the test moves: delayed work runs when advance() passes its time,
// posts when the test runs them. Nothing ever runs by itself.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "scheduler.h"

namespace PelmoraKit::test {

class ManualScheduler final : public Scheduler {
public:
    std::shared_ptr<ScheduledWork> after(std::chrono::milliseconds delay,
                                         std::function<void()> task) override;
    void post(std::function<void()> task) override;

    // Runs the posts queued so far (and those they queue), oldest first; how many ran.
    size_t runPosted();
    // Moves the clock by `by`, running first the posts, then each delayed work item that falls
    // due on the way, in order of its time, with the clock at that time and the posts it
    // queued right after it.
    void advance(std::chrono::milliseconds by);

    [[nodiscard]] std::chrono::milliseconds now() const { return now_; }
    // Delayed work neither run nor cancelled.
    [[nodiscard]] size_t pendingWork() const;
    [[nodiscard]] size_t queuedPosts() const;

private:
    struct Item;
    class Work;

    std::chrono::milliseconds now_{0};
    uint64_t nextSequence_ = 0;
    // By due time, then by the order they were scheduled in.
    std::map<std::pair<std::chrono::milliseconds, uint64_t>, std::shared_ptr<Item>> delayed_;
    mutable std::mutex postsLock_;
    std::deque<std::function<void()>> posts_;  // guarded by postsLock_
};

}  // namespace PelmoraKit::test
