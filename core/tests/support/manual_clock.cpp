#include "support/manual_clock.h"

#include <algorithm>
#include <cstdint>

#include <boost/asio/steady_timer.hpp>

namespace pelmora::test {

namespace asio = boost::asio;

// One timer's state. Its wake-up waits on an executor timer that never expires by itself: the
// clock cancels that wait when the alarm comes due. So a pending `fire` lives in the executor's
// queue, as with a real timer, and goes with the executor when nobody runs it.
struct ManualTimeSource::Alarm {
    explicit Alarm(const asio::any_io_executor& executor) : wake(executor) {}

    asio::steady_timer wake;
    TimeSource::time_point at;
    bool armed = false;
    uint64_t generation = 0;  // of the latest arm()
    uint64_t rung = 0;        // the generation that came due

    void ring() {
        armed = false;
        rung = generation;
        wake.cancel();
    }
};

namespace {

class ManualTimer final : public TimeSource::Timer {
public:
    ManualTimer(ManualTimeSource& clock, std::shared_ptr<ManualTimeSource::Alarm> alarm)
        : clock_(clock), alarm_(std::move(alarm)) {}

    ~ManualTimer() override {
        alarm_->armed = false;
        alarm_->wake.cancel();
    }

    void arm(TimeSource::time_point at, std::function<void()> fire) override {
        ManualTimeSource::Alarm& alarm = *alarm_;
        alarm.at = at;
        alarm.armed = true;
        const uint64_t generation = ++alarm.generation;
        // Replaces the earlier wait, whose handler then sees that it did not come due.
        alarm.wake.expires_at(asio::steady_timer::time_point::max());
        alarm.wake.async_wait([weak = std::weak_ptr(alarm_), generation,
                               fire = std::move(fire)](const boost::system::error_code&) {
            auto alarm = weak.lock();
            if (alarm && alarm->rung == generation) fire();
        });
        if (at <= clock_.now()) alarm.ring();
    }

private:
    ManualTimeSource& clock_;
    std::shared_ptr<ManualTimeSource::Alarm> alarm_;
};

}  // namespace

std::unique_ptr<TimeSource::Timer> ManualTimeSource::timer(const asio::any_io_executor& executor) {
    auto alarm = std::make_shared<Alarm>(executor);
    alarms_.push_back(alarm);
    return std::make_unique<ManualTimer>(*this, std::move(alarm));
}

void ManualTimeSource::advance(std::chrono::nanoseconds step) {
    now_ += std::chrono::duration_cast<time_point::duration>(step);
    std::erase_if(alarms_, [](const std::weak_ptr<Alarm>& weak) { return weak.expired(); });
    for (const std::weak_ptr<Alarm>& weak : alarms_) {
        auto alarm = weak.lock();
        if (alarm && alarm->armed && alarm->at <= now_) alarm->ring();
    }
}

}  // namespace pelmora::test
