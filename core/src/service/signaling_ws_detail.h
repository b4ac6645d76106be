#pragma once
// What the files of the signaling connection (signaling_ws.h) share: the WebSocket behind a
// small interface, opened in signaling_ws_link.cpp; the reader task that routes what arrives,
// in signaling_ws_reader.cpp; and the keep-alive, in signaling_ws_keepalive.cpp. Internal to
// the service layer.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/result.h"
#include "base/url.h"
#include "runtime/async_mutex.h"
#include "runtime/async_queue.h"
#include "runtime/async_watch.h"
#include "runtime/cancel_token.h"
#include "runtime/time_source.h"
#include "service/signaling_ws.h"
#include "web/web_tls.h"

namespace pelmora::signaling_detail {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

inline constexpr size_t kInboxCapacity = 64;
// The largest message the service may send.
inline constexpr size_t kMessageLimit = 1024 * 1024;

// One inbound item of the WebSocket.
struct Inbound {
    enum class Kind : uint8_t { Text, Binary, Close, End, Error };
    Kind kind = Kind::End;
    std::string data;         // Text, Binary: the message; Close: the reason
    uint16_t close_code = 0;  // Close: 0 for a Close message without a close frame
    error_code ec;            // Error
};

// The WebSocket of one connection, plain or over TLS, behind a small interface so that
// the tasks need not know which. Runtime thread only.
struct Link {
    virtual ~Link() = default;

    // The only way to write: every writer holds it for one whole frame.
    AsyncMutex sink;
    // Called when a Ping or Pong arrives (inside a read).
    std::function<void()> on_control;
    // What the stream refers to and must outlive it (the TLS context); released last.
    std::shared_ptr<void> keep_alive;

    virtual asio::awaitable<error_code> write_text(const std::string& text) = 0;
    virtual asio::awaitable<error_code> ping() = 0;
    // A Close frame without a code, then the closing handshake.
    virtual asio::awaitable<error_code> close() = 0;
    virtual asio::awaitable<Inbound> read() = 0;
    // Ends the connection at once; a pending read fails.
    virtual void close_socket() = 0;
};

// TCP, TLS for wss, then the upgrade, by `deadline`; Signaling with the reason when it fails.
asio::awaitable<Result<std::shared_ptr<Link>>> open_link(const Url& url, std::string authorization,
                                                         const WebTrust& trust, Clock::time_point deadline);

// What the reader task holds.
struct Reader {
    std::shared_ptr<Link> link;
    AsyncQueue<Result<Signal>>::Sender inbox;
    AsyncWatch<WsSignaling::PresenceList>::Sender presence;
    AsyncWatch<std::optional<IceServers>>::Sender ice_servers;
    std::shared_ptr<WsSignaling::Routes> routes;
    std::shared_ptr<std::atomic<bool>> closed;
    std::shared_ptr<std::atomic<uint32_t>> close_code;
    std::shared_ptr<CancelToken> cancel;
    std::shared_ptr<TimeSource> clock;
    TimeSource::time_point started_at;
    std::shared_ptr<std::atomic<uint64_t>> last_rx_ms;
};

// Milliseconds on `clock` since `start`, 0 for a time before it.
uint64_t millis_since(const TimeSource& clock, TimeSource::time_point start);

// Reads until the connection ends, routing signals and keeping the watches; at its end the
// connection counts as closed, the inbox ends and both watches close.
asio::awaitable<void> read_loop(Reader reader);

// Pings every `ping_interval` on `clock`; takes the connection as dead (closed, `cancel` fired, the socket
// closed) when nothing was heard for 2.5 intervals or a ping fails. Ends when `cancel` fires.
asio::awaitable<void> keepalive(std::shared_ptr<Link> link, std::chrono::nanoseconds ping_interval,
                                std::shared_ptr<TimeSource> clock, TimeSource::time_point started_at,
                                std::shared_ptr<std::atomic<uint64_t>> last_rx_ms,
                                std::shared_ptr<std::atomic<bool>> closed,
                                std::shared_ptr<CancelToken> cancel);

}  // namespace pelmora::signaling_detail
