/*
 * Runs a single QUIC connection over a datagram link, with ngtcp2 doing the protocol and GnuTLS
 * the handshake. Work happens in turns on one executor: a turn feeds received datagrams to ngtcp2,
 * handles its expired timers, writes packets and arms the timer again. During those calls ngtcp2
 * calls back into the driver, which updates the per-stream buffers and wakes the coroutines
 * waiting in read, write, open or accept; these in turn change the buffers and ask for another
 * turn. The public handles forward to the driver, and their number decides when the connection
 * closes. Apart from the close reason and the counters in ConnShared, driver state has no lock, so
 * it must be touched on the executor.
 */
#include "link/quic/quic.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/log.h"
#include "link/datagram_socket.h"
#include "runtime/async_notify.h"

namespace pelmora {

namespace asio = boost::asio;

// QUIC carries a TLS alert in the low byte of a transport code from the crypto error range. Code
// 0x128 gives alert 0x28, which is 40; 0x0a lies below the range and gives nothing. Application
// codes are excluded first because the same numbers mean something else there.
std::optional<uint8_t> CloseReason::tls_alert() const {
    if (application || code < NGTCP2_CRYPTO_ERROR || code > (NGTCP2_CRYPTO_ERROR | 0xff)) return std::nullopt;
    return static_cast<uint8_t>(code & 0xff);
}

// A time-out, a reset and a lost link return early, as they carry no code worth printing. A peer's
// application close with code 7 and reason bye reads: closed by peer: application code 7 "bye".
std::string CloseReason::describe() const {
    std::string out;
    switch (origin) {
        case Origin::Local: out = "closed locally"; break;
        case Origin::Peer: out = "closed by peer"; break;
        case Origin::TimedOut: return "timed out";
        case Origin::Reset: return "reset by peer";
        case Origin::LinkLost: return "datagram link lost: " + reason;
    }
    if (auto alert = tls_alert()) {
        out += ": TLS alert " + std::to_string(*alert);
    } else {
        out += application ? ": application code " : ": transport code ";
        out += std::to_string(code);
    }
    if (!reason.empty()) out += " \"" + reason + "\"";
    return out;
}

namespace detail {

namespace {

constexpr size_t kCidLen = 16;
// Sent stream data lives in chunks of this size so that ngtcp2's references stay valid.
constexpr size_t kChunkSize = 64 * 1024;
// Stream data vectors handed to ngtcp2 per packet.
constexpr size_t kMaxVecs = 16;
// Datagrams taken from the socket per poll, and polls per turn before yielding.
constexpr size_t kRecvBatch = 16;
constexpr size_t kRecvPollsPerTurn = 16;
// Packets written per turn at most; ngtcp2's send quantum usually limits earlier.
constexpr size_t kMaxBurst = 64;
// Turns in a row that an expiry already due may take before the timer does it.
constexpr int kMaxDueTurns = 4;
// Large enough for the largest UDP payload either path sends (1452 bytes).
constexpr size_t kPacketBuffer = 2048;

// ngtcp2 compares these values with one another, so every time given to one connection has to come
// from the same clock.
ngtcp2_tstamp to_tstamp(QuicClock::time_point t) {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

QuicClock::time_point from_tstamp(ngtcp2_tstamp t) {
    return QuicClock::time_point(
        std::chrono::duration_cast<QuicClock::time_point::duration>(std::chrono::nanoseconds(t)));
}

class SteadyTimer final : public QuicClock::Timer {
public:
    explicit SteadyTimer(const asio::any_io_executor& executor) : timer_(executor) {}

    void arm(QuicClock::time_point at, std::function<void()> fire) override {
        // Setting a new expiry cancels the wait before it, whose handler then gets an error and
        // does not fire. A wait that had already expired and was queued still fires, so the
        // callback must tolerate being called early.
        timer_.expires_at(at);
        timer_.async_wait([fire = std::move(fire)](const boost::system::error_code& ec) {
            if (!ec) fire();
        });
    }

private:
    asio::steady_timer timer_;
};

class SteadyClock final : public QuicClock {
public:
    [[nodiscard]] time_point now() const override { return std::chrono::steady_clock::now(); }
    [[nodiscard]] std::unique_ptr<Timer> timer(const asio::any_io_executor& executor) override {
        return std::make_unique<SteadyTimer>(executor);
    }
};

// There is no way to report failure to the caller, so a failing generator goes to fatal instead of
// leaving the bytes unset.
void random_bytes(uint8_t* out, size_t len) {
    if (gnutls_rnd(GNUTLS_RND_NONCE, out, len) < 0) fatal("random");
}

ngtcp2_cid random_cid() {
    ngtcp2_cid cid;
    cid.datalen = kCidLen;
    random_bytes(cid.data, kCidLen);
    return cid;
}

// Zeroing first leaves no stray bytes behind an address shorter than the union. The caller passes
// the real length to ngtcp2 separately.
void to_sockaddr(const UdpEndpoint& ep, ngtcp2_sockaddr_union& out) {
    std::memset(&out, 0, sizeof out);
    std::memcpy(&out, ep.data(), ep.size());
}

}  // namespace

// Sent data of one stream, in the order written; the front may already be acknowledged in part.
struct SendChunk {
    // Held by pointer, so the bytes stay where they are when the chunk itself is moved into the
    // deque.
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
    size_t capacity = 0;
    uint64_t offset = 0;  // stream offset of data[0]
    // One past the last byte filled, not past the capacity: offset 65536 with size 100 ends at
    // 65636.
    [[nodiscard]] uint64_t end() const { return offset + size; }
};

// Both directions of one stream. The offsets keep the order tx_acked <= tx_sent <= tx_written.
// ngtcp2 holds a raw pointer to this object as the stream's user data, so it must stay in streams_
// until ngtcp2 has closed the stream or the connection is no longer live.
struct StreamState {
    StreamState(int64_t id, const asio::any_io_executor& ex) : id(id), readable(ex) {}

    int64_t id;

    // Receiving direction: data ngtcp2 delivered in order and the reader has not taken yet.
    std::deque<std::vector<uint8_t>> rx;
    size_t rx_pos = 0;                 // read position in rx.front()
    uint64_t rx_buffered = 0;          // unread bytes
    bool rx_fin = false;               // the peer finished; everything before is in rx
    bool rx_stopped = false;           // we stopped reading
    // Also set when the stream closes without a FIN, so that a reader does not take a cut-off
    // stream for a complete one.
    std::optional<uint64_t> rx_reset;  // the peer reset its direction with this code
    AsyncNotify readable;              // data, end, reset, close

    // Sending direction: written bytes kept until acknowledged.
    std::deque<SendChunk> tx;
    size_t tx_unsent_chunk = 0;           // index in tx of the first chunk with unsent bytes
    uint64_t tx_written = 0;              // stream offset after the last written byte
    uint64_t tx_sent = 0;                 // bytes handed to ngtcp2
    uint64_t tx_acked = 0;                // bytes acknowledged (and freed)
    bool tx_fin = false;                  // finish() called
    bool tx_fin_sent = false;             // the FIN went into a packet
    std::optional<std::string> tx_error;  // why writing fails from now on
    bool in_send_queue = false;
    bool flow_blocked = false;  // waiting for the peer's MAX_STREAM_DATA

    bool closed = false;      // ngtcp2 is done with the stream
    bool handed_out = false;  // a QuicStream handle exists or existed
    bool released = false;    // every handle is gone
    int handles = 0;          // QuicStream handles (two once split)

