#pragma once
// A host device on the fake account service, for tests that connect a Core to it: it takes
// one offer over its own signaling connection, accepts the session (ICE on 127.0.0.1 only)
// and forwards the session's streams to one TCP target. It runs on the core runtime.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "link/quic/quic.h"
#include "protocol/identity.h"
#include "protocol/lockout.h"
#include "protocol/messages.h"

namespace pelmora::test {

// How the host answers an offer: its control-handshake rules and the modes it serves.
struct TunnelHostOptions {
    HostPolicy policy;
    std::vector<Mode> modes = {Mode::Session};
};

class TunnelHost {
public:
    // Starts the host as the device `key` signed in with `token` at `ws_url`, accepting the
    // device `client` only; streams go to `target`. `limit` bounds each step of the session
    // set-up (ICE, the relay grant after it, QUIC, the control handshake).
    TunnelHost(std::string ws_url, std::string token, DeviceKey key, DevicePublicKey client,
               boost::asio::ip::tcp::endpoint target,
               std::chrono::nanoseconds limit = std::chrono::seconds(6));
    TunnelHost(std::string ws_url, std::string token, DeviceKey key, DevicePublicKey client,
               boost::asio::ip::tcp::endpoint target, std::chrono::nanoseconds limit,
               TunnelHostOptions options);

    // The accepted connection, once there is one.
    [[nodiscard]] std::shared_ptr<QuicConnection> connection() const;
    // How the accepted connection ended, once it has.
    [[nodiscard]] std::optional<CloseReason> close_reason() const;

private:
    struct State {
        mutable std::mutex mutex;
        std::shared_ptr<QuicConnection> connection;  // guarded by mutex
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace pelmora::test
