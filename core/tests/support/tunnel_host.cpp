/*
 * Plays the host side of one tunnel session in the background. The constructor spawns host_once on
 * the runtime and returns; the coroutine connects signaling, waits for an offer, accepts the
 * session, publishes the connection and then serves its streams. The coroutine and the TunnelHost
 * share ownership of the State, so either may outlive the other. A failed step ends the coroutine
 * without a report, and connection() then stays null.
 */
#include "support/tunnel_host.h"

#include "link/session.h"
#include "link/tunnel.h"
#include "protocol/one_peer.h"
#include "runtime/runtime.h"
#include "service/signaling_ws.h"

namespace pelmora::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Ignores the argument of resolve, so whatever a stream asks for leads to the same endpoint.
class FixedTarget final : public TargetResolver {
public:
    explicit FixedTarget(tcp::endpoint target) : target_(target) {}
    std::optional<tcp::endpoint> resolve(uint8_t) const override { return target_; }

private:
    tcp::endpoint target_;
};

// Takes its arguments by value, since it goes on running after the constructor that spawned it has
// returned.
template <typename State>
asio::awaitable<void> host_once(std::string url, std::string token, std::shared_ptr<DeviceKey> key,
                                OnePeer client, tcp::endpoint target, std::chrono::nanoseconds limit,
                                TunnelHostOptions options, std::shared_ptr<State> state) {
    auto opening = WsSignaling::connect(url, key->public_key().id(), token);
    Result<std::shared_ptr<WsSignaling>> signaling = co_await std::move(opening);
    if (!signaling) co_return;
    auto receiving = (*signaling)->recv();
    Result<Signal> offer = co_await std::move(receiving);
    if (!offer) co_return;
    IceConfig ice;
    ice.local_addresses = {"127.0.0.1"};
    auto accepting = session::accept_one(*signaling, client, *key, std::move(*offer), ice,
                                         std::move(options.modes), std::move(options.policy), limit);
    Result<HostSession> host = co_await std::move(accepting);
    if (!host) co_return;
    {
        // The inner block releases the lock before serving is awaited; held longer, it would block
        // connection() for as long as the session lasts.
        std::lock_guard<std::mutex> lock(state->mutex);
        state->connection = host->link.connection;
    }
    auto serving = serve_streams(host->link.connection, host->mode, std::make_shared<FixedTarget>(target));
    co_await std::move(serving);
}

}  // namespace

TunnelHost::TunnelHost(std::string ws_url, std::string token, DeviceKey key, DevicePublicKey client,
                       tcp::endpoint target, std::chrono::nanoseconds limit)
    : TunnelHost(std::move(ws_url), std::move(token), std::move(key), std::move(client), target, limit,
                 TunnelHostOptions{}) {}

TunnelHost::TunnelHost(std::string ws_url, std::string token, DeviceKey key, DevicePublicKey client,
                       tcp::endpoint target, std::chrono::nanoseconds limit, TunnelHostOptions options) {
    auto shared_key = std::make_shared<DeviceKey>(std::move(key));
    OnePeer peer(client.id(), client);
    spawn_on_runtime(host_once(std::move(ws_url), std::move(token), std::move(shared_key), std::move(peer),
                               target, limit, std::move(options), state_));
}

std::shared_ptr<QuicConnection> TunnelHost::connection() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->connection;
}

std::optional<CloseReason> TunnelHost::close_reason() const {
    // Copies the pointer under the lock and queries it after release. The qualified name is needed
    // because the local variable hides the method.
    auto connection = TunnelHost::connection();
    if (!connection) return std::nullopt;
    return connection->close_reason();
}

}  // namespace pelmora::test