    // A FIN alone counts as something to send, even with no bytes left. An error or a closed
    // stream has nothing more to send, which is what lets next_sendable drop it from the queue.
    [[nodiscard]] bool has_unsent() const {
        return !closed && !tx_error && (tx_sent < tx_written || (tx_fin && !tx_fin_sent));
    }
};

// State that QuicConnection's synchronous accessors read from any thread.
struct ConnShared {
    std::shared_ptr<SocketCounters> counters;
    // Written at the end of a turn and read from other threads. Relaxed order is enough because no
    // other data depends on it.
    std::atomic<int64_t> rtt_ns{0};
    mutable std::mutex mutex;
    std::optional<CloseReason> reason;  // guarded by mutex; set once

    // Records the first reason; later ones are ignored.
    void set_reason(const CloseReason& r) {
        // The first reason wins, so a local close recorded by QuicConnection::close on another
        // thread is kept even if the driver meets a different ending before it gets to that close.
        std::lock_guard lock(mutex);
        if (!reason) reason = r;
    }
    std::optional<CloseReason> get_reason() const {
        std::lock_guard lock(mutex);
        return reason;
    }
};

// The endpoint and its one connection: everything ngtcp2 needs, driven on the executor.
// Handles keep it alive; timers and socket wake-ups hold weak references, except the
// closing-period timer, which keeps it alive until the period is over.
class QuicDriver : public std::enable_shared_from_this<QuicDriver> {
public:
    // Idle goes to Handshaking and then Established; an ending leads to Closing or Draining and on
    // to Closed, or straight to Closed. The one way back to Idle is drop_unaccepted, for a server
    // whose first packet brought no handshake data.
    enum class State { Idle, Handshaking, Established, Closing, Draining, Closed };

    // Members are initialised in the order they are declared, so socket_ must stay before poller_
    // and clock_ before timer_, which are built from them. A null clock selects the shared steady
    // clock.
    QuicDriver(const asio::any_io_executor& ex, std::shared_ptr<IceSocket> socket,
               std::shared_ptr<const ServerConfig> server, std::shared_ptr<QuicClock> clock)
        : ex_(ex),
          socket_(std::move(socket)),
          poller_(socket_->make_poller()),
          server_(std::move(server)),
          clock_(clock ? std::move(clock) : steady_quic_clock()),
          timer_(clock_->timer(ex)),
          events_(ex),
          send_room_(ex),
          shared_(std::make_shared<ConnShared>()) {
        shared_->counters = socket_->counters();
    }

    ~QuicDriver() {
        // Runs before the members are destroyed, so the TLS session and the callbacks' driver
        // pointer are still valid while ngtcp2 frees its state.
        if (conn_) ngtcp2_conn_del(conn_);
    }

    QuicDriver(const QuicDriver&) = delete;
    QuicDriver& operator=(const QuicDriver&) = delete;

    // Posts the first turn, whose poll hands the socket its first waker. It cannot be done in the
    // constructor, where weak_from_this is still empty.
    void start() { schedule(); }

    // ngtcp2's time: the endpoint's clock in nanoseconds.
    [[nodiscard]] ngtcp2_tstamp timestamp() const { return to_tstamp(clock_->now()); }

    [[nodiscard]] const asio::any_io_executor& executor() const { return ex_; }
    [[nodiscard]] const std::shared_ptr<ConnShared>& shared() const { return shared_; }

    // ---- endpoint ----

    asio::awaitable<Result<std::shared_ptr<QuicConnection>>> connect(
        std::shared_ptr<const ClientConfig> config, UdpEndpoint remote, std::string server_name) {
        if (server_) co_return CoreError::io("a server endpoint cannot connect");
        // An endpoint makes one connection in its life: once a client has left Idle it does not
        // come back, even after the connection has ended.
        if (state_ != State::Idle || conn_) co_return CoreError::io("the endpoint already has a connection");
        if (!config) co_return CoreError::io("no client configuration");
        if (endpoint_closed_) co_return CoreError::io("the datagram link has ended");
        if (auto started = start_client(std::move(config), remote, server_name); !started) {
            co_return std::move(started).error();
        }
        // Created before waiting so that a handle is counted during the handshake and keeps the
        // driver alive. If the handshake fails the handle is dropped with this frame.
        auto connection = hand_out_connection();
        schedule();
        // events_ is shared by several kinds of change, so a wake-up proves nothing by itself and
        // the state is tested again each time.
        while (state_ == State::Handshaking) {
            auto wake = events_.wait();
            co_await std::move(wake);
        }
        if (state_ == State::Established) co_return connection;
        // Whatever ended the handshake, time-outs and lost links included, is reported as
        // peer_auth; the precise reason can be read from last_close.
        co_return CoreError::peer_auth();
    }

    asio::awaitable<Result<std::shared_ptr<QuicConnection>>> accept() {
        if (!server_) co_return CoreError::io("a client endpoint cannot accept");
        // A half-made connection is not seen here: start_server and accept_first run within one
        // turn, and accept_first either drops the connection or notifies.
        while (!conn_ && !endpoint_closed_) {
            auto wake = events_.wait();
            co_await std::move(wake);
        }
        // A second accept returns closed at once, since no further connection will come. The
        // connection handed out below may still be in its handshake; handshake() waits for the
        // rest.
        if (!conn_ || accepted_) co_return CoreError::closed();
        accepted_ = true;
        co_return hand_out_connection();
    }

    void release_endpoint() {
        endpoint_released_ = true;
        if (handles_ == 0) close_connection(0, {});
        // Without a connection this stops on_datagram from starting one for an endpoint that
        // nobody holds any more.
        if (!conn_) endpoint_closed_ = true;
    }

    // ---- connection ----

    asio::awaitable<Result<void>> handshake() {
        while (state_ == State::Handshaking) {
            auto wake = events_.wait();
            co_await std::move(wake);
        }
        if (state_ == State::Established) co_return success();
        co_return CoreError::peer_auth();
    }

    asio::awaitable<Result<QuicStream>> open_bi() {
        for (;;) {
            if (auto err = connection_error()) co_return *err;
            int64_t id = -1;
            // ngtcp2 wants the user pointer before it tells the id, so the state starts with id 0
            // and gets the real one below. It must then go into streams_, which keeps the object
            // behind that raw pointer alive.
            auto state = std::make_shared<StreamState>(0, ex_);
            const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, state.get());
            if (rv == 0) {
                state->id = id;
                streams_.emplace(id, state);
                co_return hand_out_stream(std::move(state));
            }
            if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return CoreError::io(ngtcp2_strerror(rv));
            // The peer's limit on streams is reached. The extend_max_local_streams_bidi callback
            // notifies events_ when it rises, and an ending of the connection wakes this too.
            auto wake = events_.wait();
            co_await std::move(wake);
        }
    }

    asio::awaitable<Result<QuicStream>> accept_bi() {
        for (;;) {
            // Streams that have already arrived are handed out before the connection's state is
            // looked at, so they are not lost when the connection begins to close. An id without
            // an entry in streams_ is skipped.
            while (!incoming_.empty()) {
                auto it = streams_.find(incoming_.front());
                incoming_.pop_front();
                if (it != streams_.end()) co_return hand_out_stream(it->second);
            }
            if (auto err = connection_error()) co_return *err;
            auto wake = events_.wait();
            co_await std::move(wake);
        }
    }

    // Closes with an application error; nothing once the connection is closing or closed.
    void close_connection(uint64_t code, const std::string& reason) {
        if (!live()) return;
        ngtcp2_ccerr ccerr;
        ngtcp2_ccerr_default(&ccerr);
        ngtcp2_ccerr_set_application_error(&ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                           reason.size());
        start_closing(ccerr, CloseReason{CloseReason::Origin::Local, true, code, reason});
    }

    asio::awaitable<CloseReason> closed() {
        // Done as soon as the connection stops being live, that is, when the closing period
        // begins, not when it is over.
        while (live()) {
            auto wake = events_.wait();
            co_await std::move(wake);
        }
        co_return shared_->get_reason().value_or(CloseReason{});
    }

