#pragma once
// The application's scheduler: delayed work on QTimers and posts as queued calls, all on the
// thread that made the scheduler (the main thread). Work still pending when the scheduler is
// destroyed, or posted once the application object is gone, never runs.

#include <QObject>

#include "scheduler.h"

namespace PelmoraKit {

class QtScheduler final : public Scheduler {
public:
    QtScheduler();
    ~QtScheduler() override;
    QtScheduler(const QtScheduler&) = delete;
    QtScheduler& operator=(const QtScheduler&) = delete;

    std::shared_ptr<ScheduledWork> after(std::chrono::milliseconds delay,
                                         std::function<void()> task) override;
    void post(std::function<void()> task) override;

private:
    // Parent of the timers and receiver of the posts; lives on the main thread.
    QObject* context_;
};

}  // namespace PelmoraKit
