#pragma once
// What carries one peer link, owned together: the QUIC connection and its control stream, the
// endpoint that owns the connection's datagram socket, the ICE agent (kept also on the relay
// path) and, on the relay path, the relay WebSocket. A connection attempt holds one while it
// runs and hands it to the session it yields.

#include <memory>

#include "link/ice/peer.h"
#include "link/quic/quic.h"
#include "link/relay/wsconn.h"
#include "runtime/byte_stream.h"

namespace pelmora {

// Move-only. Dropping it, on any thread, releases the parts in order on the runtime: the
// control stream and the connection first (unless a clone of the connection is held
// elsewhere), so that CONNECTION_CLOSE goes into the socket's queue, then the endpoint; the
// socket's writer hands that close to the link on the runtime's next turn, so the ICE agent
// and the relay WebSocket go one turn later.
struct PeerLink {
    std::shared_ptr<QuicConnection> connection;
    ByteStream control;  // the control stream, open for the session's life
    std::shared_ptr<QuicEndpoint> endpoint;
    std::shared_ptr<IcePeer> ice;
    std::shared_ptr<WsConn> relay;  // the relay link on the relay path, else none

    PeerLink() = default;
    PeerLink(PeerLink&&) noexcept = default;
    // Releases what this one held, then takes the other's parts.
    PeerLink& operator=(PeerLink&& other) noexcept;
    PeerLink(const PeerLink&) = delete;
    PeerLink& operator=(const PeerLink&) = delete;
    ~PeerLink();

    // Releases the parts now, as the destructor does; the link is empty afterwards.
    void release();
};

}  // namespace pelmora
