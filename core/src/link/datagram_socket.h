#pragma once
// The datagram socket under the QUIC endpoint: adapts a DatagramConn (an ICE path or the
// WebSocket relay) to the non-blocking socket operations the endpoint drives, with one bounded
// queue per direction and two pump tasks between the queues and the connection. Where the
// connection can send without waiting (the ICE path), flush() hands the queued datagrams to it
// in the endpoint's own turn, and the outgoing pump only sends what had to wait.
//
// The link is point to point, so addresses carry nothing: the socket's own address is always
// 10.255.0.1 port 1, every received datagram comes from 10.255.0.2 port 1 (also the address a
// client connects to), and the destination of an outgoing datagram is ignored.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>

#include "link/datagram_conn.h"

namespace pelmora {

// 10.255.0.1 port 1: the socket's own address.
UdpEndpoint placeholder_local_addr();
// 10.255.0.2 port 1: the source of every received datagram and where a client connects.
UdpEndpoint placeholder_peer_addr();

// Bytes of every datagram that crossed the connection, per direction. Written on the core
// thread, readable from any thread.
struct SocketCounters {
    std::atomic<uint64_t> bytes_sent{0};
    std::atomic<uint64_t> bytes_received{0};
};

// Called once when the polled condition may have changed; the caller polls again.
using Waker = std::function<void()>;

namespace detail {
struct SocketQueues;
}

// A writability poller over the outgoing queue; it keeps the queue open while it lives.
class IcePoller {
public:
    explicit IcePoller(std::shared_ptr<detail::SocketQueues> queues);
    ~IcePoller();
    IcePoller(const IcePoller&) = delete;
    IcePoller& operator=(const IcePoller&) = delete;

    // Success when the outgoing queue has a free slot (nothing is held); broken_pipe when the
    // queue is closed; otherwise operation_would_block, and `waker` runs once a slot frees up.
    std::error_code poll_writable(Waker waker);
    [[nodiscard]] std::string debug() const { return "IcePoller"; }

private:
    std::shared_ptr<detail::SocketQueues> queues_;
};

class IceSocket {
public:
    // Receive depth is at least this many datagrams.
    static constexpr size_t kMinReceiveDepth = 256;
    // Every received datagram is copied out of a buffer of this size.
    static constexpr size_t kReceiveBufferSize = 2048;

    // One outgoing transmit: contents cut into segments of segment_size (the whole when none).
    struct Transmit {
        std::span<const uint8_t> contents;
        std::optional<size_t> segment_size;
        UdpEndpoint destination;  // ignored
    };

    // What one received datagram filled in.
    struct RecvMeta {
        UdpEndpoint source;
        size_t len = 0;
        size_t stride = 0;
    };

    // Outcome of poll_recv: a count when ready; pending (the waker will run); or an error.
    struct RecvPoll {
        size_t count = 0;
        bool pending = false;
        std::error_code error;
    };

    // Creates both queues (outgoing `depth`, incoming the larger of `depth` and 256) and starts
    // the writer and reader tasks on `executor`, the core thread's.
    static std::shared_ptr<IceSocket> create(const boost::asio::any_io_executor& executor,
                                             std::shared_ptr<DatagramConn> conn, size_t depth);

    // Closes the outgoing queue (the writer sends what is queued, then stops, once every poller
    // is gone too) and the incoming queue's receiving end (the reader stops at its next delivery).
    ~IceSocket();
    IceSocket(const IceSocket&) = delete;
    IceSocket& operator=(const IceSocket&) = delete;

    [[nodiscard]] std::unique_ptr<IcePoller> make_poller() const;

    // Queues the transmit's segments without waiting: all of them, or none with
    // operation_would_block when fewer slots are free; broken_pipe once the writer has stopped.
    // Then sends as flush() does.
    std::error_code try_send(const Transmit& transmit);

    // Queues as try_send does, and leaves the sending to a later flush(): a burst of packets
    // then goes to the connection as one batch.
    std::error_code queue(const Transmit& transmit);

    // Sends what is queued: at once, in this turn, where the connection can send without
    // waiting and the writer is not in the middle of a batch; otherwise the writer sends it
    // on its next turn.
    void flush();

    // Fills buffers[i] and meta[i] with waiting datagrams, at most min(buffers, meta) of them.
    // Pending (with `waker` stored) when none waits; connection_aborted once the reader has
    // stopped and the queue is drained.
    RecvPoll poll_recv(std::span<const std::span<uint8_t>> buffers, std::span<RecvMeta> meta, Waker waker);

    [[nodiscard]] UdpEndpoint local_addr() const { return placeholder_local_addr(); }
    [[nodiscard]] size_t max_transmit_segments() const { return 1; }
    [[nodiscard]] size_t max_receive_segments() const { return 1; }
    [[nodiscard]] bool may_fragment() const { return false; }
    [[nodiscard]] std::string debug() const { return "IceSocket"; }

    [[nodiscard]] const std::shared_ptr<SocketCounters>& counters() const { return counters_; }

private:
    IceSocket(std::shared_ptr<detail::SocketQueues> queues, std::shared_ptr<SocketCounters> counters,
              std::shared_ptr<DatagramConn> conn);

    std::shared_ptr<detail::SocketQueues> queues_;
    std::shared_ptr<SocketCounters> counters_;
    std::shared_ptr<DatagramConn> conn_;  // for flush(); the writer and reader hold it too
};

}  // namespace pelmora
