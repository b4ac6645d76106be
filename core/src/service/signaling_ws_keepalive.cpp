// The signaling connection's keep-alive: a Ping every interval, and the connection taken as
// dead when the service stays silent.
#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "runtime/with_timeout.h"
#include "service/signaling_ws_detail.h"

namespace pelmora::signaling_detail {

namespace {

asio::awaitable<bool> ping_once(std::shared_ptr<Link> link) {
    AsyncMutex::Guard guard = co_await link->sink.lock();
    const error_code ec = co_await link->ping();
    co_return !ec;
}

// Waits until `clock` reaches `at`; true when the connection was released meanwhile.
asio::awaitable<bool> wait_until(TimeSource& clock, TimeSource::time_point at, const CancelToken& cancel) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // The clock's timer ends a wait that would otherwise last for ever.
    auto due = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    const std::unique_ptr<TimeSource::Timer> timer = clock.timer(executor);
    timer->arm(at, [due] { due->cancel(); });
    auto race = asio::experimental::make_parallel_group(
                    asio::co_spawn(executor, cancel.wait(), asio::deferred), due->async_wait(asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // A named operation, not a temporary of the co_await expression (see with_timeout).
    const auto outcome = co_await std::move(race);
    co_return std::get<0>(outcome)[0] == 0;
}

}  // namespace

asio::awaitable<void> keepalive(std::shared_ptr<Link> link, std::chrono::nanoseconds ping_interval,
                                std::shared_ptr<TimeSource> clock, TimeSource::time_point started_at,
                                std::shared_ptr<std::atomic<uint64_t>> last_rx_ms,
                                std::shared_ptr<std::atomic<bool>> closed,
                                std::shared_ptr<CancelToken> cancel) {
    const double interval_seconds = std::chrono::duration<double>(ping_interval).count();
    const auto dead_after = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(interval_seconds * 2.5));
    const auto interval = std::chrono::duration_cast<TimeSource::time_point::duration>(ping_interval);
    // The rounds keep to their schedule, one interval apart from the start, however long a
    // ping took; a round that starts late is followed by one at once, not by a burst.
    TimeSource::time_point next = started_at;
    // Each round waits for its time; the loop ends with the connection.
    for (;;) {
        next = std::max(next + interval, clock->now());
        auto waiting = wait_until(*clock, next, *cancel);
        const bool cancelled = co_await std::move(waiting);
        if (cancelled) co_return;
        const uint64_t now_ms = millis_since(*clock, started_at);
        const uint64_t rx_ms = last_rx_ms->load();
        const auto silence = std::chrono::milliseconds(now_ms > rx_ms ? now_ms - rx_ms : 0);
        bool alive = silence <= dead_after;
        if (alive) {
            auto pinging = with_timeout(ping_interval, ping_once(link));
            const std::optional<bool> pinged = co_await std::move(pinging);
            alive = !closed->load() && pinged.value_or(false);
        }
        if (!alive) {
            PELMORA_LOG_WARN("signaling", "keep-alive: nothing heard for ", silence.count(),
                             " ms or the ping failed; the connection is taken as dead");
            closed->exchange(true);
            cancel->cancel();
            link->close_socket();
            co_return;
        }
    }
}

}  // namespace pelmora::signaling_detail
