/*
 * Moves stream bytes between the callers' coroutines and the buffers ngtcp2 works with. Writes
 * append to a stream's send buffer under a cap shared by all streams, queue the stream and
 * schedule a turn; the turn picks a stream, gathers its bytes and records what was sent, and
 * acknowledgements later free the room. In the other direction, reads take delivered bytes and
 * hand flow-control credit back to the peer. Waiting coroutines recheck all state after each
 * wake-up, since a wake-up promises nothing.
 */
#include "link/quic/driver.h"

#include <algorithm>

namespace pelmora::detail {

asio::awaitable<Result<size_t>> QuicDriver::read(StreamState& s, std::span<uint8_t> buffer) {
    for (;;) {
        // The order decides what the reader sees: a reset or stop hides buffered data, while
        // buffered data comes before the end of the stream and before a connection error. An empty
        // buffer returns 0 at once, so 0 means the end only for a non-empty one.
        if (s.rx_reset)
            co_return CoreError::io("stream reset by peer with code " + std::to_string(*s.rx_reset));
        if (s.rx_stopped) co_return CoreError::io("stream stopped");
        if (s.rx.buffered() > 0 || buffer.empty()) break;
        if (s.rx_fin) co_return size_t{0};
        if (auto err = connection_error()) co_return *err;
        auto wake = s.readable.wait();
        co_await std::move(wake);
    }
    const size_t copied = s.rx.take(buffer);
    consumed(s, copied);
    co_return copied;
}

// Returns once all the data is buffered, not when it is sent. The caller's bytes must stay valid
// until then, as the rest is copied only when room appears.
asio::awaitable<Result<void>> QuicDriver::write(StreamState& s, std::span<const uint8_t> data) {
    // Writers waiting for room under the send cap are woken one at a time (release_acked): a
    // writer leaving while room is left, however it leaves, wakes the next one.
    struct PassRoomOn {
        QuicDriver& driver;
        ~PassRoomOn() {
            if (driver.buffered_ < driver.send_cap_) driver.send_room_.notify_one();
        }
    } pass_room_on{*this};
    while (!data.empty()) {
        if (s.tx_error) co_return CoreError::io(*s.tx_error);
        if (s.tx_fin) co_return CoreError::io("stream already finished");
        if (auto err = connection_error()) co_return *err;
        if (buffered_ >= send_cap_) {
            auto wake = send_room_.wait();
            co_await std::move(wake);
            continue;
        }
        // Takes only what fits: with a cap of 1000, 900 buffered and 300 to write, 100 go in now
        // and the loop waits with the other 200.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(data.size(), send_cap_ - buffered_));
        s.tx.append(data.first(n));
        buffered_ += n;
        data = data.subspan(n);
        queue_for_sending(s);
        schedule();
    }
    co_return success();
}

Result<void> QuicDriver::finish(StreamState& s) {
    if (s.tx_error) return CoreError::io(*s.tx_error);
    if (s.tx_fin) return CoreError::io("stream already finished");
    if (auto err = connection_error()) return *err;
    // The FIN follows whatever is still buffered; with nothing buffered, has_unsent still holds,
    // so a bare FIN gets queued.
    s.tx_fin = true;
    queue_for_sending(s);
    schedule();
    return success();
}

void QuicDriver::stop(StreamState& s, uint64_t code) {
    if (s.rx_stopped || s.rx_reset) return;
    s.rx_stopped = true;
    discard_received(s);
    // After the peer's FIN there is nothing left to stop.
    if (!s.closed && !s.rx_fin && live()) ngtcp2_conn_shutdown_stream_read(conn_, 0, s.id, code);
    s.readable.notify();
    schedule();
}

void QuicDriver::add_stream_handle(StreamState& s) {
    ++s.handles;
    add_handle();
}

void QuicDriver::release_stream(const std::shared_ptr<StreamState>& s, bool send, bool receive) {
    if (!s->closed && live()) {
        // Dropping the sending handle ends the stream normally, while dropping the receiving one
        // asks the peer to stop.
        if (send && !s->tx_fin && !s->tx_error) (void)finish(*s);
        if (receive && !s->rx_fin && !s->rx_reset) stop(*s, 0);
    }
    if (--s->handles == 0) {
        s->released = true;
        // A stream still open on a live connection stays in the map, because ngtcp2 holds a
        // pointer to it; on_stream_close removes it later.
        if (s->closed || !live()) streams_.erase(s->id);
    }
    release_handle();
}

void QuicDriver::queue_for_sending(StreamState& s) {
    // The flag keeps a stream from being queued twice.
    if (s.in_send_queue || !s.has_unsent()) return;
    s.in_send_queue = true;
    send_queue_.push_back(s.id);
}

StreamState* QuicDriver::next_sendable() {
    while (!send_queue_.empty()) {
        auto it = streams_.find(send_queue_.front());
        if (it != streams_.end()) {
            StreamState& s = *it->second;
            // The stream stays at the front; sent_stream_data updates the rotation after the
            // write. Finished, blocked or erased streams are removed here, when they are reached.
            if (s.has_unsent() && !s.flow_blocked) return &s;
            s.in_send_queue = false;
        }
        send_queue_.pop_front();
    }
    return nullptr;
}

size_t QuicDriver::gather(StreamState& s, std::array<ngtcp2_vec, kMaxVecs>& vecs, uint64_t& bytes) {
    std::array<std::span<const uint8_t>, kMaxVecs> spans;
    const size_t n = s.tx.gather(spans, bytes);
    for (size_t i = 0; i < n; ++i) {
        // ngtcp2 only reads through the vector's base.
        vecs[i].base = const_cast<uint8_t*>(spans[i].data());
        vecs[i].len = spans[i].size();
    }
    return n;
}

void QuicDriver::sent_stream_data(StreamState& s, uint64_t datalen, uint64_t vec_bytes, uint32_t flags) {
    s.tx.sent(datalen);
    // The FIN counts as sent only if the packet took every byte offered: 1200 of 3000 leaves it
    // for later, while 0 of 0 is a bare FIN.
    if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && datalen == vec_bytes) s.tx_fin_sent = true;
    send_queue_.sent(s.id, datalen, s.has_unsent());
}

