#include "link/quic/driver.h"

#include <algorithm>

#include <boost/asio/post.hpp>

namespace pelmora::detail {

namespace {

// The soonest a timer wake-up is taken, from now. ngtcp2 wants its delayed acknowledgement an
// eighth of the round trip after a packet (5 to 20 µs on a fast path), far below the 25 ms it
// promises the peer: following that would move the timer (a timerfd update) and wake the thread
// for a turn of its own after nearly every packet, while the next answer, or any turn in between,
// takes the acknowledgement along anyway. Pacing treats a send time less than a millisecond away
// as now, and the loss timers of any real path are longer.
constexpr ngtcp2_tstamp kTimerHold = 1'000'000;  // ns

}  // namespace

void QuicDriver::schedule() {
    if (scheduled_) return;
    scheduled_ = true;
    asio::post(ex_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->run();
    });
}

void QuicDriver::run() {
    scheduled_ = false;
    in_turn_ = true;
    const size_t received = read_datagrams();
    if (live()) handle_expiry();
    if (received > 0 && !write_deferred_) {
        // Readers woken by what just arrived run before the next turn: what they answer
        // leaves in the same packets as our acknowledgements, one turn later at most.
        write_deferred_ = true;
        schedule();
    } else if (live()) {
        write_deferred_ = false;
        write_packets();
    }
    if (conn_ && live()) {
        ngtcp2_conn_info info;
        ngtcp2_conn_get_conn_info(conn_, &info);
        shared_->rtt_ns.store(static_cast<int64_t>(info.smoothed_rtt), std::memory_order_relaxed);
    }
    arm_timer();
    in_turn_ = false;
}

size_t QuicDriver::read_datagrams() {
    size_t received = 0;
    std::array<std::span<uint8_t>, kRecvBatch> buffers;
    for (size_t i = 0; i < kRecvBatch; ++i) buffers[i] = std::span<uint8_t>(recv_buf_[i]);
    std::array<IceSocket::RecvMeta, kRecvBatch> meta;
    for (size_t poll = 0; poll < kRecvPollsPerTurn; ++poll) {
        auto got = socket_->poll_recv(buffers, meta, waker());
        if (got.error) {
            link_lost(got.error.message());
            return received;
        }
        if (got.pending) return received;
        for (size_t i = 0; i < got.count; ++i) on_datagram(recv_buf_[i].data(), meta[i].len);
        received += got.count;
    }
    // More may be waiting: take them on the next turn, after writing.
    schedule();
    return received;
}

void QuicDriver::on_datagram(const uint8_t* data, size_t len) {
    switch (state_) {
        case State::Idle:
            if (server_ && !endpoint_closed_ && !conn_ && start_server(data, len)) accept_first(data, len);
            return;
        case State::Handshaking:
        case State::Established: break;
        case State::Closing:
            // Answer what still comes with our CONNECTION_CLOSE, less often as it goes on.
            if (++packets_while_closing_ >= next_close_echo_) {
                next_close_echo_ *= 2;
                send_raw(close_packet_);
            }
            return;
        case State::Draining:
        case State::Closed: return;
    }
    const ngtcp2_path p = path();
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(conn_, &p, &pi, data, len, timestamp());
    if (rv != 0) read_failed(rv);
}

void QuicDriver::read_failed(int rv) {
    switch (rv) {
        case NGTCP2_ERR_DRAINING:
            if (stateless_reset_) {
                end_silently(CloseReason{CloseReason::Origin::Reset, false, 0, {}}, State::Draining);
            } else {
                const ngtcp2_ccerr* e = ngtcp2_conn_get_ccerr(conn_);
                end_silently(CloseReason{CloseReason::Origin::Peer, e->type == NGTCP2_CCERR_TYPE_APPLICATION,
                                         e->error_code,
                                         std::string(reinterpret_cast<const char*>(e->reason), e->reasonlen)},
                             State::Draining);
            }
            return;
        case NGTCP2_ERR_DROP_CONN:
            end_silently(CloseReason{CloseReason::Origin::Local, false, NGTCP2_INTERNAL_ERROR, "dropped"},
                         State::Closed);
            return;
        case NGTCP2_ERR_CRYPTO: {
            // A failed TLS handshake: tell the peer with the alert instead of leaving it to
            // its idle time-out.
            ngtcp2_ccerr ccerr;
            ngtcp2_ccerr_default(&ccerr);
            ngtcp2_ccerr_set_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
            fail(ccerr);
            return;
        }
        default: fail_lib(rv); return;
    }
}

void QuicDriver::accept_first(const uint8_t* data, size_t len) {
    const ngtcp2_path p = path();
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(conn_, &p, &pi, data, len, timestamp());
    if (!hello_seen_) {
        drop_unaccepted();
        return;
    }
    events_.notify();
    if (rv != 0) read_failed(rv);
}

