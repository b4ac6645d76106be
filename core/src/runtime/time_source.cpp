/*
 * Implements the time source on the steady clock, with Asio timers that wait on the executor the
 * caller supplies.
 */
#include "runtime/time_source.h"

#include <boost/asio/steady_timer.hpp>

namespace pelmora {

namespace asio = boost::asio;

namespace {

class SteadyTimer final : public TimeSource::Timer {
public:
    explicit SteadyTimer(const asio::any_io_executor& executor) : timer_(executor) {}

    // Moving the expiry cancels a wait that is still pending; its handler then gets an error code,
    // so the replaced `fire` is not called. Destroying the timer has the same effect.
    void arm(TimeSource::time_point at, std::function<void()> fire) override {
        timer_.expires_at(at);
        timer_.async_wait([fire = std::move(fire)](const boost::system::error_code& ec) {
            if (!ec) fire();
        });
    }

private:
    asio::steady_timer timer_;
};

class SteadyTimeSource final : public TimeSource {
public:
    [[nodiscard]] time_point now() const override { return std::chrono::steady_clock::now(); }
    [[nodiscard]] std::unique_ptr<Timer> timer(const asio::any_io_executor& executor) override {
        return std::make_unique<SteadyTimer>(executor);
    }
};

}  // namespace

std::shared_ptr<TimeSource> steady_time_source() {
    // The source has no state of its own, so one shared instance serves every caller.
    static const std::shared_ptr<TimeSource> source = std::make_shared<SteadyTimeSource>();
    return source;
}

}  // namespace pelmora
