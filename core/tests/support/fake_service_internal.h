#pragma once
// The fake account service's shared state and the seams between its two translation units:
// fake_service.cpp (listener, HTTP and REST, shutdown, the public methods) and
// fake_service_ws.cpp (the signaling and relay WebSockets).

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "runtime/async_queue.h"
#include "support/fake_service.h"
#include "support/fake_service_accounts.h"
#include "support/test_ca.h"

namespace pelmora::test::fake {

// One frame waiting to go out on a service-side WebSocket.
struct Outgoing {
    enum class Kind : uint8_t { Text, Binary, Ping, Close };
    Kind kind = Kind::Text;
    std::string data;         // Text, Binary; Close: the reason
    uint16_t close_code = 0;  // Close
};

// One accepted TCP connection, as shutdown sees it. Service thread only.
struct Scope {
    int fd = -1;                                   // the socket, shut down (not closed) to stop
    boost::asio::steady_timer* waiting = nullptr;  // the timer a task of it waits on
    bool stopping = false;

    void stop();
};

// Waits `duration` unless the connection stops first; false when it stopped.
boost::asio::awaitable<bool> pause(Scope& scope, std::chrono::steady_clock::duration duration);

// One signaling connection of a device.
struct SignalingConn {
    explicit SignalingConn(AsyncQueue<Outgoing>::Sender sender) : out(std::move(sender)) {}
    uint64_t id = 0;
    std::string deviceId;
    std::string accountId;
    AsyncQueue<Outgoing>::Sender out;
    bool welcomed = false;  // guarded by Impl::lock
    std::atomic<bool> silent{false};
    std::atomic<uint64_t> pings{0};      // Pings the device sent (each answered unless silent)
    std::function<void()> stop_reading;  // service thread only
};

// One relay grant: two tokens, one per device; what either side sends goes to the other.
struct RelaySession {
    std::array<std::string, 2> tokens;
    std::array<std::optional<AsyncQueue<Outgoing>::Sender>, 2> ends;  // guarded by Impl::lock
    std::array<std::deque<std::string>, 2> waiting;                   // guarded: for an end not yet connected
    std::array<bool, 2> used{false, false};                           // guarded
};

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;
using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

}  // namespace pelmora::test::fake

namespace pelmora::test {

class FakeService::Impl {
public:
    FakeServiceOptions options;
    std::unique_ptr<TestCa> ca;
    std::string ca_pem;
    fake::Accounts accounts;
    uint16_t port = 0;
    std::atomic<size_t> accepted{0};
    std::atomic<size_t> relayed{0};
    std::atomic<size_t> relay_accepted{0};

    // Service thread only, apart from start-up and shutdown.
    std::optional<boost::asio::io_context> io;
    std::optional<boost::asio::ip::tcp::acceptor> acceptor;
    std::optional<boost::asio::ssl::context> tls;
    std::thread thread;
    std::map<uint64_t, fake::Scope*> scopes;
    uint64_t next_scope = 1;

    mutable std::mutex lock;
    std::vector<HttpFault> faults;                                              // guarded by lock
    std::vector<RecordedRequest> recorded;                                      // guarded by lock
    std::vector<std::string> server_names;                                      // guarded by lock
    SignalingGreeting greeting;                                                 // guarded by lock
    std::optional<IceServers> ice_servers;                                      // guarded by lock
    bool relay_available = true;                                                // guarded by lock
    uint64_t next_conn_id = 1;                                                  // guarded by lock
    std::map<uint64_t, std::shared_ptr<fake::SignalingConn>> conns;             // guarded by lock
    std::map<std::string, std::vector<std::string>> received;                   // guarded by lock
    std::map<std::string, std::shared_ptr<fake::RelaySession>> relay_by_token;  // guarded by lock
    std::vector<std::string> granted_relay_tokens;                              // guarded by lock

    [[nodiscard]] std::string ws_scheme() const { return tls ? "wss" : "ws"; }
    [[nodiscard]] bool online_locked(const std::string& deviceId) const;
    [[nodiscard]] std::vector<std::shared_ptr<fake::SignalingConn>> conns_of_locked(
        const std::string& deviceId) const;
    void send_locked(const std::string& deviceId, const fake::Outgoing& frame);
    // The account's presence to every connection of the account.
    void broadcast_presence(const std::string& accountId);
    // What the service does with one Text message of a device.
    void on_device_text(fake::SignalingConn& conn, const std::string& text);

    // Stops every connection and the thread: no task is left when the io_context goes.
    void shutdown();
};

namespace fake {

// Takes over a connection whose request asked for a WebSocket upgrade ("/v1/ws", "/v1/relay").
boost::asio::awaitable<void> serve_websocket(FakeService::Impl* impl, PlainStream stream, HttpRequest message,
                                             Request request, Scope& scope);
boost::asio::awaitable<void> serve_websocket(FakeService::Impl* impl, TlsStream stream, HttpRequest message,
                                             Request request, Scope& scope);

}  // namespace fake

}  // namespace pelmora::test
