#pragma once
// The peer link's two ends: connect_relayable brings a client to a host through the
// signaling channel (offer, answer, ICE, the WebSocket relay when ICE runs out of time),
// opens QUIC with the host's key pinned and runs the client control handshake; accept_one is
// the host's side for one received offer.
//
// Both run on the core runtime as one task each; the caller may abandon them at any wait, and
// whatever they hold then (ICE agent, relay, endpoint, connection) is released.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "link/ice/peer.h"
#include "link/peer_link.h"
#include "link/quic/quic.h"
#include "link/relay/wsconn.h"
#include "protocol/identity.h"
#include "protocol/lockout.h"
#include "protocol/messages.h"
#include "protocol/rdp_credentials.h"
#include "protocol/signaling.h"
#include "runtime/byte_stream.h"

namespace pelmora {

// What connect_relayable yields; owned by the caller. Dropping it (on any thread) releases its
// link (peer_link.h).
struct ClientSession {
    std::string sid;                    // the session id of the attempt
    PeerLink link;                      // the connection, its control stream and what carries them
    std::optional<RdpCredentials> rdp;  // what the host's ready frame carried
    PathKind path = PathKind::Direct;
};

// What accept_one yields; owned by the caller, released like ClientSession.
struct HostSession {
    std::string sid;            // the offer's session id
    std::string peer_id;        // the client's device id (the offer's "from")
    PeerLink link;              // the control stream is the one the host handshake ran on
    Mode mode = Mode::Session;  // the offer's mode
    PathKind path = PathKind::Direct;
};

namespace session {

// The TLS server name the client asks for; the pinned key decides, not the name.
inline constexpr const char* kServerName = "pelmora";
// How long the client waits for the service's relay grant.
inline constexpr std::chrono::seconds kRelayGrantWait{5};
// How much longer than T the host waits for its relay grant.
inline constexpr std::chrono::seconds kHostGrantExtra{5};

// The client's side. `limit` (T) bounds each of the answer wait, the ICE connect, the QUIC
// handshake and the control handshake; the relay grant wait is kRelayGrantWait. `directory` and `key` are
// borrowed for the call. Failures, by stage: an unknown peer, Rejected "unknown-device"
// (nothing sent); the host's reject, Rejected with the reason's name; an error signal,
// Signaling with its code; a peer signal of another version, Protocol "unsupported protocol
// version N"; no answer or no working path in time, IceTimeout; the relay refused or never
// granted, with a bye to the host; QUIC refused, the host's key not the pinned one or no
// QUIC handshake within T, PeerAuth; the control handshake's own error, or PeerAuth when it
// overruns T.
boost::asio::awaitable<Result<ClientSession>> connect_relayable(std::shared_ptr<Signaling> signaling,
                                                                const DeviceDirectory& directory,
                                                                const DeviceKey& key, std::string peer,
                                                                IceConfig ice, Mode mode, bool fallback,
                                                                std::optional<std::string> password,
                                                                std::chrono::nanoseconds limit);

// The host's side for one signal taken from `signaling` with recv(). An offer from a device
// the directory does not know, or for a mode not in `allowed`, is refused with a reject
// signal (Rejected "unknown-device" / "mode-unavailable"). Otherwise the host answers, runs
// ICE in the controlled role (waiting for the relay grant, at most T + 5 s, when ICE times
// out and the offer asks for the fallback), accepts the client's QUIC connection pinned to
// its key (PeerAuth when none comes or it fails within T) and runs the host control
// handshake under T (Protocol "no control stream" when it overruns). The host never sends a
// bye. `directory` and `key` are borrowed for the call.
boost::asio::awaitable<Result<HostSession>> accept_one(std::shared_ptr<Signaling> signaling,
                                                       const DeviceDirectory& directory, const DeviceKey& key,
                                                       Signal offer, IceConfig ice, std::vector<Mode> allowed,
                                                       HostPolicy policy, std::chrono::nanoseconds limit);

// The relay step both sides share: waits at most `limit` for the relay grant of `sid`
// (IceTimeout when none comes; a bye gives Closed, an error signal Signaling with its code)
// and opens the granted relay WebSocket.
boost::asio::awaitable<Result<std::shared_ptr<WsConn>>> join_relay(Signaling& signaling, std::string sid,
                                                                   std::chrono::nanoseconds limit);

}  // namespace session

}  // namespace pelmora