void QuicDriver::handle_expiry() {
    const ngtcp2_tstamp now = timestamp();
    if (ngtcp2_conn_get_expiry(conn_) > now) return;
    const int rv = ngtcp2_conn_handle_expiry(conn_, now);
    if (rv == 0) return;
    if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        end_silently(CloseReason{CloseReason::Origin::TimedOut, false, 0, {}}, State::Closed);
        return;
    }
    fail_lib(rv);
}

void QuicDriver::write_packets() {
    // What this turn queues leaves in one batch when it ends, however it ends.
    struct FlushAtEnd {
        IceSocket& socket;
        ~FlushAtEnd() { socket.flush(); }
    } flush_at_end{*socket_};
    if (!pending_packet_.empty()) {
        const auto sent = socket_->try_send({pending_packet_, std::nullopt, {}});
        if (sent == std::errc::operation_would_block) {
            wait_writable();
            return;
        }
        pending_packet_.clear();
        if (sent) {
            link_lost(sent.message());
            return;
        }
    }
    const ngtcp2_tstamp now = timestamp();
    const size_t max_payload = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
    const size_t burst = std::clamp<size_t>(ngtcp2_conn_get_send_quantum(conn_) / max_payload, 1, kMaxBurst);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    std::array<ngtcp2_vec, kMaxVecs> vecs;
    size_t packets = 0;
    while (packets < burst) {
        StreamState* s = next_sendable();
        size_t nvecs = 0;
        uint64_t vec_bytes = 0;
        uint32_t flags = 0;
        int64_t stream_id = -1;
        if (s) {
            stream_id = s->id;
            flags |= NGTCP2_WRITE_STREAM_FLAG_MORE;
            nvecs = gather(*s, vecs, vec_bytes);
            if (s->tx_fin && s->tx.sent() + vec_bytes == s->tx.written())
                flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_ssize datalen = -1;
        const ngtcp2_ssize n =
            ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, packet_buf_.data(), max_payload, &datalen, flags,
                                      stream_id, vecs.data(), nvecs, now);
        if (n < 0) {
            switch (n) {
                case NGTCP2_ERR_STREAM_DATA_BLOCKED: s->flow_blocked = true; continue;
                case NGTCP2_ERR_STREAM_SHUT_WR:
                case NGTCP2_ERR_STREAM_NOT_FOUND: write_stopped(*s); continue;
                case NGTCP2_ERR_WRITE_MORE:
                    sent_stream_data(*s, static_cast<uint64_t>(datalen), vec_bytes, flags);
                    continue;
                default: fail_lib(static_cast<int>(n)); return;
            }
        }
        if (s && datalen >= 0) sent_stream_data(*s, static_cast<uint64_t>(datalen), vec_bytes, flags);
        if (n == 0) break;
        const auto sent = socket_->queue(
            {std::span<const uint8_t>(packet_buf_.data(), static_cast<size_t>(n)), std::nullopt, {}});
        if (sent == std::errc::operation_would_block) {
            pending_packet_.assign(packet_buf_.data(), packet_buf_.data() + n);
            wait_writable();
            break;
        }
        if (sent) {
            link_lost(sent.message());
            return;
        }
        ++packets;
    }
    ngtcp2_conn_update_pkt_tx_time(conn_, now);
}

void QuicDriver::arm_timer() {
    if (!conn_ || !live()) return;
    const ngtcp2_tstamp now = timestamp();
    ngtcp2_tstamp deadline = ngtcp2_conn_get_expiry(conn_);
    if (deadline <= now && due_turns_ < kMaxDueTurns) {
        ++due_turns_;
        schedule();
        return;
    }
    due_turns_ = 0;
    if (deadline > now) deadline = std::max(deadline, now + kTimerHold);
    if (deadline >= armed_) return;
    armed_ = deadline;
    timer_->arm(from_tstamp(deadline), [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->armed_ = UINT64_MAX;
            self->run();
        }
    });
}

Waker QuicDriver::waker() {
    // Woken outside a turn (datagrams arrived, the socket has room), the driver takes its turn
    // at once instead of one round of the executor later; inside a turn, or with one already
    // coming, the coming turn sees the change.
    return [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        if (self->in_turn_) {
            self->schedule();
        } else if (!self->scheduled_) {
            self->run();
        }
    };
}

void QuicDriver::wait_writable() {
    const auto ready = poller_->poll_writable(waker());
    if (ready == std::errc::broken_pipe) {
        link_lost(ready.message());
    } else if (!ready) {
        schedule();
    }
}

void QuicDriver::send_raw(const std::vector<uint8_t>& packet) {
    if (!packet.empty()) (void)socket_->try_send({packet, std::nullopt, {}});
}

}  // namespace pelmora::detail
