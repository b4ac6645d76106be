/*
 * Holds posted tasks in a mutex-guarded deque until some thread drains it. post() wakes waiters,
 * and runUntil() alternates between waiting for a task and running a batch, testing its condition
 * before each round.
 */
#include "manual_dispatcher.h"

#include <algorithm>
#include <utility>

namespace pelmora {

void ManualDispatcher::post(std::function<void()> task) {
    {
        std::lock_guard hold(lock_);
        tasks_.push_back(std::move(task));
    }
    posted_.notify_all();
}

size_t ManualDispatcher::runPending() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard hold(lock_);
        // Taking the whole queue lets the batch run unlocked; a task that calls post() would
        // otherwise block on lock_, which its own thread holds.
        batch.swap(tasks_);
    }
    for (auto& task : batch) task();
    return batch.size();
}

bool ManualDispatcher::waitForTask(std::chrono::milliseconds timeout) {
    std::unique_lock hold(lock_);
    return posted_.wait_for(hold, timeout, [this] { return !tasks_.empty(); });
}

bool ManualDispatcher::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // Short slices, so a `done` that turns true without a new task is seen soon.
        const auto slice =
            std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(1));
        // Rounding up keeps a remainder such as 300 µs from becoming a zero wait that spins until
        // the deadline.
        if (waitForTask(std::chrono::ceil<std::chrono::milliseconds>(slice))) {
            runPending();
        }
    }
    return true;
}

size_t ManualDispatcher::queued() const {
    std::lock_guard hold(lock_);
    return tasks_.size();
}

}  // namespace pelmora
