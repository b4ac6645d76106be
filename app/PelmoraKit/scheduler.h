#pragma once
// Where the application model's timers and deferred work run: the main thread. The application
// passes a QtScheduler (a QTimer for delayed work, a queued call for posts); tests pass a manual
// clock and move it themselves, so grace periods and deferred releases are deterministic.

#include <chrono>
#include <functional>
#include <memory>

namespace PelmoraKit {

// Delayed work that has not run yet; cancelling it keeps it from ever running.
class ScheduledWork {
public:
    virtual ~ScheduledWork() = default;

    // Main thread only; after the work ran, or a second time, nothing happens.
    virtual void cancel() = 0;
};

class Scheduler {
public:
    virtual ~Scheduler() = default;

    // Runs `task` once on the main thread when `delay` has passed, unless the returned work is
    // cancelled first. Dropping the returned handle does not cancel it. Main thread only.
    virtual std::shared_ptr<ScheduledWork> after(std::chrono::milliseconds delay,
                                                 std::function<void()> task) = 0;

    // Queues `task` to run on the main thread after the work queued before it; never runs it
    // inline. Callable from any thread.
    virtual void post(std::function<void()> task) = 0;
};

}  // namespace PelmoraKit
