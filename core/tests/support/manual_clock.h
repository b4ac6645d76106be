#pragma once
// A time source that stands still until the test moves it on: a QUIC endpoint's time-outs,
// keep-alives and closing periods, and the signaling keep-alive, run in virtual time, without
// waiting. Single-threaded: use it on the
// thread that runs the endpoints' executor (a test's own io_context).

#include <chrono>
#include <memory>
#include <vector>

#include "runtime/time_source.h"

namespace pelmora::test {

class ManualTimeSource final : public TimeSource {
public:
    [[nodiscard]] time_point now() const override { return now_; }
    [[nodiscard]] std::unique_ptr<Timer> timer(const boost::asio::any_io_executor& executor) override;

    // Moves the time on by `step`; timers that have come due fire on their executor's next turn.
    void advance(std::chrono::nanoseconds step);

    struct Alarm;

private:
    // Any fixed start does: only differences count.
    time_point now_ = time_point(std::chrono::hours(1));
    std::vector<std::weak_ptr<Alarm>> alarms_;
};

}  // namespace pelmora::test