    void add_handle() { ++handles_; }

    void release_handle() {
        // Stream handles count as well, so a stream that outlives the QuicConnection object keeps
        // the connection open. One connection object and one split stream make three. At zero it
        // closes with code 0, and data not yet sent is given up.
        if (--handles_ == 0) close_connection(0, {});
    }

    // ---- streams ----

    asio::awaitable<Result<size_t>> read(StreamState& s, std::span<uint8_t> buffer) {
        // The order of the tests is the contract. A reset hides bytes still buffered; buffered
        // bytes come before the end of the stream and before a connection error, so what arrived
        // ahead of a close can still be read. Zero is returned for the end of the stream, or for
        // an empty buffer.
        for (;;) {
            if (s.rx_reset)
                co_return CoreError::io("stream reset by peer with code " + std::to_string(*s.rx_reset));
            if (s.rx_stopped) co_return CoreError::io("stream stopped");
            if (s.rx_buffered > 0 || buffer.empty()) break;
            if (s.rx_fin) co_return size_t{0};
            if (auto err = connection_error()) co_return *err;
            auto wake = s.readable.wait();
            co_await std::move(wake);
        }
        size_t copied = 0;
        // With chunks of 5 and 3 bytes, rx_pos 2 and room for 4, this takes 3 bytes from the first
        // chunk, drops it, takes 1 from the second and leaves rx_pos at 1.
        while (copied < buffer.size() && !s.rx.empty()) {
            auto& front = s.rx.front();
            const size_t n = std::min(buffer.size() - copied, front.size() - s.rx_pos);
            std::memcpy(buffer.data() + copied, front.data() + s.rx_pos, n);
            copied += n;
            s.rx_pos += n;
            if (s.rx_pos == front.size()) {
                s.rx.pop_front();
                s.rx_pos = 0;
            }
        }
        s.rx_buffered -= copied;
        // Credit goes back only for bytes the reader has taken, so a slow reader holds the peer
        // back instead of letting rx grow.
        consumed(s, copied);
        co_return copied;
    }

    // Returns once the data is copied into the stream's chunks, not when it is sent or
    // acknowledged. The caller's span must stay valid until then. After an error part of the data
    // may already have been queued, and empty data succeeds without any check.
    asio::awaitable<Result<void>> write(StreamState& s, std::span<const uint8_t> data) {
        while (!data.empty()) {
            if (s.tx_error) co_return CoreError::io(*s.tx_error);
            if (s.tx_fin) co_return CoreError::io("stream already finished");
            if (auto err = connection_error()) co_return *err;
            // The cap covers unacknowledged bytes of all streams together. With a cap of 100000,
            // 90000 buffered and 25000 to write, 10000 go in at once and the rest waits for
            // acknowledgements. The tests above are repeated after the wait, as the stream may
            // have failed meanwhile.
            if (buffered_ >= send_cap_) {
                auto wake = send_room_.wait();
                co_await std::move(wake);
                continue;
            }
            const size_t n = static_cast<size_t>(std::min<uint64_t>(data.size(), send_cap_ - buffered_));
            append(s, data.first(n));
            data = data.subspan(n);
            queue_for_sending(s);
            schedule();
        }
        co_return success();
    }

    Result<void> finish(StreamState& s) {
        if (s.tx_error) return CoreError::io(*s.tx_error);
        if (s.tx_fin) return CoreError::io("stream already finished");
        if (auto err = connection_error()) return *err;
        // Marks the end only; write_packets attaches the FIN to the last bytes, or sends it alone
        // if they have already gone.
        s.tx_fin = true;
        queue_for_sending(s);
        schedule();
        return success();
    }

    void stop(StreamState& s, uint64_t code) {
        // After a reset or an earlier stop there is nothing to do. The remaining order matters:
        // rx_stopped is set before the reader is woken, so that a waiting read returns an error
        // rather than waiting again.
        if (s.rx_stopped || s.rx_reset) return;
        s.rx_stopped = true;
        discard_received(s);
        // After the peer's FIN there is nothing left to stop.
        if (!s.closed && !s.rx_fin && live()) ngtcp2_conn_shutdown_stream_read(conn_, 0, s.id, code);
        s.readable.notify();
        // The turn lets ngtcp2 send the STOP_SENDING frame and any credit returned by
        // discard_received.
        schedule();
    }

    // One more handle of an existing stream (split in two).
    void add_stream_handle(StreamState& s) {
        ++s.handles;
        add_handle();
    }

    // A handle owning the directions `send` and/or `receive` is gone.
    void release_stream(const std::shared_ptr<StreamState>& s, bool send, bool receive) {
        // Dropping a handle ends its directions in an orderly way: the sending side gets a FIN,
        // not a reset, and the receiving side is stopped with code 0. Either is skipped if that
        // direction has already ended.
        if (!s->closed && live()) {
            if (send && !s->tx_fin && !s->tx_error) (void)finish(*s);
            if (receive && !s->rx_fin && !s->rx_reset) stop(*s, 0);
        }
        if (--s->handles == 0) {
            s->released = true;
            // While the connection is live and the stream open, ngtcp2 still holds the raw
            // pointer, so the entry stays and on_stream_close removes it later.
            if (s->closed || !live()) streams_.erase(s->id);
        }
        // Comes last because it may close the connection, after which finish and stop could no
        // longer take effect.
        release_handle();
    }

private:
    // ---- set-up ----

    std::shared_ptr<QuicConnection> hand_out_connection() {
        auto connection = std::make_shared<QuicConnection>(shared_from_this());
        return connection;
    }

    QuicStream hand_out_stream(std::shared_ptr<StreamState> s) {
        // From now on the entry may not be erased when ngtcp2 closes the stream; release_stream
        // does it once the last handle is gone.
        s->handed_out = true;
        add_stream_handle(*s);
        return QuicStream(shared_from_this(), std::move(s));
    }

    void fill_callbacks(ngtcp2_callbacks& cb, bool server) {
        // ngtcp2 takes a null callback as not provided, so those not set below must be zero rather
        // than whatever was in memory.
        std::memset(&cb, 0, sizeof cb);
        if (server) {
            cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
        } else {
            cb.client_initial = ngtcp2_crypto_client_initial_cb;
            cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
        }
        cb.recv_crypto_data = [](ngtcp2_conn* conn, ngtcp2_encryption_level level, uint64_t offset,
                                 const uint8_t* data, size_t len, void* user) {
            // Lets accept_first tell a packet that carried handshake bytes from one that did not.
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
        cb.recv_stream_data = [](ngtcp2_conn*, uint32_t flags, int64_t, uint64_t, const uint8_t* data,
                                 size_t len, void* user, void* stream) {
            return self(user).on_stream_data(stream, flags, data, len);
        };
        // ngtcp2 reports acknowledged ranges in order and without gaps, so the end of the range is
        // the new acknowledged offset: offset 1000 with length 200 gives 1200. A FIN without data
        // gives length 0, which release_acked ignores.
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
        // Called while ngtcp2_conn_read_pkt is still running, which then returns the draining
        // error. The flag lets read_failed tell a reset from a peer's ordinary close.
        cb.recv_stateless_reset = [](ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user) {
            self(user).stateless_reset_ = true;
            return 0;
        };
    }

    // Settings, parameters and the TLS session shared by both sides' set-up.
    void prepare(const TlsConfig& config, ngtcp2_settings& settings, ngtcp2_transport_params& params) {
        // The defaults overwrite the whole structure, so they come before any field is set.
        ngtcp2_settings_default(&settings);
        settings.initial_ts = timestamp();
        ngtcp2_transport_params_default(&params);
        apply_transport(config.transport(), settings, params, pmtud_probes_);
        send_cap_ = config.transport().send_window;
        keep_alive_ = config.transport().keep_alive;
        // Looks conn_ up when called instead of storing it, because the connection does not exist
        // yet at this point.
        tls_ref_.conn_ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
            return static_cast<QuicDriver*>(ref->user_data)->conn_;
        };
        tls_ref_.conn_ref.user_data = this;
        to_sockaddr(socket_->local_addr(), local_addr_);
    }