void QuicDriver::release_acked(StreamState& s, uint64_t acked) {
    const bool was_full = buffered_ >= send_cap_;
    const uint64_t newly = s.tx.release_acked(acked);
    // `acked` is a cumulative offset, so a repeated one frees nothing and must not change
    // buffered_.
    if (newly == 0) return;
    buffered_ -= newly;
    // The first waiter passes the wake-up on if it leaves room (write), so acknowledgements do
    // not wake every blocked writer only for most of them to find the room taken.
    if (was_full) send_room_.notify_one();
}

void QuicDriver::drop_send_data(StreamState& s) {
    const bool was_full = buffered_ >= send_cap_;
    const uint64_t unacked = s.tx.drop();
    if (unacked == 0) return;
    buffered_ -= unacked;
    if (was_full) send_room_.notify();
}

void QuicDriver::write_stopped(StreamState& s) {
    if (!s.tx_error && !(s.tx_fin && s.tx_fin_sent)) s.tx_error = "stream stopped by peer";
    drop_send_data(s);
    // Needed even after drop_send_data: if other streams fill the cap and this one had nothing to
    // drop, its writer would otherwise sleep on without seeing tx_error.
    send_room_.notify();
}

void QuicDriver::consumed(StreamState& s, size_t n) {
    if (n == 0 || !live()) return;
    // Each byte counts against both the stream's and the connection's limit, so both are raised;
    // the scheduled turn lets ngtcp2 send the updates.
    ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
    schedule();
}

void QuicDriver::discard_received(StreamState& s) {
    const uint64_t unread = s.rx.discard();
    if (unread > 0 && live()) ngtcp2_conn_extend_max_offset(conn_, unread);
}

}  // namespace pelmora::detail
