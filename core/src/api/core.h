#pragma once
// The per-device object of the core: this device's key, the service's signaling URL and the
// session token, and the one signaling connection that its connects and its event watch
// share. A Core is shared by reference count; when the last reference goes, its
// cancellation token fires first, which ends its event watches at their next wait.
//
// Threading: the asynchronous operations run on the core runtime and must be started by a
// caller that holds a reference to the Core; each operation keeps its own from the moment it
// is made, also before it first runs. create, device_id and the destructor may run on any
// thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "link/session.h"
#include "link/tunnel.h"
#include "protocol/identity.h"
#include "protocol/messages.h"
#include "runtime/async_mutex.h"
#include "runtime/async_watch.h"
#include "runtime/cancel_token.h"
#include "service/signaling_ws.h"

namespace pelmora {

// The settings of a Core; tests shorten them, the product keeps the defaults.
struct CoreOptions {
    std::chrono::nanoseconds connect_timeout = std::chrono::seconds(6);
    std::chrono::nanoseconds connect_timeout_turn = std::chrono::seconds(12);
    std::chrono::nanoseconds pause_initial = std::chrono::seconds(1);
    std::chrono::nanoseconds pause_max = std::chrono::seconds(60);
    // How long a connect waits for the service's first ICE servers.
    std::chrono::nanoseconds ice_servers_wait = std::chrono::seconds(1);
    // Test seam: the addresses a connect gathers host candidates on (empty: every interface).
    std::vector<std::string> ice_local_addresses;
    // Test seam: no candidate pair can succeed, so every connect goes through the relay.
    bool ice_drop_all_datagrams = false;
    // Also bounds the whole opening of a signaling connection (TCP, TLS, upgrade, welcome),
    // so an unreachable service cannot stall a connect for the system's TCP time-out.
    WsSignalingOptions signaling;
};

// Receives each event text of a watch; an error means the delivery failed, which ends the
// watch. Called on the runtime's thread, one event at a time.
using EventSink = std::function<Result<void>(const std::string& json)>;

// What a tunnel takes over of a client session: its connection, and the rest of the session
// as what carries it.
[[nodiscard]] TunnelSession tunnel_session(ClientSession session);

class Core : public std::enable_shared_from_this<Core> {
public:
    // Protocol "device secret must be 32 bytes" for a secret of another length. The URL and
    // the token are kept unexamined.
    [[nodiscard]] static Result<std::shared_ptr<Core>> create(std::span<const uint8_t> secret_bytes,
                                                              std::string service_url, std::string token,
                                                              CoreOptions options = {});
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // The shared signaling connection: the stored one unless it has closed, else a new one
    // opened under the slot's lock and stored. A failure leaves the slot as it was.
    boost::asio::awaitable<Result<std::shared_ptr<WsSignaling>>> signaling();

    // A tunnel to the device `peer_id` whose key is `peer_public_b64`, listening on
    // 127.0.0.1 (connect) or `bind_ip` (connect_at; a loopback address in plain text form).
    // Argument errors come before any traffic: Protocol "bad bind address <bind_ip>",
    // Protocol "<address> is not a loopback address", the key parser's Protocol
    // "public key: ...", PeerAuth when the key's id is not `peer_id`. Later errors are those
    // of the signaling connection, the peer set-up and Tunnel::open, unchanged.
    boost::asio::awaitable<Result<std::shared_ptr<Tunnel>>> connect(std::string peer_id,
                                                                    std::string peer_public_b64, Mode mode,
                                                                    std::optional<std::string> password);
    boost::asio::awaitable<Result<std::shared_ptr<Tunnel>>> connect_at(std::string peer_id,
                                                                       std::string peer_public_b64, Mode mode,
                                                                       std::optional<std::string> password,
                                                                       std::string bind_ip);

    // Starts one more event watch on the runtime and returns at once. The watch keeps the
    // connection open, reconnecting after 1 s doubling to 60 s, and sends
    // {"type":"online"}, {"retryInMs":N,"type":"offline"}, {"online":[ids],"type":"presence"}
    // and, when the service refuses the sign-in, {"type":"signed-out"} (then it ends). It
    // ends without an event when the Core goes away, and at once when `emit` fails.
    void watch(EventSink emit);

    [[nodiscard]] const DeviceKey& key() const { return key_; }
    [[nodiscard]] const std::string& device_id() const { return device_id_; }
    [[nodiscard]] const CoreOptions& options() const { return options_; }

    // Used by create().
    Core(DeviceKey key, std::string service_url, std::string token, CoreOptions options);

private:
    static boost::asio::awaitable<Result<std::shared_ptr<WsSignaling>>> open_signaling(
        std::shared_ptr<Core> self);
    static boost::asio::awaitable<Result<std::shared_ptr<Tunnel>>> run_connect(
        std::shared_ptr<Core> self, std::string peer_id, std::string peer_public_b64, Mode mode,
        std::optional<std::string> password, std::string bind_ip);

    const std::string service_url_;
    const std::string token_;
    const CoreOptions options_;
    const std::shared_ptr<CancelToken> cancel_ = std::make_shared<CancelToken>();
    const DeviceKey key_;
    const std::string device_id_;
    AsyncMutex slot_lock_;
    std::shared_ptr<WsSignaling> slot_;  // guarded by slot_lock_
};

// The texts of the event watch.
namespace core_events {
[[nodiscard]] std::string online();
[[nodiscard]] std::string offline(std::chrono::nanoseconds retry);
[[nodiscard]] std::string presence(const std::vector<Presence>& devices);
[[nodiscard]] std::string signed_out();
}  // namespace core_events

}  // namespace pelmora