    Result<void> finish_setup(bool server) {
        const int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(tls_.get())
                              : ngtcp2_crypto_gnutls_configure_client_session(tls_.get());
        if (rv != 0) return CoreError::io("quic crypto set-up failed");
        ngtcp2_conn_set_tls_native_handle(conn_, tls_.get());
        // A keep-alive of zero becomes UINT64_MAX, a delay that is never reached. A positive one
        // is converted to nanoseconds: 15 s becomes 15,000,000,000.
        const auto keep_alive = std::chrono::duration_cast<std::chrono::nanoseconds>(keep_alive_).count();
        ngtcp2_conn_set_keep_alive_timeout(
            conn_, keep_alive > 0 ? static_cast<ngtcp2_duration>(keep_alive) : UINT64_MAX);
        // Set last, so a failed set-up stays out of Handshaking and live() remains false.
        state_ = State::Handshaking;
        return success();
    }

    // The pointers lead into members, so the path is valid as long as the driver. It is the same
    // for each packet read, so ngtcp2 sees one unchanging path.
    ngtcp2_path path() {
        return ngtcp2_path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_addr_), sizeof(sockaddr_in)},
                           {reinterpret_cast<ngtcp2_sockaddr*>(&remote_addr_), remote_len_},
                           nullptr};
    }

    Result<void> start_client(std::shared_ptr<const ClientConfig> config, const UdpEndpoint& remote,
                              const std::string& server_name) {
        config_ = std::move(config);
        ngtcp2_settings settings;
        ngtcp2_transport_params params;
        prepare(*config_, settings, params);
        to_sockaddr(remote, remote_addr_);
        remote_len_ = static_cast<ngtcp2_socklen>(remote.size());
        // The client invents the first destination id as well as its own; the server replaces the
        // former with an id of its choice in its answer.
        const ngtcp2_cid dcid = random_cid();
        const ngtcp2_cid scid = random_cid();
        ngtcp2_callbacks cb;
        fill_callbacks(cb, false);
        const ngtcp2_path p = path();
        if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                            &params, nullptr, this);
            rv != 0) {
            // Keeps the destructor from deleting a connection that was not made.
            conn_ = nullptr;
            return CoreError::io(ngtcp2_strerror(rv));
        }
        auto session = config_->new_session(tls_ref_);
        if (!session) return std::move(session).error();
        tls_ = std::move(*session);
        if (int rv =
                gnutls_server_name_set(tls_.get(), GNUTLS_NAME_DNS, server_name.data(), server_name.size());
            rv < 0) {
            return CoreError::io(gnutls_strerror(rv));
        }
        return finish_setup(false);
    }

    // The first Initial packet on a server endpoint makes the connection.
    bool start_server(const uint8_t* data, size_t len) {
        ngtcp2_pkt_hd hd;
        // A datagram that cannot open a connection leaves everything as it was, and the next one
        // gets its chance.
        if (ngtcp2_accept(&hd, data, len) != 0) return false;
        ngtcp2_settings settings;
        ngtcp2_transport_params params;
        prepare(*server_, settings, params);
        to_sockaddr(placeholder_peer_addr(), remote_addr_);
        remote_len_ = sizeof(sockaddr_in);
        // The server has to send back the destination id of the client's first packet in its
        // transport parameters, where the client checks it. The client's source id, in turn,
        // becomes the destination of our packets.
        params.original_dcid = hd.dcid;
        params.original_dcid_present = 1;
        const ngtcp2_cid scid = random_cid();
        ngtcp2_callbacks cb;
        fill_callbacks(cb, true);
        const ngtcp2_path p = path();
        if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &p, hd.version, &cb, &settings, &params, nullptr,
                                   this) != 0) {
            conn_ = nullptr;
            return false;
        }
        auto session = server_->new_session(tls_ref_);
        if (session) tls_ = std::move(*session);
        if (!session || !finish_setup(true)) {
            drop_unaccepted();
            return false;
        }
        return true;
    }

    // Forgets a server connection that its first packet did not really start.
    void drop_unaccepted() {
        // The connection goes before the TLS session it refers to. Clearing hello_seen_ makes the
        // next first packet be judged on its own content.
        if (conn_) ngtcp2_conn_del(conn_);
        conn_ = nullptr;
        tls_.reset();
        state_ = State::Idle;
        hello_seen_ = false;
    }

    // ---- the turn: read, expire, write, re-arm ----

    void schedule() {
        // However many requests come before the turn runs, one is posted. The posted task holds a
        // weak reference, so it does not keep a driver without handles alive.
        if (scheduled_) return;
        scheduled_ = true;
        asio::post(ex_, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->run();
        });
    }

    void run() {
        // Cleared first, so that a request made during this turn posts another one instead of
        // being lost.
        scheduled_ = false;
        const size_t received = read_datagrams();
        if (live()) handle_expiry();
        // If a turn reads 3 datagrams, it sets write_deferred_ and leaves writing to the next.
        // That one writes even if it reads more, so a steady stream of datagrams cannot put
        // writing off for good.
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
    }

    // Feeds waiting datagrams to ngtcp2; how many there were.
    size_t read_datagrams() {
        size_t received = 0;
        std::array<std::span<uint8_t>, kRecvBatch> buffers;
        for (size_t i = 0; i < kRecvBatch; ++i) buffers[i] = std::span<uint8_t>(recv_buf_[i]);
        std::array<IceSocket::RecvMeta, kRecvBatch> meta;
        // A turn takes at most 16 polls of 16 datagrams, 256 in all, so that a busy link leaves
        // the executor free for others. An ending found in the middle of a batch changes state_,
        // and on_datagram treats the rest accordingly.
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

    void on_datagram(const uint8_t* data, size_t len) {
        switch (state_) {
            case State::Idle:
                if (server_ && !endpoint_closed_ && !conn_ && start_server(data, len))
                    accept_first(data, len);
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

    // What ngtcp2_conn_read_pkt's failure means for the connection.
    void read_failed(int rv) {
        switch (rv) {
            // The peer has closed. Draining means that nothing is sent any more, not even a close
            // packet of our own.
            case NGTCP2_ERR_DRAINING:
                if (stateless_reset_) {
                    end_silently(CloseReason{CloseReason::Origin::Reset, false, 0, {}}, State::Draining);
                } else {
                    // The reason is a pointer and a length without a terminating zero, so the
                    // string is built from both.
                    const ngtcp2_ccerr* e = ngtcp2_conn_get_ccerr(conn_);
                    end_silently(
                        CloseReason{CloseReason::Origin::Peer, e->type == NGTCP2_CCERR_TYPE_APPLICATION,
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
            // Any other error is ours to report: fail_lib turns it into a transport code and sends
            // a CONNECTION_CLOSE.
            default: fail_lib(rv); return;
        }
    }

    // A server connection counts once its first packet gave TLS a ClientHello: anything else
    // (a stray datagram shaped like an Initial) leaves the endpoint waiting for the real one.
    void accept_first(const uint8_t* data, size_t len) {
        const ngtcp2_path p = path();
        ngtcp2_pkt_info pi{};
        const int rv = ngtcp2_conn_read_pkt(conn_, &p, &pi, data, len, timestamp());
        // Tested before the result of the read: without handshake bytes the connection is dropped
        // whether or not ngtcp2 accepted the packet. With them it counts, and an error is then
        // reported as the end of a real connection.
        if (!hello_seen_) {
            drop_unaccepted();
            return;
        }
        events_.notify();
        if (rv != 0) read_failed(rv);
    }

    void handle_expiry() {
        const ngtcp2_tstamp now = timestamp();
        if (ngtcp2_conn_get_expiry(conn_) > now) return;
        const int rv = ngtcp2_conn_handle_expiry(conn_, now);
        if (rv == 0) return;
        // Both mean that the peer has been silent for too long, so no close packet is sent and no
        // closing period is kept.
        if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
            end_silently(CloseReason{CloseReason::Origin::TimedOut, false, 0, {}}, State::Closed);
            return;
        }
        fail_lib(rv);
    }

    void write_packets() {
        // ngtcp2 already counts this packet as sent, so it must go out before new ones are
        // written. If the socket is still full, nothing new is produced either.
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
        // A quantum of 14520 bytes with packets of 1452 allows 10 packets. A quantum smaller than
        // one packet still allows 1, so that a turn can make progress.
        const size_t burst =
            std::clamp<size_t>(ngtcp2_conn_get_send_quantum(conn_) / max_payload, 1, kMaxBurst);
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        std::array<ngtcp2_vec, kMaxVecs> vecs;
        size_t packets = 0;
        // One pass offers one stream's data, not one packet: several passes may fill the same
        // packet, and packets counts those sent. The continue statements inside the switches go on
        // with this loop.
        while (packets < burst) {
            StreamState* s = next_sendable();
            size_t nvecs = 0;
            uint64_t vec_bytes = 0;
            uint32_t flags = 0;
            // With no stream ready, -1 asks ngtcp2 for a packet without stream data, such as
            // acknowledgements, or to complete a packet begun in earlier passes.
            int64_t stream_id = -1;
            if (s) {
                stream_id = s->id;
                // Tells ngtcp2 that more may follow, so a packet with room left is kept open and
                // reported as NGTCP2_ERR_WRITE_MORE instead of being finished half empty.
                flags |= NGTCP2_WRITE_STREAM_FLAG_MORE;
                nvecs = gather(*s, vecs, vec_bytes);
                // The FIN may be offered only with the last bytes, because gather stops after
                // kMaxVecs chunks. With 1000 sent, 500 gathered and 1500 written it is set; with
                // 1600 written it is not.
                if (s->tx_fin && s->tx_sent + vec_bytes == s->tx_written)
                    flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            }
            ngtcp2_ssize datalen = -1;
            const ngtcp2_ssize n =
                ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, packet_buf_.data(), max_payload, &datalen,
                                          flags, stream_id, vecs.data(), nvecs, now);
            if (n < 0) {
                switch (n) {
                    // The stream's own credit is used up. The flag makes next_sendable take it out
                    // of the queue until on_stream_credit puts it back, so that this loop does not
                    // offer it again.
                    case NGTCP2_ERR_STREAM_DATA_BLOCKED: s->flow_blocked = true; continue;
                    case NGTCP2_ERR_STREAM_SHUT_WR:
                    case NGTCP2_ERR_STREAM_NOT_FOUND: write_stopped(*s); continue;
                    // Not a failure: the data went into the packet, which is still open in
                    // packet_buf_. The next pass must continue with the same buffer.
                    case NGTCP2_ERR_WRITE_MORE:
                        sent_stream_data(*s, static_cast<uint64_t>(datalen), vec_bytes, flags);
                        continue;
                    default: fail_lib(static_cast<int>(n)); return;
                }
            }
            // datalen stays -1 when the packet was finished without data from this stream, for
            // instance because it had no room left.
            if (s && datalen >= 0) sent_stream_data(*s, static_cast<uint64_t>(datalen), vec_bytes, flags);
            // Nothing to send now, or congestion control or pacing does not allow it; ngtcp2's
            // expiry or an arriving acknowledgement brings the next turn.
            if (n == 0) break;
            const auto sent = socket_->try_send(
                {std::span<const uint8_t>(packet_buf_.data(), static_cast<size_t>(n)), std::nullopt, {}});
            if (sent == std::errc::operation_would_block) {
                // Copied out because packet_buf_ is overwritten by the next packet.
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
        // Tells ngtcp2's pacer when this burst left, from which it works out when the next may go.
        // That time shows up in the expiry that arm_timer reads afterwards.
        ngtcp2_conn_update_pkt_tx_time(conn_, now);
    }

    // Keeps the timer at or before ngtcp2's expiry. A later expiry leaves an earlier wake-up
    // in place (the turn it causes finds nothing due and re-arms): moving the timer on every
    // turn would cost a timerfd update per packet. An expiry already due (the pacer's, right
    // after a burst) gets a plain turn instead, a few times in a row at most, so that a
    // deadline ngtcp2 keeps in the past cannot spin.
    void arm_timer() {
        if (!conn_ || !live()) return;
        const ngtcp2_tstamp deadline = ngtcp2_conn_get_expiry(conn_);
        // With an expiry that stays in the past, four turns in a row raise due_turns_ from 1 to 4
        // and post another; the fifth sets it back to 0 and goes on to the timer.
        if (deadline <= timestamp() && due_turns_ < kMaxDueTurns) {
            ++due_turns_;
            schedule();
            return;
        }
        due_turns_ = 0;
        // Without a timer of its own ngtcp2 reports UINT64_MAX, which is not below any armed_
        // value, so it ends here and is never converted to a time point.
        if (deadline >= armed_) return;
        armed_ = deadline;
        timer_->arm(from_tstamp(deadline), [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                // Reset before the turn, or arm_timer would take the wait that has just fired for
                // one still pending and not arm again.
                self->armed_ = UINT64_MAX;
                self->run();
            }
        });
    }

    // Only asks for a turn instead of running one, so the socket can call it at any point, also
    // from within read_datagrams.
    Waker waker() {
        return [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->schedule();
        };
    }

    // Runs another turn once the socket has room.
    void wait_writable() {
        // No error means there is room already, so the turn is requested here. A broken pipe ends
        // the link. With any other result the waker brings the turn.
        const auto ready = poller_->poll_writable(waker());
        if (ready == std::errc::broken_pipe) {
            link_lost(ready.message());
        } else if (!ready) {
            schedule();
        }
    }

    void send_raw(const std::vector<uint8_t>& packet) {
        // A lost close packet is not an error: if the peer keeps sending, on_datagram answers with
        // it again.
        if (!packet.empty()) (void)socket_->try_send({packet, std::nullopt, {}});
    }

    // ---- stream data ----

    static StreamState* stream_of(void* stream) { return static_cast<StreamState*>(stream); }

    void queue_for_sending(StreamState& s) {
        // in_send_queue keeps an id from standing in the queue twice. The queue holds ids rather
        // than pointers because a stream may be erased while it waits.
        if (s.in_send_queue || !s.has_unsent()) return;
        s.in_send_queue = true;
        send_queue_.push_back(s.id);
    }

    // The stream returned stays at the front, so repeated calls keep giving the same one until it
    // has nothing to send, is blocked or is moved back by sent_stream_data. Entries that cannot
    // send are removed on the way.
    StreamState* next_sendable() {
        while (!send_queue_.empty()) {
            auto it = streams_.find(send_queue_.front());
            if (it != streams_.end()) {
                StreamState& s = *it->second;
                if (s.has_unsent() && !s.flow_blocked) return &s;
                s.in_send_queue = false;
            }
            send_queue_.pop_front();
        }
        return nullptr;
    }

    size_t gather(StreamState& s, std::array<ngtcp2_vec, kMaxVecs>& vecs, uint64_t& bytes) {
        // Moves past chunks sent in full, so that a long unacknowledged backlog is not searched
        // from the start each time. The last chunk is kept, since append may still add to it.
        while (s.tx_unsent_chunk + 1 < s.tx.size() && s.tx[s.tx_unsent_chunk].end() <= s.tx_sent)
            ++s.tx_unsent_chunk;
        size_t n = 0;
        bytes = 0;
        for (size_t i = s.tx_unsent_chunk; i < s.tx.size() && n < kMaxVecs; ++i) {
            const SendChunk& c = s.tx[i];
            // With chunks covering 0 to 65536 and 65536 to 65636, and 65000 bytes sent, this gives
            // vectors of 536 and 100 bytes, 636 in all. For a lone FIN it gives none.
            const uint64_t from = std::max(c.offset, s.tx_sent);
            if (from >= c.end()) continue;
            vecs[n].base = c.data.get() + (from - c.offset);
            vecs[n].len = static_cast<size_t>(c.end() - from);
            bytes += vecs[n].len;
            ++n;
        }
        return n;
    }

    void sent_stream_data(StreamState& s, uint64_t datalen, uint64_t vec_bytes, uint32_t flags) {
        s.tx_sent += datalen;
        // ngtcp2 may take less than was offered and then leaves the FIN out: of 636 bytes with 536
        // taken, the FIN is still to come.
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && datalen == vec_bytes) s.tx_fin_sent = true;
        // Round robin: a stream with more to send goes behind the others.
        if (!send_queue_.empty() && send_queue_.front() == s.id && s.has_unsent() && send_queue_.size() > 1) {
            send_queue_.pop_front();
            send_queue_.push_back(s.id);
        }
    }

    void append(StreamState& s, std::span<const uint8_t> data) {
        while (!data.empty()) {
            // Chunks are filled but not enlarged, since growing one would move bytes that ngtcp2
            // may still point to. If 65000 of 65536 bytes are used and 1000 arrive, 536 complete
            // the chunk and 464 start a new one.
            if (s.tx.empty() || s.tx.back().size == s.tx.back().capacity) {
                SendChunk c;
                c.capacity = kChunkSize;
                c.data = std::make_unique<uint8_t[]>(kChunkSize);
                c.offset = s.tx_written;
                s.tx.push_back(std::move(c));
            }
            SendChunk& back = s.tx.back();
            const size_t n = std::min(data.size(), back.capacity - back.size);
            std::memcpy(back.data.get() + back.size, data.data(), n);
            back.size += n;
            s.tx_written += n;
            buffered_ += n;
            data = data.subspan(n);
        }
    }

    // Frees acknowledged data up to stream offset `acked`.
    void release_acked(StreamState& s, uint64_t acked) {
        // Also catches acknowledgements after drop_send_data, which has already set tx_acked to
        // the end, so buffered_ is not reduced twice.
        if (acked <= s.tx_acked) return;
        const bool was_full = buffered_ >= send_cap_;
        buffered_ -= acked - s.tx_acked;
        s.tx_acked = acked;
        // A chunk that is not full stays even if its bytes are all acknowledged, because append
        // goes on filling it. The index of the first unsent chunk shifts down with each removal to
        // keep naming the same chunk.
        while (!s.tx.empty() && s.tx.front().end() <= acked && s.tx.front().size == s.tx.front().capacity) {
            s.tx.pop_front();
            if (s.tx_unsent_chunk > 0) --s.tx_unsent_chunk;
        }
        // Writers wait only when the cap is reached, so a wake-up is needed only on leaving that
        // state.
        if (was_full) send_room_.notify();
    }

    void drop_send_data(StreamState& s) {
        if (s.tx_written > s.tx_acked) {
            const bool was_full = buffered_ >= send_cap_;
            buffered_ -= s.tx_written - s.tx_acked;
            if (was_full) send_room_.notify();
        }
        // Making the three offsets equal lets this be called again, as happens when a stopped
        // stream is later closed, without reducing buffered_ a second time.
        s.tx_acked = s.tx_sent = s.tx_written;
        s.tx.clear();
        s.tx_unsent_chunk = 0;
    }

    void write_stopped(StreamState& s) {
        // With everything including the FIN already sent, the peer's stop loses us nothing and is
        // no error. In either case has_unsent becomes false, so write_packets does not meet this
        // stream again in its loop.
        if (!s.tx_error && !(s.tx_fin && s.tx_fin_sent)) s.tx_error = "stream stopped by peer";
        drop_send_data(s);
        // Sent even if the cap was not reached before, so that a writer of this stream waiting for
        // room sees the error.
        send_room_.notify();
    }

    // The reader took `n` bytes: give the peer that much credit back.
    void consumed(StreamState& s, size_t n) {
        if (n == 0 || !live()) return;
        // QUIC limits data per stream and for the whole connection, and each received byte used up
        // both, so both get it back. The turn then lets ngtcp2 announce the new limits.
        ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
        ngtcp2_conn_extend_max_offset(conn_, n);
        schedule();
    }

    // Unread data goes; its connection credit comes back (the stream's own no longer matters).
    void discard_received(StreamState& s) {
        // Without this each discarded byte would narrow the connection's window for good, and the
        // other streams would stall in the end.
        if (s.rx_buffered > 0 && live()) ngtcp2_conn_extend_max_offset(conn_, s.rx_buffered);
        s.rx.clear();
        s.rx_pos = 0;
        s.rx_buffered = 0;
    }

    // ---- ngtcp2 callbacks ----

    static QuicDriver& self(void* user) { return *static_cast<QuicDriver*>(user); }

    int on_handshake_completed() {
        PELMORA_LOG_DEBUG("quic", server_ ? "server" : "client", ": TLS handshake complete");
        // For the server, completion means that the client's last handshake message has been
        // checked, so it may count as connected here; the client waits for the confirmation.
        if (server_) {
            state_ = State::Established;
            events_.notify();
        }
        return 0;
    }

    int on_handshake_confirmed() {
        // A client counts as connected only now: the server may refuse our certificate after our
        // side of the TLS handshake has finished.
        if (!server_ && state_ == State::Handshaking) {
            PELMORA_LOG_DEBUG("quic", "client: handshake confirmed");
            state_ = State::Established;
            events_.notify();
        }
        return 0;
    }

    int on_stream_open(int64_t id) {
        // A one-way stream gets no state, so its user pointer stays null and the callbacks below
        // ignore its data.
        if (!ngtcp2_is_bidi_stream(id)) return 0;
        auto s = std::make_shared<StreamState>(id, ex_);
        // Set before any data of the stream is delivered. The raw pointer stays valid because the
        // next line puts the owning pointer into streams_.
        ngtcp2_conn_set_stream_user_data(conn_, id, s.get());
        streams_.emplace(id, std::move(s));
        incoming_.push_back(id);
        events_.notify();
        return 0;
    }

    int on_stream_data(void* stream, uint32_t flags, const uint8_t* data, size_t len) {
        StreamState* s = stream_of(stream);
        if (!s) return 0;
        if (s->rx_stopped || s->rx_reset) return 0;
        if (len > 0) {
            // A new buffer is begun when the data does not fit in what is left of the last one, so
            // inserting does not reallocate. Small pieces share one buffer of 64 KiB instead of
            // each taking its own.
            if (s->rx.empty() || s->rx.back().capacity() - s->rx.back().size() < len) {
                s->rx.emplace_back();
                s->rx.back().reserve(std::max(len, kChunkSize));
            }
            s->rx.back().insert(s->rx.back().end(), data, data + len);
            s->rx_buffered += len;
        }
        // The FIN may come with the last bytes or alone with length 0. The reader sees it only
        // after it has taken everything buffered.
        if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
        s->readable.notify();
        return 0;
    }

    int on_acked(void* stream, uint64_t acked) {
        if (StreamState* s = stream_of(stream)) release_acked(*s, acked);
        return 0;
    }

    int on_stream_close(int64_t id, uint64_t code, void* stream) {
        StreamState* s = stream_of(stream);
        if (!ngtcp2_conn_is_local_stream(conn_, id) && ngtcp2_is_bidi_stream(id)) {
            // Room for one more stream from the peer; without this the peer stops after 100.
            ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
        }
        if (!s) return 0;
        s->closed = true;
        // Sending ended well only if the FIN went out and every byte was acknowledged; otherwise
        // later writes fail with the peer's code.
        if (!(s->tx_fin && s->tx_fin_sent && s->tx_acked == s->tx_written) && !s->tx_error) {
            s->tx_error = "stream stopped by peer with code " + std::to_string(code);
        }
        drop_send_data(*s);
        // After a FIN this leaves the receiving side alone, so bytes still in rx can be read
        // although the stream is closed.
        if (!s->rx_fin && !s->rx_reset && !s->rx_stopped) s->rx_reset = code;
        s->readable.notify();
        send_room_.notify();
        // Nobody holds a handle, so the entry goes now and its id leaves incoming_ with it. s may
        // be gone after the erase and must not be used below. Otherwise release_stream erases it.
        if (!s->handed_out || s->released) {
            incoming_.erase(std::remove(incoming_.begin(), incoming_.end(), id), incoming_.end());
            streams_.erase(id);
        }
        return 0;
    }

    int on_stream_reset(void* stream, uint64_t code) {
        StreamState* s = stream_of(stream);
        if (!s) return 0;
        // If we stopped reading first, the reset is just the peer's answer to that and read keeps
        // reporting the stop.
        if (!s->rx_stopped) {
            discard_received(*s);
            s->rx_reset = code;
        }
        s->readable.notify();
        return 0;
    }

    int on_stream_credit(void* stream) {
        if (StreamState* s = stream_of(stream)) {
            s->flow_blocked = false;
            // next_sendable took the stream out of the queue when it was blocked, so it has to be
            // put back. If it has nothing unsent, this does nothing.
            queue_for_sending(*s);
        }
        return 0;
    }

    // ---- endings ----

    [[nodiscard]] bool live() const { return state_ == State::Handshaking || state_ == State::Established; }

    std::optional<CoreError> connection_error() const {
        // The handshake counts as live, so during it stream calls get past this test and are
        // bounded by ngtcp2's stream limits.
        if (live()) return std::nullopt;
        if (state_ == State::Idle) return CoreError::io("not connected");
        return CoreError::io("connection " + shared_->get_reason().value_or(CloseReason{}).describe());
    }

    void fail_lib(int lib_error) {
        ngtcp2_ccerr ccerr;
        ngtcp2_ccerr_default(&ccerr);
        ngtcp2_ccerr_set_liberr(&ccerr, lib_error, nullptr, 0);
        fail(ccerr);
    }

    void fail(const ngtcp2_ccerr& ccerr) {
        start_closing(ccerr,
                      CloseReason{CloseReason::Origin::Local, ccerr.type == NGTCP2_CCERR_TYPE_APPLICATION,
                                  ccerr.error_code,
                                  std::string(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen)});
    }

    // Sends CONNECTION_CLOSE and enters the closing period.
    void start_closing(const ngtcp2_ccerr& ccerr, const CloseReason& reason) {
        // The first ending wins: an error met while already closing changes neither the reason nor
        // the close packet.
        if (!live()) return;
        PELMORA_LOG_INFO("quic", server_ ? "server" : "client", ": connection ", reason.describe());
        shared_->set_reason(reason);
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, packet_buf_.data(),
                                                                  packet_buf_.size(), &ccerr, timestamp());
        // If ngtcp2 writes nothing, close_packet_ stays empty and send_raw skips it, but the
        // closing period is kept all the same.
        if (n > 0) {
            close_packet_.assign(packet_buf_.data(), packet_buf_.data() + n);
            send_raw(close_packet_);
        }
        enter_ending(State::Closing);
    }

    // Ends without sending anything: the peer closed, a time-out, a reset, a lost link.
    void end_silently(const CloseReason& reason, State next) {
        if (!live()) return;
        PELMORA_LOG_INFO("quic", server_ ? "server" : "client", ": connection ", reason.describe());
        shared_->set_reason(reason);
        enter_ending(next);
    }

    void link_lost(const std::string& what) {
        // During the closing or draining period a lost link is ignored, as the linger timer ends
        // that anyway. In Idle it means that no connection can come, which wakes a waiting accept.
        if (live()) {
            end_silently(CloseReason{CloseReason::Origin::LinkLost, false, 0, what}, State::Closed);
        } else if (state_ == State::Idle) {
            endpoint_closed_ = true;
            events_.notify();
        }
    }

    void enter_ending(State next) {
        // Changed before the notifications, so that each coroutine woken finds the connection no
        // longer live and returns its error. Packets and queued streams are given up, because
        // nothing but the close packet is sent from here on.
        state_ = next;
        pending_packet_.clear();
        send_queue_.clear();
        for (auto& [id, s] : streams_) {
            s->in_send_queue = false;
            s->readable.notify();
        }
        events_.notify();
        send_room_.notify();
        if (next == State::Closed) {
            finish_ending();
            return;
        }
        // Closing and draining last three PTOs; the timer holds the driver until then.
        const auto period = std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_));
        linger_ = clock_->timer(ex_);
        linger_->arm(clock_->now() + period, [self = shared_from_this()] { self->finish_ending(); });
    }

    void finish_ending() {
        state_ = State::Closed;
        close_packet_.clear();
        for (auto& [id, s] : streams_) {
            drop_send_data(*s);
            s->readable.notify();
        }
        // Streams with a handle stay, since their owner may still read what is buffered;
        // release_stream erases them later. conn_ also stays until the destructor.
        std::erase_if(streams_,
                      [](const auto& entry) { return !entry.second->handed_out || entry.second->released; });
        incoming_.clear();
        endpoint_closed_ = true;
        events_.notify();
    }

    asio::any_io_executor ex_;
    std::shared_ptr<IceSocket> socket_;
    std::unique_ptr<IcePoller> poller_;
    std::shared_ptr<const ServerConfig> server_;  // set on a server endpoint
    std::shared_ptr<const ClientConfig> config_;  // set once a client connects
    std::shared_ptr<QuicClock> clock_;
    std::unique_ptr<QuicClock::Timer> timer_;   // ngtcp2's expiry
    std::unique_ptr<QuicClock::Timer> linger_;  // the closing or draining period
    AsyncNotify events_;                        // state changes, new streams, stream credit
    AsyncNotify send_room_;                     // the send cap has room, or a writer must give up
    std::shared_ptr<ConnShared> shared_;

    State state_ = State::Idle;
    ngtcp2_conn* conn_ = nullptr;
    TlsSessionRef tls_ref_;
    GnutlsSession tls_;
    std::vector<uint16_t> pmtud_probes_;
    ngtcp2_sockaddr_union local_addr_{};
    ngtcp2_sockaddr_union remote_addr_{};
    ngtcp2_socklen remote_len_ = 0;
    std::chrono::milliseconds keep_alive_{0};

    bool scheduled_ = false;
    bool write_deferred_ = false;  // this turn read and left writing to the next one
    // Expiry the timer is set to, or UINT64_MAX when no wait is pending.
    ngtcp2_tstamp armed_ = UINT64_MAX;
    int due_turns_ = 0;
    bool stateless_reset_ = false;
    bool hello_seen_ = false;  // TLS received handshake bytes from the peer
    bool accepted_ = false;
    bool endpoint_released_ = false;
    bool endpoint_closed_ = false;  // no connection will come any more
    // At zero the connection closes. A split stream counts twice.
    size_t handles_ = 0;            // QuicConnection objects and stream handles

    std::unordered_map<int64_t, std::shared_ptr<StreamState>> streams_;
    std::deque<int64_t> incoming_;    // peer streams not yet accepted
    std::deque<int64_t> send_queue_;  // streams with data or a FIN to send
    uint64_t buffered_ = 0;           // written and not yet acknowledged, all streams
    // The send window of the transport configuration, set by prepare before the first write is
    // possible.
    uint64_t send_cap_ = 0;

    // Scratch space for the packet being written, used by write_packets and start_closing;
    // anything to be kept is copied out.
    std::array<uint8_t, kPacketBuffer> packet_buf_{};
    std::array<std::array<uint8_t, IceSocket::kReceiveBufferSize>, kRecvBatch> recv_buf_{};
    std::vector<uint8_t> pending_packet_;  // written by ngtcp2, refused by the full socket
    std::vector<uint8_t> close_packet_;
    uint64_t packets_while_closing_ = 0;
    uint64_t next_close_echo_ = 1;
};

}  // namespace detail

