#pragma once
// A device's long-lived signaling WebSocket to the account service. Over it travel peer
// signals in both directions and the service's own frames (welcome, presence, ICE servers).
//
// Opening waits for the service's welcome (10 s); then two tasks run on the core runtime:
// the reader, which routes each incoming signal to the session that announced its id with
// `expect` (or else into a shared inbox of 64 entries) and publishes presence and ICE-server
// lists in two watches, and the keep-alive, which pings every `ping_interval` and declares
// the connection dead after more than 2.5 intervals without any inbound frame. A
// `WsSignaling` never reconnects: once `closed()` is set, the owner opens a new one.
//
// Threading: connect, the `Signaling` operations and the tasks run on the core runtime's
// thread. The watches, `closed()` and `close_code()` may be read anywhere; the value may be
// released on any thread (on the runtime's thread a Close frame is sent first, bounded by
// 2 s; elsewhere the socket just closes).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "protocol/signaling.h"
#include "runtime/async_mutex.h"
#include "runtime/async_queue.h"
#include "runtime/async_watch.h"
#include "runtime/cancel_token.h"
#include "runtime/time_source.h"
#include "service/service_frames.h"
#include "web/web_tls.h"

namespace pelmora {

struct WsSignalingOptions {
    std::chrono::nanoseconds ping_interval = std::chrono::seconds(20);
    // How long opening may take: name lookup, TCP, TLS and the upgrade together.
    std::chrono::nanoseconds open_limit = std::chrono::seconds(10);
    // Test seams, never changed by the product:
    std::chrono::nanoseconds welcome_timeout = std::chrono::seconds(10);
    WebTrust trust;  // roots trusted for wss besides the built-in ones
    // The keep-alive's time: its intervals and the silence it measures (none: the steady
    // clock). A test moves a clock of its own on by hand, on the runtime's thread.
    std::shared_ptr<TimeSource> clock;
};

namespace signaling_detail {
struct Link;
}  // namespace signaling_detail

class WsSignaling final : public Signaling {
public:
    using PresenceList = std::vector<Presence>;

    // Opens `ws_url` + "?device=" + `device_id` with the bearer `token`, pinging every 20 s.
    // Errors are always `Signaling`: "failed to parse header value" (a token that would
    // inject header lines; nothing is sent), "no welcome", "closed", "unauthorized" (close
    // 4401 before the welcome), "expected welcome", an error frame's code, a close reason,
    // or the transport's description.
    static boost::asio::awaitable<Result<std::shared_ptr<WsSignaling>>> connect(std::string ws_url,
                                                                                std::string device_id,
                                                                                std::string token);
    static boost::asio::awaitable<Result<std::shared_ptr<WsSignaling>>> connect_with(
        std::string ws_url, std::string device_id, std::string token, std::chrono::nanoseconds ping_interval);
    static boost::asio::awaitable<Result<std::shared_ptr<WsSignaling>>> connect_with(
        std::string ws_url, std::string device_id, std::string token, WsSignalingOptions options);

    // Marks the connection closed, stops both tasks and closes the WebSocket.
    ~WsSignaling() override;
    WsSignaling(const WsSignaling&) = delete;
    WsSignaling& operator=(const WsSignaling&) = delete;

    // ---- Signaling ----
    // Writes the signal as one Text message (waiting behind other writers); a broken
    // connection fails with `Signaling` and the WebSocket's description.
    boost::asio::awaitable<Result<void>> send(Signal signal) override;
    // The next inbox entry: a signal no session claimed, `Signaling(code)` for an error
    // signal of no registered session, and `Closed` once the connection has ended and the
    // inbox is empty.
    boost::asio::awaitable<Result<Signal>> recv() override;
    void expect(const std::string& sid) override;
    // For a registered id: the next signal of its queue (`Closed` after `forget` or a second
    // `expect`). Otherwise inbox entries are taken one by one: an error entry is returned,
    // signals of other sessions are discarded.
    boost::asio::awaitable<Result<Signal>> recv_for(std::string sid) override;
    void forget(const std::string& sid) override;

    // ---- Read by the owner ----
    // The connection has ended or was declared dead; never cleared.
    [[nodiscard]] bool closed() const { return closed_->load(); }
    // The code of the service's close frame; 0 until one arrives. Stored before the
    // watches close.
    [[nodiscard]] uint32_t close_code() const { return close_code_->load(); }
    // The latest presence list (first the empty list); closes when the reader ends.
    [[nodiscard]] AsyncWatch<PresenceList>::Receiver presence_watch() const { return presence_watch_; }
    // The latest ICE servers (first none); closes when the reader ends.
    [[nodiscard]] AsyncWatch<std::optional<IceServers>>::Receiver ice_servers_watch() const {
        return ice_servers_watch_;
    }

    // The routing of one registered session id: where the reader puts its signals, and
    // the receiving end that `recv_for` waits on.
    struct SessionQueue {
        AsyncMutex lock;
        AsyncQueue<Signal>::Receiver rx;
        explicit SessionQueue(AsyncQueue<Signal>::Receiver r) : rx(std::move(r)) {}
    };
    struct Routes {
        std::mutex lock;
        std::map<std::string, AsyncQueue<Signal>::Sender> senders;  // guarded by lock
    };

    struct Parts;
    explicit WsSignaling(Parts parts);

private:
    // Fields in release order.
    std::shared_ptr<signaling_detail::Link> sink_;
    std::shared_ptr<std::atomic<bool>> closed_;
    std::shared_ptr<std::atomic<uint32_t>> close_code_;
    std::shared_ptr<CancelToken> cancel_;
    AsyncMutex inbox_lock_;
    AsyncQueue<Result<Signal>>::Receiver inbox_;  // guarded by inbox_lock_ while waiting
    std::shared_ptr<Routes> routes_;
    std::mutex waiting_lock_;
    std::map<std::string, std::shared_ptr<SessionQueue>> waiting_;  // guarded by waiting_lock_
    AsyncWatch<PresenceList>::Receiver presence_watch_;
    AsyncWatch<std::optional<IceServers>>::Receiver ice_servers_watch_;
};

// A transport failure as a core error: `Signaling` with its description.
[[nodiscard]] CoreError sig_err(std::string_view description);

}  // namespace pelmora
