#include "link/datagram_socket.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "runtime/async_notify.h"

namespace pelmora {

namespace asio = boost::asio;

UdpEndpoint placeholder_local_addr() { return {asio::ip::make_address_v4("10.255.0.1"), 1}; }
UdpEndpoint placeholder_peer_addr() { return {asio::ip::make_address_v4("10.255.0.2"), 1}; }

namespace detail {

// Both queues and their wake-ups. Everything here runs on the core thread, so the incoming
// queue needs no lock: one poll runs at a time and never across a wait.
struct SocketQueues {
    explicit SocketQueues(const asio::any_io_executor& ex, size_t out_depth, size_t in_depth)
        : out_depth(out_depth), out_ready(ex), in_depth(in_depth), in_space(ex) {}

    // Outgoing: the socket and its pollers produce, the writer consumes.
    std::deque<std::vector<uint8_t>> out;
    size_t out_depth;
    size_t out_producers = 1;  // the socket itself, plus one per poller
    bool out_consumer_gone = false;
    AsyncNotify out_ready;  // wakes the writer
    Waker out_space;        // wakes the QUIC side waiting for a free slot

    // Incoming: the reader produces, the socket consumes.
    std::deque<std::vector<uint8_t>> in;
    size_t in_depth;
    bool in_producer_gone = false;
    bool in_consumer_gone = false;
    AsyncNotify in_space;  // wakes the reader waiting for a free slot
    Waker in_ready;        // wakes the QUIC side waiting for a datagram

    [[nodiscard]] bool out_closed() const { return out_consumer_gone; }
    [[nodiscard]] size_t out_free() const {
        return out_closed() ? 0 : out_depth - std::min(out_depth, out.size());
    }

    void wake_out_space() {
        if (auto w = std::exchange(out_space, nullptr)) w();
    }
    void wake_in_ready() {
        if (auto w = std::exchange(in_ready, nullptr)) w();
    }
    void producer_gone() {
        if (--out_producers == 0) out_ready.notify();
    }
};

}  // namespace detail

namespace {

void rethrow(std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
}

// Sends queued datagrams in order until the queue is closed and drained or a send fails.
asio::awaitable<void> writer(std::shared_ptr<detail::SocketQueues> q, std::shared_ptr<DatagramConn> conn,
                             std::shared_ptr<SocketCounters> counters) {
    for (;;) {
        while (q->out.empty()) {
            if (q->out_producers == 0) co_return;
            co_await q->out_ready.wait();
        }
        std::vector<uint8_t> datagram = std::move(q->out.front());
        q->out.pop_front();
        q->wake_out_space();
        auto sent = co_await conn->send(datagram);
        if (!sent) break;
        counters->bytes_sent.fetch_add(datagram.size(), std::memory_order_relaxed);
    }
    // A failed send ends the writer; later transmits see a broken pipe.
    q->out_consumer_gone = true;
    q->out.clear();
    q->wake_out_space();
}

// Receives datagrams into the incoming queue, waiting while it is full (back-pressure towards
// the connection), until a receive fails or the socket is gone.
asio::awaitable<void> reader(std::shared_ptr<detail::SocketQueues> q, std::shared_ptr<DatagramConn> conn,
                             std::shared_ptr<SocketCounters> counters) {
    std::vector<uint8_t> buffer(IceSocket::kReceiveBufferSize);
    for (;;) {
        auto n = co_await conn->recv(buffer);
        if (!n) break;
        counters->bytes_received.fetch_add(*n, std::memory_order_relaxed);
        while (!q->in_consumer_gone && q->in.size() >= q->in_depth) co_await q->in_space.wait();
        if (q->in_consumer_gone) co_return;
        q->in.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
        q->wake_in_ready();
    }
    q->in_producer_gone = true;
    q->wake_in_ready();
}

}  // namespace

IcePoller::IcePoller(std::shared_ptr<detail::SocketQueues> queues) : queues_(std::move(queues)) {
    ++queues_->out_producers;
}

IcePoller::~IcePoller() { queues_->producer_gone(); }

std::error_code IcePoller::poll_writable(Waker waker) {
    if (queues_->out_closed()) return std::make_error_code(std::errc::broken_pipe);
    if (queues_->out_free() > 0) return {};
    queues_->out_space = std::move(waker);
    return std::make_error_code(std::errc::operation_would_block);
}

std::shared_ptr<IceSocket> IceSocket::create(const asio::any_io_executor& executor,
                                             std::shared_ptr<DatagramConn> conn, size_t depth) {
    auto queues = std::make_shared<detail::SocketQueues>(executor, depth, std::max(depth, kMinReceiveDepth));
    auto counters = std::make_shared<SocketCounters>();
    asio::co_spawn(executor, writer(queues, conn, counters), rethrow);
    asio::co_spawn(executor, reader(queues, std::move(conn), counters), rethrow);
    return std::shared_ptr<IceSocket>(new IceSocket(std::move(queues), std::move(counters)));
}

IceSocket::IceSocket(std::shared_ptr<detail::SocketQueues> queues, std::shared_ptr<SocketCounters> counters)
    : queues_(std::move(queues)), counters_(std::move(counters)) {}

IceSocket::~IceSocket() {
    queues_->producer_gone();
    queues_->in_consumer_gone = true;
    queues_->in.clear();
    queues_->in_ready = nullptr;
    queues_->in_space.notify();
}

std::unique_ptr<IcePoller> IceSocket::make_poller() const { return std::make_unique<IcePoller>(queues_); }

std::error_code IceSocket::try_send(const Transmit& transmit) {
    auto& q = *queues_;
    const auto contents = transmit.contents;
    if (contents.empty()) return {};
    const size_t segment = std::max<size_t>(transmit.segment_size.value_or(contents.size()), 1);
    const size_t segments = (contents.size() + segment - 1) / segment;
    if (q.out_closed()) return std::make_error_code(std::errc::broken_pipe);
    if (q.out_free() < segments) return std::make_error_code(std::errc::operation_would_block);
    for (size_t offset = 0; offset < contents.size(); offset += segment) {
        const auto piece = contents.subspan(offset, std::min(segment, contents.size() - offset));
        q.out.emplace_back(piece.begin(), piece.end());
    }
    q.out_ready.notify();
    return {};
}

IceSocket::RecvPoll IceSocket::poll_recv(std::span<const std::span<uint8_t>> buffers,
                                         std::span<RecvMeta> meta, Waker waker) {
    auto& q = *queues_;
    const size_t limit = std::min(buffers.size(), meta.size());
    RecvPoll result;
    for (size_t i = 0; i < limit; ++i) {
        if (q.in.empty()) {
            if (result.count > 0) return result;
            if (q.in_producer_gone) {
                result.error = std::make_error_code(std::errc::connection_aborted);
                return result;
            }
            q.in_ready = std::move(waker);
            result.pending = true;
            return result;
        }
        const bool was_full = q.in.size() >= q.in_depth;
        std::vector<uint8_t> datagram = std::move(q.in.front());
        q.in.pop_front();
        if (was_full) q.in_space.notify();
        const size_t n = std::min(datagram.size(), buffers[i].size());
        std::copy_n(datagram.begin(), n, buffers[i].begin());
        meta[i] = RecvMeta{placeholder_peer_addr(), n, n};
        ++result.count;
    }
    return result;
}

}  // namespace pelmora