// ---- handles ----

namespace {

// Runs `fn` on the driver's executor; from a foreign thread it is posted there.
template <typename Fn>
void on_core(const std::shared_ptr<detail::QuicDriver>& driver, Fn&& fn) {
    // Already on the executor, fn may run before this returns, otherwise it is posted, so callers
    // capture copies of what it needs.
    asio::dispatch(driver->executor(), std::forward<Fn>(fn));
}

}  // namespace

QuicStream::QuicStream(std::shared_ptr<detail::QuicDriver> driver, std::shared_ptr<detail::StreamState> state,
                       Direction owns)
    : driver_(std::move(driver)), state_(std::move(state)), owns_(owns) {}

QuicStream& QuicStream::operator=(QuicStream&& other) noexcept {
    if (this != &other) {
        // Without this the old stream would stay counted in the driver and its sending side would
        // get no FIN.
        release();
        driver_ = std::move(other.driver_);
        state_ = std::move(other.state_);
        owns_ = other.owns_;
    }
    return *this;
}

QuicStream::~QuicStream() { release(); }

void QuicStream::release() {
    // A null driver_ marks a handle that was moved from, split or released already, so the release
    // happens once.
    if (!driver_) return;
    auto driver = std::move(driver_);
    auto state = std::move(state_);
    const bool send = owns_ & kSend;
    const bool receive = owns_ & kReceive;
    on_core(driver, [driver, state, send, receive] { driver->release_stream(state, send, receive); });
}

