#pragma once
// Where a piece of the core takes its time from: the QUIC endpoint's timestamps and timers, the
// signaling connection's keep-alive. The product's is the steady clock; a test may hand in one
// that it moves on by hand, so that idle time-outs and keep-alives run without being waited for.
// Used on one executor only (the core thread's).

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace pelmora {

class TimeSource {
public:
    using time_point = std::chrono::steady_clock::time_point;

    // One wake-up at a time: arm() replaces an earlier one, and dropping the timer cancels it.
    class Timer {
    public:
        virtual ~Timer() = default;
        // Runs `fire` on the timer's executor once the clock has reached `at`.
        virtual void arm(time_point at, std::function<void()> fire) = 0;
    };

    virtual ~TimeSource() = default;
    [[nodiscard]] virtual time_point now() const = 0;
    [[nodiscard]] virtual std::unique_ptr<Timer> timer(const boost::asio::any_io_executor& executor) = 0;
};

// The steady clock with the executor's timers.
[[nodiscard]] std::shared_ptr<TimeSource> steady_time_source();

}  // namespace pelmora
