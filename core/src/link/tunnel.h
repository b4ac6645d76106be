#pragma once
// Tunnels: TCP connections carried over the QUIC streams of one peer connection.
//
// Stream protocol: every forwarded TCP connection gets its own bidirectional stream, opened by
// the client. Its first byte (client to host) names the target, 1 for a desktop session and 2
// for the shared screen; after it each direction carries the TCP bytes unchanged, without
// framing, and ends when its sender finishes its side. A host that refuses a stream finishes
// its side at once and stops the client's sending with code 0.
//
// On the client, forward_local_at listens on a loopback address and joins each accepted TCP
// connection to a new stream; on the host, serve_streams joins each accepted stream to a TCP
// connection to the address a TargetResolver names. `Tunnel` is the client's object over both
// halves of an established peer session.
//
// Threading: the asynchronous functions run on the executor of the QUIC connection (the core
// runtime) and start their tasks there; the tasks share no state. Tunnel's accessors and
// disconnect may be called from any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.h"
#include "link/quic/quic.h"
#include "protocol/ice_servers.h"
#include "protocol/messages.h"
#include "protocol/rdp_credentials.h"
#include "runtime/byte_stream.h"

namespace pelmora {

// The target byte of a mode's streams: session 1, share 2.
[[nodiscard]] uint8_t target_byte(Mode mode);

// Where the host connects the streams of one target byte. Called on the runtime's thread by
// tasks that share it.
class TargetResolver {
public:
    virtual ~TargetResolver() = default;
    // The address for `target`, or none when the host knows no such target.
    [[nodiscard]] virtual std::optional<boost::asio::ip::tcp::endpoint> resolve(uint8_t target) const = 0;
};

// Joins a TCP connection and a stream's two halves: TCP to stream and stream to TCP copy side
// by side through a buffer of 64 KiB each, Nagle's algorithm off. A direction ends at its
// source's end or at the first failed read or write, finishing the stream's sending side or
// shutting the TCP connection's sending side (a half-close); the other direction goes on
// until it ends too. Completes when both have ended; reports nothing.
boost::asio::awaitable<void> pump(boost::asio::ip::tcp::socket tcp, ByteStream stream);

// The handle of a forwarding accept loop; it may be used from any thread.
class ForwardTask {
public:
    struct State;
    explicit ForwardTask(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Stops the loop: its listener closes on the runtime's next turn, so the port refuses new
    // connections. Connections forwarded already go on. Doing it again changes nothing.
    void abort();
    // Whether the loop has ended (aborted, or its connection or listener ended).
    [[nodiscard]] bool finished() const;

private:
    std::shared_ptr<State> state_;
};

// A running local forward: the listener's port and its accept loop.
struct LocalForward {
    uint16_t port = 0;
    std::shared_ptr<ForwardTask> task;
};

// Client side: binds a TCP listener to `bind` (a loopback address, else Protocol "<address> is
// not a loopback address") with a port the system picks (Io with the system's text when that
// fails) and starts the accept loop. Each accepted connection gets a new stream that starts
// with `target` and is pumped until both directions end; a connection for which no stream can
// be opened, or that was not made by a process of this user (or whose owner cannot be
// found), is closed without a byte. The loop ends with the QUIC connection, when aborted,
// or when the listener fails, which closes the QUIC connection with code 0 and the reason
// "listener gone".
boost::asio::awaitable<Result<LocalForward>> forward_local_at(std::shared_ptr<QuicConnection> connection,
                                                              boost::asio::ip::address bind, uint8_t target);

// Host side: serves every stream the client opens until the connection yields no more. A
// stream whose first byte is the target byte of `mode` and that `resolver` knows is pumped
// to a new TCP connection to that address; any other stream is refused; a failed TCP
// connect finishes the stream's sending side.
boost::asio::awaitable<void> serve_streams(std::shared_ptr<QuicConnection> connection, Mode mode,
                                           std::shared_ptr<const TargetResolver> resolver);

// Traffic figures of a tunnel's QUIC connection.
struct TunnelStats {
    uint64_t bytes_up = 0;    // bytes of all datagrams the connection has sent
    uint64_t bytes_down = 0;  // bytes of all datagrams it has received
    uint32_t rtt_ms = 0;      // its round-trip estimate in whole milliseconds

    friend bool operator==(const TunnelStats&, const TunnelStats&) = default;
};

// A round-trip estimate in whole milliseconds (rounded down), modulo 2^32.
[[nodiscard]] uint32_t rtt_millis(std::chrono::nanoseconds rtt);

// What an established client peer session hands to its tunnel.
struct TunnelSession {
    std::shared_ptr<QuicConnection> connection;  // the QUIC connection to the host
    // Whatever carries the connection and must live as long as it: the QUIC endpoint, the
    // control stream, the ICE agent or relay. Released after the connection handle.
    std::shared_ptr<void> carrier;
    PathKind path = PathKind::Direct;   // the path the session took
    std::optional<RdpCredentials> rdp;  // one-time credentials from the host's ready frame
};

// One peer session to a host with a loopback listener whose every connection is carried to
// the host over a stream of its own. Shared by reference count; the accessors and disconnect
// never fail and may be called from any thread. Dropping the last reference disconnects.
class Tunnel {
public:
    // Starts forwarding on `bind` with the target byte of `mode`. Fails as forward_local_at
    // does; the session is then dropped, which closes its connection.
    static boost::asio::awaitable<Result<std::shared_ptr<Tunnel>>> open(TunnelSession session,
                                                                        boost::asio::ip::address bind,
                                                                        Mode mode);

    ~Tunnel();
    Tunnel(const Tunnel&) = delete;
    Tunnel& operator=(const Tunnel&) = delete;

    [[nodiscard]] uint16_t local_port() const { return local_port_; }
    [[nodiscard]] PathKind path() const { return path_; }
    // Both present when the host sent credentials, both absent otherwise.
    [[nodiscard]] std::optional<std::string> rdp_user() const;
    [[nodiscard]] std::optional<std::string> rdp_pass() const;

    // The connection's figures; the last ones once it has closed.
    [[nodiscard]] TunnelStats stats() const;
    // True once the forwarding has ended or the connection has closed (by either side, lost,
    // or timed out).
    [[nodiscard]] bool is_closed() const;
    // Stops the listener and closes the connection with code 0 and the reason "bye", which
    // ends every forwarding task. Doing it again changes nothing.
    void disconnect();

private:
    Tunnel(TunnelSession session, LocalForward forward);

    TunnelSession session_;    // immutable; the connection's accessors are thread-safe
    uint16_t local_port_ = 0;  // immutable
    PathKind path_;            // immutable
    mutable std::mutex forward_mutex_;
    std::shared_ptr<ForwardTask> forward_;  // guarded by forward_mutex_; emptied by disconnect
};

}  // namespace pelmora