int64_t QuicStream::id() const { return state_->id; }

asio::awaitable<Result<std::size_t>> QuicStream::read_some(std::span<uint8_t> buffer) {
    return driver_->read(*state_, buffer);
}

asio::awaitable<Result<void>> QuicStream::write_all(std::span<const uint8_t> data) {
    return driver_->write(*state_, data);
}

asio::awaitable<Result<void>> QuicStream::finish() { co_return driver_->finish(*state_); }

void QuicStream::stop(uint64_t code) { driver_->stop(*state_, code); }

ByteStream QuicStream::split(QuicStream stream) {
    auto driver = std::move(stream.driver_);
    auto state = std::move(stream.state_);
    // Counted before the two handles exist, on the calling thread. The passed stream's own count
    // goes to one of them and this one to the other.
    driver->add_stream_handle(*state);
    auto reader = std::unique_ptr<QuicStream>(new QuicStream(driver, state, kReceive));
    auto writer = std::unique_ptr<QuicStream>(new QuicStream(std::move(driver), std::move(state), kSend));
    return ByteStream{std::move(reader), std::move(writer)};
}

QuicConnection::QuicConnection(std::shared_ptr<detail::QuicDriver> driver) : driver_(std::move(driver)) {
    // Each QuicConnection object adds one here and gives it back in the destructor, so the two
    // must stay paired.
    driver_->add_handle();
}

