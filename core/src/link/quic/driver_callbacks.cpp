/*
 * Connects ngtcp2 to the driver by filling the callback table for a connection and handling the
 * events it reports. Crypto entries go to ngtcp2's own helpers; the rest are lambdas that turn the
 * user pointer back into the driver. The handlers update connection and stream state, then wake
 * waiters on events_, send_room_ or a stream's readable, and the coroutines look at that state
 * again when they resume. Streams arrive as raw user data pointers, so an entry in streams_ has to
 * outlive ngtcp2's use of it.
 */
#include "link/quic/driver.h"

#include <algorithm>

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "base/log.h"

namespace pelmora::detail {

void QuicDriver::fill_callbacks(ngtcp2_callbacks& cb, bool server) {
    // Entries not assigned below stay null, which ngtcp2 takes as not provided.
    std::memset(&cb, 0, sizeof cb);
    if (server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = [](ngtcp2_conn* conn, ngtcp2_encryption_level level, uint64_t offset,
                             const uint8_t* data, size_t len, void* user) {
        // Set before TLS sees the bytes, so it records that handshake data arrived even if the
        // helper then fails.
        self(user).hello_seen_ = true;
        return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, len, user);
    };
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
        cid->datalen = cidlen;
        random_bytes(cid->data, cidlen);
        random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
        return 0;
    };
    cb.handshake_completed = [](ngtcp2_conn*, void* user) { return self(user).on_handshake_completed(); };
    cb.handshake_confirmed = [](ngtcp2_conn*, void* user) { return self(user).on_handshake_confirmed(); };
    cb.stream_open = [](ngtcp2_conn*, int64_t id, void* user) { return self(user).on_stream_open(id); };
    cb.recv_stream_data = [](ngtcp2_conn*, uint32_t flags, int64_t, uint64_t, const uint8_t* data, size_t len,
                             void* user,
                             void* stream) { return self(user).on_stream_data(stream, flags, data, len); };
    // ngtcp2 reports a range, while release_acked wants the end of it: offset 3000 with length
    // 1200 becomes 4200.
    cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t, uint64_t offset, uint64_t len, void* user,
                                     void* stream) { return self(user).on_acked(stream, offset + len); };
    cb.stream_close = [](ngtcp2_conn*, uint32_t, int64_t id, uint64_t code, void* user, void* stream) {
        return self(user).on_stream_close(id, code, stream);
    };
    cb.stream_reset = [](ngtcp2_conn*, int64_t, uint64_t, uint64_t code, void* user, void* stream) {
        return self(user).on_stream_reset(stream, code);
    };
    cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, uint64_t, void* user) {
        self(user).events_.notify();
        return 0;
    };
    cb.extend_max_stream_data = [](ngtcp2_conn*, int64_t, uint64_t, void* user, void* stream) {
        return self(user).on_stream_credit(stream);
    };
    cb.recv_stateless_reset = [](ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user) {
        self(user).stateless_reset_ = true;
        return 0;
    };
}

int QuicDriver::on_handshake_completed() {
    PELMORA_LOG_DEBUG("quic", server_ ? "server" : "client", ": TLS handshake complete");
    if (server_) {
        state_ = State::Established;
        events_.notify();
    }
    return 0;
}

// Has no effect on a server, which is established at completion, or once a client has left
// Handshaking, so a late confirmation cannot revive an ending connection.
int QuicDriver::on_handshake_confirmed() {
    // A client counts as connected only now: the server may refuse our certificate after our
    // side of the TLS handshake has finished.
    if (!server_ && state_ == State::Handshaking) {
        PELMORA_LOG_DEBUG("quic", "client: handshake confirmed");
        state_ = State::Established;
        events_.notify();
    }
    return 0;
}

int QuicDriver::on_stream_open(int64_t id) {
    // A unidirectional stream gets no state and no user data, so its later callbacks see a null
    // stream and return early.
    if (!ngtcp2_is_bidi_stream(id)) return 0;
    auto s = std::make_shared<StreamState>(id, ex_);
    // ngtcp2 keeps this raw pointer; the shared_ptr moved into streams_ below is what keeps the
    // object alive.
    ngtcp2_conn_set_stream_user_data(conn_, id, s.get());
    streams_.emplace(id, std::move(s));
    incoming_.push_back(id);
    events_.notify();
    return 0;
}

int QuicDriver::on_stream_data(void* stream, uint32_t flags, const uint8_t* data, size_t len) {
    StreamState* s = stream_of(stream);
    if (!s) return 0;
    if (s->rx_stopped || s->rx_reset) return 0;
    s->rx.push(std::span<const uint8_t>(data, len));
    // The FIN may come with no data, so the reader is woken either way to notice the end.
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
    s->readable.notify();
    return 0;
}

int QuicDriver::on_acked(void* stream, uint64_t acked) {
    if (StreamState* s = stream_of(stream)) release_acked(*s, acked);
    return 0;
}

int QuicDriver::on_stream_close(int64_t id, uint64_t code, void* stream) {
    StreamState* s = stream_of(stream);
    if (!ngtcp2_conn_is_local_stream(conn_, id) && ngtcp2_is_bidi_stream(id)) {
        // Room for one more stream from the peer; without this the peer stops after 100.
        ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    }
    if (!s) return 0;
    s->closed = true;
    // Sending succeeded only if the FIN went out and every byte was acknowledged: with 5000
    // written and 4200 acknowledged, the writer gets an error. This has to be tested before
    // drop_send_data changes the buffer.
    if (!(s->tx_fin && s->tx_fin_sent && s->tx.acked() == s->tx.written()) && !s->tx_error) {
        s->tx_error = "stream stopped by peer with code " + std::to_string(code);
    }
    drop_send_data(*s);
    // A close without a FIN, reset or stop would leave a reader waiting for good, so it is
    // reported as a reset.
    if (!s->rx_fin && !s->rx_reset && !s->rx_stopped) s->rx_reset = code;
    s->readable.notify();
    send_room_.notify();
    // With no handle in use, nothing else will remove the entry; otherwise release_stream erases
    // it with the last handle. Erasing may destroy s, so it comes last.
    if (!s->handed_out || s->released) {
        incoming_.erase(std::remove(incoming_.begin(), incoming_.end(), id), incoming_.end());
        streams_.erase(id);
    }
    return 0;
}

int QuicDriver::on_stream_reset(void* stream, uint64_t code) {
    StreamState* s = stream_of(stream);
    if (!s) return 0;
    if (!s->rx_stopped) {
        // Unread bytes are dropped even though they arrived in order, because read reports a reset
        // ahead of data.
        discard_received(*s);
        s->rx_reset = code;
    }
    s->readable.notify();
    return 0;
}

int QuicDriver::on_stream_credit(void* stream) {
    if (StreamState* s = stream_of(stream)) {
        // next_sendable drops blocked streams from the queue, so clearing the flag is not enough:
        // the stream must be queued again.
        s->flow_blocked = false;
        queue_for_sending(*s);
    }
    return 0;
}

}  // namespace pelmora::detail
