#pragma once
// The QUIC endpoint of a peer link, on ngtcp2 with GnuTLS, over an IceSocket. ngtcp2 is
// sans-I/O: the endpoint feeds it datagrams, runs its expiry timer on the io_context, keeps the
// unacknowledged stream data, hands flow-control credit back only as the reader consumes, and
// extends the peer's stream limit as streams close.
//
// One endpoint carries one connection (the link is point to point): a client endpoint connects
// once, a server endpoint accepts the first connection that arrives. All work runs on the
// executor the endpoint was made with (the core thread); the synchronous accessors of
// QuicConnection (close, close_reason, is_closed, stats) may be called from any thread, and so
// may the destructors of every handle.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "link/datagram_conn.h"
#include "link/quic/close_reason.h"
#include "link/quic/tls.h"
#include "runtime/byte_stream.h"
#include "runtime/time_source.h"

namespace pelmora {

namespace detail {
class QuicDriver;
struct StreamState;
}  // namespace detail

// An endpoint's settings besides its TLS configuration; the defaults are the product's.
struct QuicOptions {
    // Where the endpoint's time comes from (ngtcp2's timestamps and the endpoint's timers);
    // none: the steady clock. A test hands in one it moves on by hand.
    std::shared_ptr<TimeSource> clock;
};

// Traffic figures of a connection.
struct ConnectionStats {
    uint64_t bytes_sent = 0;          // every datagram byte the socket sent (QUIC packets with headers)
    uint64_t bytes_received = 0;      // every datagram byte the socket received
    std::chrono::nanoseconds rtt{0};  // the smoothed round-trip estimate
};

// One bidirectional stream. Move-only; one reader and one writer may use it at the same time.
// Dropping it finishes the sending direction (after the queued bytes) and stops the receiving
// one with code 0, unless they already ended. Use it on the endpoint's executor; it may be
// dropped on any thread.
class QuicStream final : public ByteReader, public ByteWriter {
public:
    QuicStream(QuicStream&& other) noexcept = default;
    QuicStream& operator=(QuicStream&& other) noexcept;
    ~QuicStream() override;

    [[nodiscard]] int64_t id() const;

    // Waits for data and copies what is there; 0 at the end of the stream. Data that arrived
    // stays readable after the connection closed; after it, Io with the close reason; Io when
    // the peer reset its direction. read_exact (ByteReader) fills a whole buffer on top.
    boost::asio::awaitable<Result<std::size_t>> read_some(std::span<uint8_t> buffer) override;
    // Queues all bytes for sending, waiting while the connection's send cap is full. Io when
    // the peer stopped the stream, the stream was finished, or the connection ended.
    boost::asio::awaitable<Result<void>> write_all(std::span<const uint8_t> data) override;
    // Ends the sending direction once the queued bytes are out; Io when it already ended.
    boost::asio::awaitable<Result<void>> finish() override;
    // Tells the peer to stop sending with `code`; unread data is dropped.
    void stop(uint64_t code);

    // The two directions as separate owners: dropping the reader stops the peer's sending
    // with code 0, dropping the writer finishes ours. On the endpoint's executor.
    static ByteStream split(QuicStream stream);

private:
    friend class detail::QuicDriver;
    enum Direction : uint8_t { kReceive = 1, kSend = 2, kBoth = 3 };
    QuicStream(std::shared_ptr<detail::QuicDriver> driver, std::shared_ptr<detail::StreamState> state,
               Direction owns = kBoth);
    void release();

    std::shared_ptr<detail::QuicDriver> driver_;
    std::shared_ptr<detail::StreamState> state_;
    Direction owns_ = kBoth;
};

// A QUIC connection; shared by reference count (std::shared_ptr). When the last handle and the
// last stream handle are gone, the connection closes with code 0.
class QuicConnection {
public:
    explicit QuicConnection(std::shared_ptr<detail::QuicDriver> driver);
    ~QuicConnection();
    QuicConnection(const QuicConnection&) = delete;
    QuicConnection& operator=(const QuicConnection&) = delete;

    // Server side: waits until the handshake of this accepted connection is complete;
    // PeerAuth when it fails (a refused certificate, a wrong ALPN, the peer gone).
    boost::asio::awaitable<Result<void>> handshake();

    // Opens a bidirectional stream, waiting while the peer's stream limit is reached.
    boost::asio::awaitable<Result<QuicStream>> open_bi();
    // Waits for the next bidirectional stream the peer opens; Io once the connection ended.
    boost::asio::awaitable<Result<QuicStream>> accept_bi();

    // Closes with an application code and reason; does nothing once closed. Any thread.
    void close(uint64_t code, std::string_view reason);
    // Waits until the connection has ended and gives the reason.
    boost::asio::awaitable<CloseReason> closed();

    [[nodiscard]] std::optional<CloseReason> close_reason() const;
    [[nodiscard]] bool is_closed() const;
    [[nodiscard]] ConnectionStats stats() const;

private:
    std::shared_ptr<detail::QuicDriver> driver_;
};

// The endpoint over one datagram connection.
class QuicEndpoint {
public:
    // Queue depth of the socket under every endpoint.
    static constexpr size_t kSocketDepth = 256;

    // Builds the socket over `conn` and an endpoint on it. With `server` set the endpoint
    // accepts one incoming connection with that configuration; without, it can connect.
    static Result<std::shared_ptr<QuicEndpoint>> create(const boost::asio::any_io_executor& executor,
                                                        std::shared_ptr<DatagramConn> conn,
                                                        std::shared_ptr<const ServerConfig> server = nullptr,
                                                        QuicOptions options = {});
    ~QuicEndpoint();
    QuicEndpoint(const QuicEndpoint&) = delete;
    QuicEndpoint& operator=(const QuicEndpoint&) = delete;

    // Connects to `remote` with `server_name` and succeeds only at handshake confirmation (the
    // host may still refuse our certificate after our side of TLS is done). Io when the
    // connection cannot start; PeerAuth when the attempt fails (see last_close()).
    boost::asio::awaitable<Result<std::shared_ptr<QuicConnection>>> connect(
        std::shared_ptr<const ClientConfig> config, UdpEndpoint remote, std::string server_name);
    // Server: waits for the first incoming connection (its handshake still running).
    boost::asio::awaitable<Result<std::shared_ptr<QuicConnection>>> accept();

    // Why the endpoint's connection ended, also after a failed connect.
    [[nodiscard]] std::optional<CloseReason> last_close() const;

private:
    explicit QuicEndpoint(std::shared_ptr<detail::QuicDriver> driver);

    std::shared_ptr<detail::QuicDriver> driver_;
};

}  // namespace pelmora