QuicConnection::~QuicConnection() {
    auto driver = std::move(driver_);
    on_core(driver, [driver] { driver->release_handle(); });
}

asio::awaitable<Result<void>> QuicConnection::handshake() { return driver_->handshake(); }
asio::awaitable<Result<QuicStream>> QuicConnection::open_bi() { return driver_->open_bi(); }
asio::awaitable<Result<QuicStream>> QuicConnection::accept_bi() { return driver_->accept_bi(); }
asio::awaitable<CloseReason> QuicConnection::closed() { return driver_->closed(); }

void QuicConnection::close(uint64_t code, std::string_view reason) {
    // Recorded at once so that is_closed() holds on any thread right after; the driver sends
    // CONNECTION_CLOSE on its next turn unless the connection has already ended.
    driver_->shared()->set_reason(CloseReason{CloseReason::Origin::Local, true, code, std::string(reason)});
    on_core(driver_,
            [driver = driver_, code, text = std::string(reason)] { driver->close_connection(code, text); });
}

std::optional<CloseReason> QuicConnection::close_reason() const { return driver_->shared()->get_reason(); }

// Becomes true as soon as a reason is recorded, which can be before the driver has sent anything.
bool QuicConnection::is_closed() const { return close_reason().has_value(); }

ConnectionStats QuicConnection::stats() const {
    const auto& shared = *driver_->shared();
    return ConnectionStats{shared.counters->bytes_sent.load(std::memory_order_relaxed),
                           shared.counters->bytes_received.load(std::memory_order_relaxed),
                           std::chrono::nanoseconds(shared.rtt_ns.load(std::memory_order_relaxed))};
}

