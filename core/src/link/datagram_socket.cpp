#include "link/datagram_socket.h"

#include <algorithm>
#include <array>
#include <exception>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "runtime/async_notify.h"

namespace pelmora {

namespace asio = boost::asio;

UdpEndpoint placeholder_local_addr() { return {asio::ip::make_address_v4("10.255.0.1"), 1}; }
UdpEndpoint placeholder_peer_addr() { return {asio::ip::make_address_v4("10.255.0.2"), 1}; }

namespace detail {

// Datagrams handed to the connection per send, and taken from it per receive.
constexpr size_t kBatch = 32;

// A fixed ring of reusable datagram buffers: each slot keeps what it grew to, so once the
// ring has gone round nothing is allocated per datagram. The oldest datagram is at 0.
class DatagramRing {
public:
    explicit DatagramRing(size_t capacity) : slots_(capacity), lengths_(capacity, 0) {}

    [[nodiscard]] size_t size() const { return count_; }
    [[nodiscard]] size_t capacity() const { return slots_.size(); }

    [[nodiscard]] std::span<const uint8_t> at(size_t i) const {
        const size_t slot = index(i);
        return {slots_[slot].data(), lengths_[slot]};
    }

    // Copies `datagram` into the next free slot; the ring must not be full.
    void push(std::span<const uint8_t> datagram) {
        const size_t slot = index(count_);
        auto& buffer = slots_[slot];
        if (buffer.size() < datagram.size()) buffer.resize(datagram.size());
        std::copy(datagram.begin(), datagram.end(), buffer.begin());
        lengths_[slot] = datagram.size();
        ++count_;
    }

    // The free slots after the last datagram, each `size` bytes long, at most out.size() of
    // them; how many. commit() then queues the first ones filled in place.
    size_t free_slots(std::span<std::span<uint8_t>> out, size_t size) {
        const size_t n = std::min(out.size(), capacity() - count_);
        for (size_t i = 0; i < n; ++i) {
            auto& buffer = slots_[index(count_ + i)];
            if (buffer.size() < size) buffer.resize(size);
            out[i] = std::span<uint8_t>(buffer.data(), size);
        }
        return n;
    }
    void commit(std::span<const size_t> lengths) {
        for (const size_t len : lengths) lengths_[index(count_++)] = len;
    }

    void pop(size_t n) {
        n = std::min(n, count_);
        head_ = (head_ + n) % capacity();
        count_ -= n;
    }
    void clear() { pop(count_); }

private:
    [[nodiscard]] size_t index(size_t i) const { return (head_ + i) % capacity(); }

    std::vector<std::vector<uint8_t>> slots_;
    std::vector<size_t> lengths_;
    size_t head_ = 0;
    size_t count_ = 0;
};

// Both queues and their wake-ups. Everything here runs on the core thread, so the queues need
// no lock: one poll runs at a time and never across a wait. Each ring has room for one batch
// beyond its depth: the batch the writer is sending, or the one the reader is receiving.
struct SocketQueues {
    explicit SocketQueues(const asio::any_io_executor& ex, size_t out_depth, size_t in_depth)
        : out(out_depth + kBatch),
          out_depth(out_depth),
          out_ready(ex),
          in(in_depth + kBatch),
          in_depth(in_depth),
          in_space(ex) {}

    // Outgoing: the socket and its pollers produce, the writer consumes. The first
    // out_sending datagrams are the batch being sent; they no longer count against the depth.
    DatagramRing out;
    size_t out_depth;
    size_t out_sending = 0;
    size_t out_producers = 1;  // the socket itself, plus one per poller
    bool out_consumer_gone = false;
    AsyncNotify out_ready;  // wakes the writer
    Waker out_space;        // wakes the QUIC side waiting for a free slot

    // Incoming: the reader produces, the socket consumes.
    DatagramRing in;
    size_t in_depth;
    bool in_producer_gone = false;
    bool in_consumer_gone = false;
    AsyncNotify in_space;  // wakes the reader waiting for a free slot
    Waker in_ready;        // wakes the QUIC side waiting for a datagram

