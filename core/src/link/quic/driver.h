#pragma once
// The driver behind a QUIC endpoint and its one connection: everything ngtcp2 needs, driven on
// the endpoint's executor. Its work is spread over four files by job: driver.cpp holds the
// state machine (set-up, the endpoint's and the connection's operations, the endings),
// driver_turn.cpp the turn that reads datagrams, handles ngtcp2's expiry, writes packets and
// re-arms the timer, driver_streams.cpp the streams' reads and writes over their buffers, and
// driver_callbacks.cpp the table of ngtcp2 callbacks and their handlers. Internal to
// the quic folder: the handles (quic.h) are the only way in.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "link/datagram_socket.h"
#include "link/quic/quic.h"
#include "link/quic/stream_buffers.h"
#include "link/quic/tls.h"
#include "runtime/async_notify.h"

namespace pelmora::detail {

namespace asio = boost::asio;

constexpr size_t kCidLen = 16;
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

inline ngtcp2_tstamp to_tstamp(TimeSource::time_point t) {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

inline TimeSource::time_point from_tstamp(ngtcp2_tstamp t) {
    return TimeSource::time_point(
        std::chrono::duration_cast<TimeSource::time_point::duration>(std::chrono::nanoseconds(t)));
}

// Fresh random bytes from GnuTLS; a failing generator ends the process.
void random_bytes(uint8_t* out, size_t len);

struct StreamState {
    StreamState(int64_t id, const asio::any_io_executor& ex) : id(id), readable(ex) {}

    int64_t id;

    // Receiving direction.
    ReceiveQueue rx;                   // what ngtcp2 delivered in order and the reader has not taken
    bool rx_fin = false;               // the peer finished; everything before is in rx
    bool rx_stopped = false;           // we stopped reading
    std::optional<uint64_t> rx_reset;  // the peer reset its direction with this code
    AsyncNotify readable;              // data, end, reset, close

    // Sending direction.
    SendBuffer tx;                        // written bytes, kept until acknowledged
    bool tx_fin = false;                  // finish() called
    bool tx_fin_sent = false;             // the FIN went into a packet
    std::optional<std::string> tx_error;  // why writing fails from now on
    bool in_send_queue = false;
    bool flow_blocked = false;  // waiting for the peer's MAX_STREAM_DATA

    bool closed = false;      // ngtcp2 is done with the stream
    bool handed_out = false;  // a QuicStream handle exists or existed
    bool released = false;    // every handle is gone
    int handles = 0;          // QuicStream handles (two once split)

    [[nodiscard]] bool has_unsent() const {
        return !closed && !tx_error && (tx.has_unsent() || (tx_fin && !tx_fin_sent));
    }
};

// State that QuicConnection's synchronous accessors read from any thread.
struct ConnShared {
    std::shared_ptr<SocketCounters> counters;
    std::atomic<int64_t> rtt_ns{0};
    mutable std::mutex mutex;
    std::optional<CloseReason> reason;  // guarded by mutex; set once

    // Records the first reason; later ones are ignored.
    void set_reason(const CloseReason& r) {
        std::lock_guard lock(mutex);
        if (!reason) reason = r;
    }
    std::optional<CloseReason> get_reason() const {
        std::lock_guard lock(mutex);
        return reason;
    }
};

// Handles keep the driver alive; timers and socket wake-ups hold weak references, except the
// closing-period timer, which keeps it alive until the period is over.
class QuicDriver : public std::enable_shared_from_this<QuicDriver> {
public:
    enum class State { Idle, Handshaking, Established, Closing, Draining, Closed };

    QuicDriver(const asio::any_io_executor& ex, std::shared_ptr<IceSocket> socket,
               std::shared_ptr<const ServerConfig> server, std::shared_ptr<TimeSource> clock);

    ~QuicDriver();

    QuicDriver(const QuicDriver&) = delete;
    QuicDriver& operator=(const QuicDriver&) = delete;

    void start() { schedule(); }

    // ngtcp2's time: the endpoint's clock in nanoseconds.
    [[nodiscard]] ngtcp2_tstamp timestamp() const { return to_tstamp(clock_->now()); }

    [[nodiscard]] const asio::any_io_executor& executor() const { return ex_; }
    [[nodiscard]] const std::shared_ptr<ConnShared>& shared() const { return shared_; }

    // ---- endpoint ----

    asio::awaitable<Result<std::shared_ptr<QuicConnection>>> connect(
        std::shared_ptr<const ClientConfig> config, UdpEndpoint remote, std::string server_name);

    asio::awaitable<Result<std::shared_ptr<QuicConnection>>> accept();

    void release_endpoint();

    // ---- connection ----

    asio::awaitable<Result<void>> handshake();

    asio::awaitable<Result<QuicStream>> open_bi();

    asio::awaitable<Result<QuicStream>> accept_bi();

    // Closes with an application error; nothing once the connection is closing or closed.
    void close_connection(uint64_t code, const std::string& reason);

    asio::awaitable<CloseReason> closed();

    void add_handle() { ++handles_; }

    void release_handle();

    // ---- streams ----

    asio::awaitable<Result<size_t>> read(StreamState& s, std::span<uint8_t> buffer);

    asio::awaitable<Result<void>> write(StreamState& s, std::span<const uint8_t> data);

    Result<void> finish(StreamState& s);

    void stop(StreamState& s, uint64_t code);

    // One more handle of an existing stream (split in two).
    void add_stream_handle(StreamState& s);

    // A handle owning the directions `send` and/or `receive` is gone.
    void release_stream(const std::shared_ptr<StreamState>& s, bool send, bool receive);

private:
    // ---- set-up ----

    std::shared_ptr<QuicConnection> hand_out_connection();

    QuicStream hand_out_stream(std::shared_ptr<StreamState> s);

    void fill_callbacks(ngtcp2_callbacks& cb, bool server);

    // Settings, parameters and the TLS session shared by both sides' set-up.
    void prepare(const TlsConfig& config, ngtcp2_settings& settings, ngtcp2_transport_params& params);

    Result<void> finish_setup(bool server);

    ngtcp2_path path();

    Result<void> start_client(std::shared_ptr<const ClientConfig> config, const UdpEndpoint& remote,
                              const std::string& server_name);

    // The first Initial packet on a server endpoint makes the connection.
    bool start_server(const uint8_t* data, size_t len);

    // Forgets a server connection that its first packet did not really start.
    void drop_unaccepted();

    // ---- the turn: read, expire, write, re-arm ----

    void schedule();

    void run();

    // Feeds waiting datagrams to ngtcp2; how many there were.
    size_t read_datagrams();

    void on_datagram(const uint8_t* data, size_t len);

    // What ngtcp2_conn_read_pkt's failure means for the connection.
    void read_failed(int rv);

    // A server connection counts once its first packet gave TLS a ClientHello: anything else
    // (a stray datagram shaped like an Initial) leaves the endpoint waiting for the real one.
    void accept_first(const uint8_t* data, size_t len);

    void handle_expiry();

    void write_packets();

    // Keeps the timer at or before ngtcp2's expiry, though never less than a millisecond
    // ahead (see kTimerHold in driver_turn.cpp). A later expiry leaves an earlier wake-up
    // in place (the turn it causes finds nothing due and re-arms): moving the timer on every
    // turn would cost a timerfd update per packet. An expiry already due (the pacer's, right
    // after a burst) gets a plain turn instead, a few times in a row at most, so that a
    // deadline ngtcp2 keeps in the past cannot spin.
    void arm_timer();

    Waker waker();

    // Runs another turn once the socket has room.
    void wait_writable();

    void send_raw(const std::vector<uint8_t>& packet);

    // ---- stream data ----

    static StreamState* stream_of(void* stream) { return static_cast<StreamState*>(stream); }

    void queue_for_sending(StreamState& s);

    StreamState* next_sendable();

    // The unsent bytes of `s` as vectors for ngtcp2; how many, `bytes` their total.
    size_t gather(StreamState& s, std::array<ngtcp2_vec, kMaxVecs>& vecs, uint64_t& bytes);

    void sent_stream_data(StreamState& s, uint64_t datalen, uint64_t vec_bytes, uint32_t flags);

    // Frees acknowledged data up to stream offset `acked`.
    void release_acked(StreamState& s, uint64_t acked);

    void drop_send_data(StreamState& s);

    void write_stopped(StreamState& s);

    // The reader took `n` bytes: give the peer that much credit back.
    void consumed(StreamState& s, size_t n);

    // Unread data goes; its connection credit comes back (the stream's own no longer matters).
    void discard_received(StreamState& s);

    // ---- ngtcp2 callbacks ----

    static QuicDriver& self(void* user) { return *static_cast<QuicDriver*>(user); }

    int on_handshake_completed();

    int on_handshake_confirmed();

    int on_stream_open(int64_t id);

    int on_stream_data(void* stream, uint32_t flags, const uint8_t* data, size_t len);

    int on_acked(void* stream, uint64_t acked);

    int on_stream_close(int64_t id, uint64_t code, void* stream);

    int on_stream_reset(void* stream, uint64_t code);

    int on_stream_credit(void* stream);

    // ---- endings ----

    [[nodiscard]] bool live() const { return state_ == State::Handshaking || state_ == State::Established; }

    std::optional<CoreError> connection_error() const;

    void fail_lib(int lib_error);

    void fail(const ngtcp2_ccerr& ccerr);

    // Sends CONNECTION_CLOSE and enters the closing period.
    void start_closing(const ngtcp2_ccerr& ccerr, const CloseReason& reason);

    // Ends without sending anything: the peer closed, a time-out, a reset, a lost link.
    void end_silently(const CloseReason& reason, State next);

    void link_lost(const std::string& what);

    void enter_ending(State next);

    void finish_ending();

    asio::any_io_executor ex_;
    std::shared_ptr<IceSocket> socket_;
    std::unique_ptr<IcePoller> poller_;
    std::shared_ptr<const ServerConfig> server_;  // set on a server endpoint
    std::shared_ptr<const ClientConfig> config_;  // set once a client connects
    std::shared_ptr<TimeSource> clock_;
    std::unique_ptr<TimeSource::Timer> timer_;   // ngtcp2's expiry
    std::unique_ptr<TimeSource::Timer> linger_;  // the closing or draining period
    AsyncNotify events_;                         // state changes, new streams, stream credit
    AsyncNotify send_room_;                      // the send cap has room, or a writer must give up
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
    bool in_turn_ = false;         // run() is on the stack
    bool write_deferred_ = false;  // this turn read and left writing to the next one
    ngtcp2_tstamp armed_ = UINT64_MAX;
    int due_turns_ = 0;
    bool stateless_reset_ = false;
    bool hello_seen_ = false;  // TLS received handshake bytes from the peer
    bool accepted_ = false;
    bool endpoint_released_ = false;
    bool endpoint_closed_ = false;  // no connection will come any more
    size_t handles_ = 0;            // QuicConnection objects and stream handles

    std::unordered_map<int64_t, std::shared_ptr<StreamState>> streams_;
    std::deque<int64_t> incoming_;  // peer streams not yet accepted
    SendRotation send_queue_;       // streams with data or a FIN to send
    uint64_t buffered_ = 0;         // written and not yet acknowledged, all streams
    uint64_t send_cap_ = 0;

    std::array<uint8_t, kPacketBuffer> packet_buf_{};
    std::array<std::array<uint8_t, IceSocket::kReceiveBufferSize>, kRecvBatch> recv_buf_{};
    std::vector<uint8_t> pending_packet_;  // written by ngtcp2, refused by the full socket
    std::vector<uint8_t> close_packet_;
    uint64_t packets_while_closing_ = 0;
    uint64_t next_close_echo_ = 1;
};

}  // namespace pelmora::detail
