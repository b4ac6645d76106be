/*
 * Keeps delayed work in a map sorted by due time and posts in a separate queue, and runs both only
 * on the caller's thread. advance() alternates between them: it empties the posts, runs one due
 * item, then empties the posts again.
 */
#include "support/manual_scheduler.h"

namespace PelmoraKit::test {

struct ManualScheduler::Item {
    std::function<void()> task;
    bool cancelled = false;
};

// Holds the item weakly, so cancelling after the work has run and been dropped does nothing.
class ManualScheduler::Work final : public ScheduledWork {
public:
    explicit Work(std::weak_ptr<Item> item) : item_(std::move(item)) {}
    void cancel() override {
        if (auto item = item_.lock()) item->cancelled = true;
    }

private:
    std::weak_ptr<Item> item_;
};

std::shared_ptr<ScheduledWork> ManualScheduler::after(std::chrono::milliseconds delay,
                                                      std::function<void()> task) {
    auto item = std::make_shared<Item>(Item{std::move(task)});
    // The sequence number keeps keys unique: two tasks due at 50 ms both stay, in the order
    // scheduled.
    delayed_.emplace(std::pair{now_ + delay, nextSequence_++}, item);
    return std::make_shared<Work>(item);
}

void ManualScheduler::post(std::function<void()> task) {
    std::lock_guard hold(postsLock_);
    posts_.push_back(std::move(task));
}

size_t ManualScheduler::runPosted() {
    size_t ran = 0;
    for (;;) {
        std::function<void()> task;
        {
            // The lock is released before the task runs, since a task that posts would otherwise
            // deadlock.
            std::lock_guard hold(postsLock_);
            if (posts_.empty()) return ran;
            task = std::move(posts_.front());
            posts_.pop_front();
        }
        task();
        ++ran;
    }
}

void ManualScheduler::advance(std::chrono::milliseconds by) {
    const auto end = now_ + by;
    runPosted();
    // The first entry is looked up anew each time. In advance(100) from 0, a task at 30 that
    // schedules another 50 later sees it run at 80.
    while (!delayed_.empty() && delayed_.begin()->first.first <= end) {
        const auto node = delayed_.extract(delayed_.begin());
        now_ = node.key().first;
        if (!node.mapped()->cancelled) node.mapped()->task();
        runPosted();
    }
    now_ = end;
}

size_t ManualScheduler::pendingWork() const {
    size_t pending = 0;
    for (const auto& [when, item] : delayed_) pending += item->cancelled ? 0 : 1;
    return pending;
}

size_t ManualScheduler::queuedPosts() const {
    std::lock_guard hold(postsLock_);
    return posts_.size();
}

}  // namespace PelmoraKit::test