    [[nodiscard]] bool out_closed() const { return out_consumer_gone; }
    [[nodiscard]] size_t out_waiting() const { return out.size() - out_sending; }
    [[nodiscard]] size_t out_free() const {
        return out_closed() ? 0 : out_depth - std::min(out_depth, out_waiting());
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

    // The first `n` queued datagrams as one batch, and their bytes.
    size_t out_batch(std::array<std::span<const uint8_t>, kBatch>& batch, size_t n) const {
        size_t bytes = 0;
        for (size_t i = 0; i < n; ++i) {
            batch[i] = out.at(i);
            bytes += batch[i].size();
        }
        return bytes;
    }

    // A failed send ends the outgoing direction; later transmits see a broken pipe.
    void out_failed() {
        out_consumer_gone = true;
        out.clear();
        wake_out_space();
    }
};

}  // namespace detail

namespace {

void rethrow(std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
}

// Sends queued datagrams in order, a batch at a time, until the queue is closed and drained
// or a send fails.
asio::awaitable<void> writer(std::shared_ptr<detail::SocketQueues> q, std::shared_ptr<DatagramConn> conn,
                             std::shared_ptr<SocketCounters> counters) {
    std::array<std::span<const uint8_t>, detail::kBatch> batch;
    for (;;) {
        while (q->out.size() == 0) {
            if (q->out_producers == 0) co_return;
            co_await q->out_ready.wait();
        }
        const size_t n = std::min(q->out.size(), detail::kBatch);
        const size_t bytes = q->out_batch(batch, n);
        q->out_sending = n;
        q->wake_out_space();
        auto sent = co_await conn->send_batch(std::span(batch.data(), n));
        q->out_sending = 0;
        q->out.pop(n);
        if (!sent) break;
        counters->bytes_sent.fetch_add(bytes, std::memory_order_relaxed);
    }
    q->out_failed();
}

// Receives datagrams straight into the incoming ring, a batch at a time, and waits while the
// queue is full (back-pressure towards the connection), until a receive fails or the socket
// is gone.
asio::awaitable<void> reader(std::shared_ptr<detail::SocketQueues> q, std::shared_ptr<DatagramConn> conn,
                             std::shared_ptr<SocketCounters> counters) {
    std::array<std::span<uint8_t>, detail::kBatch> buffers;
    std::array<size_t, detail::kBatch> lengths{};
    for (;;) {
        const size_t room = q->in.free_slots(buffers, IceSocket::kReceiveBufferSize);
        if (room == 0) {
            if (q->in_consumer_gone) co_return;
            co_await q->in_space.wait();
            continue;
        }
        auto n = co_await conn->recv_batch(std::span(buffers.data(), room), std::span(lengths.data(), room));
        if (!n) break;
        const size_t got = std::min(*n, room);
        size_t bytes = 0;
        for (size_t i = 0; i < got; ++i) bytes += lengths[i];
        counters->bytes_received.fetch_add(bytes, std::memory_order_relaxed);
        while (!q->in_consumer_gone && q->in.size() >= q->in_depth) co_await q->in_space.wait();
        if (q->in_consumer_gone) co_return;
        q->in.commit(std::span(lengths.data(), got));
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
    asio::co_spawn(executor, reader(queues, conn, counters), rethrow);
    return std::shared_ptr<IceSocket>(new IceSocket(std::move(queues), std::move(counters), std::move(conn)));
}

IceSocket::IceSocket(std::shared_ptr<detail::SocketQueues> queues, std::shared_ptr<SocketCounters> counters,
                     std::shared_ptr<DatagramConn> conn)
    : queues_(std::move(queues)), counters_(std::move(counters)), conn_(std::move(conn)) {}

IceSocket::~IceSocket() {
    queues_->producer_gone();
    queues_->in_consumer_gone = true;
    queues_->in.clear();
    queues_->in_ready = nullptr;
    queues_->in_space.notify();
}

std::unique_ptr<IcePoller> IceSocket::make_poller() const { return std::make_unique<IcePoller>(queues_); }

std::error_code IceSocket::try_send(const Transmit& transmit) {
    const auto queued = queue(transmit);
    if (!queued) flush();
    return queued;
}

std::error_code IceSocket::queue(const Transmit& transmit) {
    auto& q = *queues_;
    const auto contents = transmit.contents;
    if (contents.empty()) return {};
    const size_t segment = std::max<size_t>(transmit.segment_size.value_or(contents.size()), 1);
    const size_t segments = (contents.size() + segment - 1) / segment;
    if (q.out_closed()) return std::make_error_code(std::errc::broken_pipe);
    if (q.out_free() < segments) return std::make_error_code(std::errc::operation_would_block);
    for (size_t offset = 0; offset < contents.size(); offset += segment) {
        q.out.push(contents.subspan(offset, std::min(segment, contents.size() - offset)));
    }
    return {};
}

void IceSocket::flush() {
    auto& q = *queues_;
    // A batch the writer is sending goes first; the rest follows it from the writer.
    if (q.out_sending > 0 || q.out_closed()) {
        if (q.out.size() > 0) q.out_ready.notify();
        return;
    }
    std::array<std::span<const uint8_t>, detail::kBatch> batch;
    bool freed = false;
    while (q.out.size() > 0) {
        const size_t n = std::min(q.out.size(), detail::kBatch);
        q.out_batch(batch, n);
        auto sent = conn_->send_batch_now(std::span(batch.data(), n));
        if (!sent) break;  // no way to send at once: the writer sends
        if (!*sent) {
            q.out_failed();
            return;
        }
        const size_t went = std::min(**sent, n);
        size_t bytes = 0;
        for (size_t i = 0; i < went; ++i) bytes += batch[i].size();
        counters_->bytes_sent.fetch_add(bytes, std::memory_order_relaxed);
        q.out.pop(went);
        freed = freed || went > 0;
        if (went < n) break;  // the connection has no room now: the writer waits for it
    }
    if (q.out.size() > 0) q.out_ready.notify();
    if (freed) q.wake_out_space();
}

IceSocket::RecvPoll IceSocket::poll_recv(std::span<const std::span<uint8_t>> buffers,
                                         std::span<RecvMeta> meta, Waker waker) {
    auto& q = *queues_;
    const size_t limit = std::min(buffers.size(), meta.size());
    RecvPoll result;
    for (size_t i = 0; i < limit; ++i) {
        if (q.in.size() == 0) {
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
        const auto datagram = q.in.at(0);
        const size_t n = std::min(datagram.size(), buffers[i].size());
        std::copy_n(datagram.begin(), n, buffers[i].begin());
        q.in.pop(1);
        if (was_full) q.in_space.notify();
        meta[i] = RecvMeta{placeholder_peer_addr(), n, n};
        ++result.count;
    }
    return result;
}

}  // namespace pelmora
