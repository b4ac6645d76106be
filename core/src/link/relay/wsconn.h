#pragma once
// The WebSocket relay between two devices when ICE finds no path: a DatagramConn over one
// WebSocket (ws or wss) to the service's relay, which forwards every Binary message to the
// other device of the grant. Each Binary message is a batch of datagrams, each preceded by
// its length as a 16-bit big-endian number.
//
// Two tasks run per connection: read_loop decodes incoming batches into the incoming queue
// (1024 datagrams), write_loop batches the outgoing queue (512 datagrams) into messages. They
// own the WebSocket between them and do not stop each other; neither holds the WsConn.
// Beast stays inside wsconn.cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "link/datagram_conn.h"
#include "runtime/async_mutex.h"
#include "runtime/async_queue.h"

namespace pelmora {

// The payload of one relay message: for each datagram, its length as two big-endian bytes,
// then its bytes. Every datagram is at most 65535 bytes (WsConn sends at most 16384).
[[nodiscard]] std::vector<uint8_t> encode_batch(std::span<const std::vector<uint8_t>> datagrams);

// The datagrams of one relay message, or none when it is malformed (one byte left over at the
// end, or a length that runs past the end). A malformed batch yields no datagram at all.
[[nodiscard]] std::optional<std::vector<std::vector<uint8_t>>> decode_batch(std::span<const uint8_t> batch);

// Settings of one relay connection; the defaults are the product's.
struct WsOptions {
    // PEM certificates of extra root authorities for wss (a test's own), trusted besides the
    // core's built-in public roots (web_tls.h).
    std::vector<std::string> extra_anchors_pem;
    // How long opening may take: name lookup, TCP, TLS and the WebSocket upgrade together.
    std::chrono::milliseconds open_limit{10000};
};

class WsConn final : public DatagramConn {
public:
    using Datagram = std::vector<uint8_t>;

    static constexpr size_t kMaxDatagram = 16384;      // the largest datagram send() takes
    static constexpr size_t kBatchTarget = 16384;      // a batch takes waiting datagrams up to here
    static constexpr size_t kOutgoingCapacity = 512;   // datagrams waiting for write_loop
    static constexpr size_t kIncomingCapacity = 1024;  // datagrams decoded, not yet received

    // Opens the WebSocket to `url` + "?t=" + `token` with the User-Agent "pelmora-core/0.1"
    // and starts both loops. The joined URL must be a ws or wss URL with a host and no user
    // part or fragment; anything else is refused before a connection is made (parse_relay_url).
    // wss verifies as the core's other web connections do (web_tls.h): the built-in roots,
    // SNI for names, the name or address in the certificate. Failures are
    // `Signaling` with the display text of the fault. Opening is bounded by the options'
    // open_limit. Runs on the core runtime; the loops run on the caller's executor.
    static boost::asio::awaitable<Result<std::shared_ptr<WsConn>>> connect(std::string url, std::string token,
                                                                           WsOptions options = {});
    // After the Close is sent, the relay's answer is awaited at most this long.
    static constexpr std::chrono::seconds kCloseLimit{5};

    ~WsConn() override;
    WsConn(const WsConn&) = delete;
    WsConn& operator=(const WsConn&) = delete;

    // Queues a copy of `datagram`, waiting while the outgoing queue is full. A datagram over
    // kMaxDatagram bytes fails at once with nothing queued; a send after write_loop has ended
    // fails with `Closed`. The result is the datagram's length.
    boost::asio::awaitable<Result<size_t>> send(std::span<const uint8_t> datagram) override;

    // The next datagram, cut to the buffer's length (the rest of it is lost). One receive at a
    // time waits; `Closed` once read_loop has ended and every decoded datagram was taken.
    boost::asio::awaitable<Result<size_t>> recv(std::span<uint8_t> buffer) override;

    // 10.255.0.3 port 1 and 10.255.0.2 port 1: the relay link has no addresses of its own.
    [[nodiscard]] UdpEndpoint local_addr() const override;
    [[nodiscard]] UdpEndpoint remote_addr() const override;

    // Does nothing: the relay link stays up until shutdown() or its WebSocket ends.
    Result<void> close() override;

    // Ends the relay link for the session that used it: the datagrams already queued still
    // leave, then write_loop closes the WebSocket, which ends read_loop once the relay
    // answers the Close (or after kCloseLimit). Later sends fail. Any thread; idempotent.
    void shutdown();

    // The number of relay loops (read_loop and write_loop) still running, process-wide (for
    // tests that check that a session leaves no relay task behind).
    static size_t running_loops();

    // Used by connect().
    WsConn(AsyncQueue<Datagram>::Sender tx, AsyncQueue<Datagram>::Receiver rx);

private:
    AsyncQueue<Datagram>::Sender tx_;
    AsyncMutex rx_lock_;                 // held by the one recv() that waits on rx_
    AsyncQueue<Datagram>::Receiver rx_;  // guarded by rx_lock_
};

}  // namespace pelmora
