// The signaling connection's keep-alive: a Ping every interval, and the connection taken as
// dead when the service stays silent.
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

}  // namespace

asio::awaitable<void> keepalive(std::shared_ptr<Link> link, std::chrono::nanoseconds ping_interval,
                                Clock::time_point started_at,
                                std::shared_ptr<std::atomic<uint64_t>> last_rx_ms,
                                std::shared_ptr<std::atomic<bool>> closed,
                                std::shared_ptr<CancelToken> cancel) {
    const double interval_seconds = std::chrono::duration<double>(ping_interval).count();
    const auto dead_after = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(interval_seconds * 2.5));
    // Each round waits one interval; the loop ends with the connection.
    for (;;) {
        auto waiting = with_timeout(ping_interval, cancel->wait());
        const bool cancelled = co_await std::move(waiting);
        if (cancelled) co_return;
        const uint64_t now_ms = millis_since(started_at);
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