std::shared_ptr<QuicClock> steady_quic_clock() {
    // Made on first use and then shared by all endpoints without a clock of their own.
    // Initialisation of a local static is thread-safe in C++.
    static const std::shared_ptr<QuicClock> clock = std::make_shared<detail::SteadyClock>();
    return clock;
}

Result<std::shared_ptr<QuicEndpoint>> QuicEndpoint::create(const asio::any_io_executor& executor,
                                                           std::shared_ptr<DatagramConn> conn,
                                                           std::shared_ptr<const ServerConfig> server,
                                                           QuicOptions options) {
    if (!conn) return CoreError::io("no datagram connection");
    auto socket = IceSocket::create(executor, std::move(conn), kSocketDepth);
    auto driver = std::make_shared<detail::QuicDriver>(executor, std::move(socket), std::move(server),
                                                       std::move(options.clock));
    // The driver must already be owned by a shared_ptr here, because its first turn is posted
    // through a weak reference.
    on_core(driver, [driver] { driver->start(); });
    return std::shared_ptr<QuicEndpoint>(new QuicEndpoint(std::move(driver)));
}

QuicEndpoint::QuicEndpoint(std::shared_ptr<detail::QuicDriver> driver) : driver_(std::move(driver)) {}

QuicEndpoint::~QuicEndpoint() {
    auto driver = std::move(driver_);
    // The captured pointer keeps the driver alive until release_endpoint has run. If the close
    // starts a closing period, the linger timer takes over from there.
    on_core(driver, [driver] { driver->release_endpoint(); });
}

asio::awaitable<Result<std::shared_ptr<QuicConnection>>> QuicEndpoint::connect(
    std::shared_ptr<const ClientConfig> config, UdpEndpoint remote, std::string server_name) {
    return driver_->connect(std::move(config), remote, std::move(server_name));
}

asio::awaitable<Result<std::shared_ptr<QuicConnection>>> QuicEndpoint::accept() { return driver_->accept(); }

std::optional<CloseReason> QuicEndpoint::last_close() const { return driver_->shared()->get_reason(); }

}  // namespace pelmora
