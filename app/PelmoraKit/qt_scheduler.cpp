#include "qt_scheduler.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>

namespace PelmoraKit {

namespace {

class TimerWork final : public ScheduledWork {
public:
    explicit TimerWork(QTimer* timer) : timer_(timer) {}

    // Not a plain delete: the cancel may come from inside the timer's own timeout.
    void cancel() override {
        if (timer_ == nullptr) return;
        timer_->stop();
        timer_->deleteLater();
    }

private:
    QPointer<QTimer> timer_;  // gone once the work ran or was cancelled
};

}  // namespace

QtScheduler::QtScheduler() : context_(new QObject) {}

QtScheduler::~QtScheduler() { delete context_; }

std::shared_ptr<ScheduledWork> QtScheduler::after(std::chrono::milliseconds delay,
                                                  std::function<void()> task) {
    auto* timer = new QTimer(context_);
    timer->setSingleShot(true);
    // Precise: a coarse timer may fire up to 5 % early, and a tunnel's grace period must not
    // end before its time.
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, task = std::move(task)] {
        timer->deleteLater();
        task();
    });
    timer->start(delay);
    return std::make_shared<TimerWork>(timer);
}

void QtScheduler::post(std::function<void()> task) {
    // A queued call to an object of the main thread is safe from any thread; Qt drops it with
    // the object when the scheduler goes first.
    if (QCoreApplication::instance() == nullptr) return;
    QMetaObject::invokeMethod(context_, std::move(task), Qt::QueuedConnection);
}

}  // namespace PelmoraKit
