/*
 * Runs one QUIC connection with ngtcp2 and GnuTLS over a datagram socket, as client or server. A
 * client is set up by connect(), a server by start_server() from a first packet and then handed
 * out by accept(). Waiting coroutines share one event, events_, and test their condition again
 * after each wake. A connection ends through start_closing(), which tries to send a close packet,
 * or end_silently(), which does not; both record the reason and go on to enter_ending(), and
 * finish_ending() completes the end.
 */
#include "link/quic/driver.h"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <boost/asio/post.hpp>

#include "base/log.h"

namespace pelmora::detail {

void random_bytes(uint8_t* out, size_t len) {
    if (gnutls_rnd(GNUTLS_RND_NONCE, out, len) < 0) fatal("random");
}

namespace {

ngtcp2_cid random_cid() {
    ngtcp2_cid cid;
    cid.datalen = kCidLen;
    random_bytes(cid.data, kCidLen);
    return cid;
}

void to_sockaddr(const UdpEndpoint& ep, ngtcp2_sockaddr_union& out) {
    // Zeroed first, so that the bytes past a shorter address are defined.
    std::memset(&out, 0, sizeof out);
    std::memcpy(&out, ep.data(), ep.size());
}

}  // namespace

// A null server makes this a client driver, and a null clock selects the steady one. poller_ and
// timer_ are made from the members socket_ and clock_, because the parameters have been moved from
// by then; those two members must therefore be declared first.
QuicDriver::QuicDriver(const asio::any_io_executor& ex, std::shared_ptr<IceSocket> socket,
                       std::shared_ptr<const ServerConfig> server, std::shared_ptr<TimeSource> clock)
    : ex_(ex),
      socket_(std::move(socket)),
      poller_(socket_->make_poller()),
      server_(std::move(server)),
      clock_(clock ? std::move(clock) : steady_time_source()),
      timer_(clock_->timer(ex)),
      events_(ex),
      send_room_(ex),
      shared_(std::make_shared<ConnShared>()) {
    shared_->counters = socket_->counters();
}

QuicDriver::~QuicDriver() {
    // The connection is deleted before the TLS session it refers to, which is a member and goes
    // after this body.
    if (conn_) ngtcp2_conn_del(conn_);
}

asio::awaitable<Result<std::shared_ptr<QuicConnection>>> QuicDriver::connect(
    std::shared_ptr<const ClientConfig> config, UdpEndpoint remote, std::string server_name) {
    if (server_) co_return CoreError::io("a server endpoint cannot connect");
    // conn_ is tested as well because a set-up that fails after ngtcp2_conn_client_new leaves it
    // set while the state is still Idle.
    if (state_ != State::Idle || conn_) co_return CoreError::io("the endpoint already has a connection");
    if (!config) co_return CoreError::io("no client configuration");
    if (endpoint_closed_) co_return CoreError::io("the datagram link has ended");
    if (auto started = start_client(std::move(config), remote, server_name); !started) {
        co_return std::move(started).error();
    }
    auto connection = hand_out_connection();
    schedule();
    while (state_ == State::Handshaking) {
        auto wake = events_.wait();
        co_await std::move(wake);
    }
    if (state_ == State::Established) co_return connection;
    // Whatever ended the handshake, the caller gets peer_auth; the actual reason is kept in
    // shared_.
    co_return CoreError::peer_auth();
}

// Yields the connection as soon as it exists, possibly before its handshake is over; handshake()
// waits for that. A driver serves one connection, so a second call fails with closed.
asio::awaitable<Result<std::shared_ptr<QuicConnection>>> QuicDriver::accept() {
    if (!server_) co_return CoreError::io("a client endpoint cannot accept");
    while (!conn_ && !endpoint_closed_) {
        auto wake = events_.wait();
        co_await std::move(wake);
    }
    if (!conn_ || accepted_) co_return CoreError::closed();
    accepted_ = true;
    co_return hand_out_connection();
}

// With handles still out, the connection goes on and the last release_handle() closes it. Without
// a connection there is no ending to wait for, so the endpoint counts as closed at once.
void QuicDriver::release_endpoint() {
    endpoint_released_ = true;
    if (handles_ == 0) close_connection(0, {});
    if (!conn_) endpoint_closed_ = true;
}

asio::awaitable<Result<void>> QuicDriver::handshake() {
    while (state_ == State::Handshaking) {
        auto wake = events_.wait();
        co_await std::move(wake);
    }
    if (state_ == State::Established) co_return success();
    co_return CoreError::peer_auth();
}

asio::awaitable<Result<QuicStream>> QuicDriver::open_bi() {
    for (;;) {
        if (auto err = connection_error()) co_return *err;
        int64_t id = -1;
        // ngtcp2 is given the raw pointer as the stream's user data before the id is known, so the
        // state starts with id 0 and gets the real one on success. The entry in streams_ then
        // keeps it alive.
        auto state = std::make_shared<StreamState>(0, ex_);
        const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, state.get());
        if (rv == 0) {
            state->id = id;
            streams_.emplace(id, state);
            co_return hand_out_stream(std::move(state));
        }
        // Blocked means that the peer's stream limit is reached. The call waits for an event and
        // tries again with a fresh state; other errors are returned.
        if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return CoreError::io(ngtcp2_strerror(rv));
        auto wake = events_.wait();
        co_await std::move(wake);
    }
}

asio::awaitable<Result<QuicStream>> QuicDriver::accept_bi() {
    for (;;) {
        // Queued streams go out before the connection error is looked at, so one that arrived
        // before the end can still be accepted until finish_ending() clears the queue. Ids no
        // longer in streams_ are skipped.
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

void QuicDriver::close_connection(uint64_t code, const std::string& reason) {
    // The first end wins: once the connection is no longer live, a later close changes neither the
    // code nor the reason.
    if (!live()) return;
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    ngtcp2_ccerr_set_application_error(&ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                       reason.size());
    start_closing(ccerr, CloseReason{CloseReason::Origin::Local, true, code, reason});
}

asio::awaitable<CloseReason> QuicDriver::closed() {
    while (live()) {
        auto wake = events_.wait();
        co_await std::move(wake);
    }
    co_return shared_->get_reason().value_or(CloseReason{});
}

void QuicDriver::release_handle() {
    if (--handles_ == 0) close_connection(0, {});
}

std::shared_ptr<QuicConnection> QuicDriver::hand_out_connection() {
    auto connection = std::make_shared<QuicConnection>(shared_from_this());
    return connection;
}

QuicStream QuicDriver::hand_out_stream(std::shared_ptr<StreamState> s) {
    // The flag keeps the stream's entry through the clean-up in finish_ending() until its handle
    // is released.
    s->handed_out = true;
    add_stream_handle(*s);
    return QuicStream(shared_from_this(), std::move(s));
}

// The part of the set-up common to both roles. It must run before path() is used, as it fills the
// local address.
void QuicDriver::prepare(const TlsConfig& config, ngtcp2_settings& settings,
                         ngtcp2_transport_params& params) {
    ngtcp2_settings_default(&settings);
    settings.initial_ts = timestamp();
    ngtcp2_transport_params_default(&params);
    apply_transport(config.transport(), settings, params, pmtud_probes_);
    send_cap_ = config.transport().send_window;
    keep_alive_ = config.transport().keep_alive;
    // The crypto helper fetches conn_ through this at the time of each call, so the reference can
    // be set before the connection exists. It holds the driver's address, which must stay the
    // same.
    tls_ref_.conn_ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
        return static_cast<QuicDriver*>(ref->user_data)->conn_;
    };
    tls_ref_.conn_ref.user_data = this;
    to_sockaddr(socket_->local_addr(), local_addr_);
}

Result<void> QuicDriver::finish_setup(bool server) {
    const int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(tls_.get())
                          : ngtcp2_crypto_gnutls_configure_client_session(tls_.get());
    if (rv != 0) return CoreError::io("quic crypto set-up failed");
    ngtcp2_conn_set_tls_native_handle(conn_, tls_.get());
    const auto keep_alive = std::chrono::duration_cast<std::chrono::nanoseconds>(keep_alive_).count();
    // UINT64_MAX turns keep-alive off; a configured time of zero or less maps to it.
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, keep_alive > 0 ? static_cast<ngtcp2_duration>(keep_alive) : UINT64_MAX);
    // Set last, so a failed set-up leaves the state Idle.
    state_ = State::Handshaking;
    return success();
}

// The result points into the driver's address members, so both must be filled before the call.
ngtcp2_path QuicDriver::path() {
    return ngtcp2_path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_addr_), sizeof(sockaddr_in)},
                       {reinterpret_cast<ngtcp2_sockaddr*>(&remote_addr_), remote_len_},
                       nullptr};
}

Result<void> QuicDriver::start_client(std::shared_ptr<const ClientConfig> config, const UdpEndpoint& remote,
                                      const std::string& server_name) {
    config_ = std::move(config);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    prepare(*config_, settings, params);
    to_sockaddr(remote, remote_addr_);
    remote_len_ = static_cast<ngtcp2_socklen>(remote.size());
    // A client invents the first destination id itself; the server's own choice replaces it during
    // the handshake.
    const ngtcp2_cid dcid = random_cid();
    const ngtcp2_cid scid = random_cid();
    ngtcp2_callbacks cb;
    fill_callbacks(cb, false);
    const ngtcp2_path p = path();
    if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                        &params, nullptr, this);
        rv != 0) {
        conn_ = nullptr;
        return CoreError::io(ngtcp2_strerror(rv));
    }
    auto session = config_->new_session(tls_ref_);
    if (!session) return std::move(session).error();
    tls_ = std::move(*session);
    if (int rv = gnutls_server_name_set(tls_.get(), GNUTLS_NAME_DNS, server_name.data(), server_name.size());
        rv < 0) {
        return CoreError::io(gnutls_strerror(rv));
    }
    return finish_setup(false);
}

bool QuicDriver::start_server(const uint8_t* data, size_t len) {
    ngtcp2_pkt_hd hd;
    // Refuses a packet that cannot begin a connection, before anything in the driver has changed.
    if (ngtcp2_accept(&hd, data, len) != 0) return false;
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    prepare(*server_, settings, params);
    to_sockaddr(placeholder_peer_addr(), remote_addr_);
    remote_len_ = sizeof(sockaddr_in);
    // The client compares this with the destination id it first sent and gives up the handshake if
    // they differ.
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
    // session still tests as a success after its value was moved out, so this catches a failed
    // session as well as a failed set-up.
    if (!session || !finish_setup(true)) {
        drop_unaccepted();
        return false;
    }
    return true;
}

// Takes the driver back to Idle without a connection, so a later packet can start one. The
// connection is deleted before its TLS session is reset.
void QuicDriver::drop_unaccepted() {
    if (conn_) ngtcp2_conn_del(conn_);
    conn_ = nullptr;
    tls_.reset();
    state_ = State::Idle;
    hello_seen_ = false;
}

std::optional<CoreError> QuicDriver::connection_error() const {
    if (live()) return std::nullopt;
    if (state_ == State::Idle) return CoreError::io("not connected");
    return CoreError::io("connection " + shared_->get_reason().value_or(CloseReason{}).describe());
}

void QuicDriver::fail_lib(int lib_error) {
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    ngtcp2_ccerr_set_liberr(&ccerr, lib_error, nullptr, 0);
    fail(ccerr);
}

void QuicDriver::fail(const ngtcp2_ccerr& ccerr) {
    start_closing(
        ccerr,
        CloseReason{CloseReason::Origin::Local, ccerr.type == NGTCP2_CCERR_TYPE_APPLICATION, ccerr.error_code,
                    std::string(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen)});
}

void QuicDriver::start_closing(const ngtcp2_ccerr& ccerr, const CloseReason& reason) {
    if (!live()) return;
    PELMORA_LOG_INFO("quic", server_ ? "server" : "client", ": connection ", reason.describe());
    // Stored before enter_ending() wakes the waiters, since closed() and connection_error() read
    // it.
    shared_->set_reason(reason);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, packet_buf_.data(),
                                                              packet_buf_.size(), &ccerr, timestamp());
    // If no packet could be written, the connection ends all the same, without telling the peer.
    if (n > 0) {
        close_packet_.assign(packet_buf_.data(), packet_buf_.data() + n);
        send_raw(close_packet_);
    }
    enter_ending(State::Closing);
}

void QuicDriver::end_silently(const CloseReason& reason, State next) {
    if (!live()) return;
    PELMORA_LOG_INFO("quic", server_ ? "server" : "client", ": connection ", reason.describe());
    shared_->set_reason(reason);
    enter_ending(next);
}

void QuicDriver::link_lost(const std::string& what) {
    // A lost link goes straight to Closed, with no wait. In Idle there is no connection to end,
    // but a waiting accept() has to be woken; if an ending is already under way, nothing is done.
    if (live()) {
        end_silently(CloseReason{CloseReason::Origin::LinkLost, false, 0, what}, State::Closed);
    } else if (state_ == State::Idle) {
        endpoint_closed_ = true;
        events_.notify();
    }
}

void QuicDriver::enter_ending(State next) {
    // The state changes before the notifications, so that woken coroutines find the connection no
    // longer live. The streams stay in the map until finish_ending().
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
    // The PTO is in nanoseconds: one of 100 ms makes the wait 300 ms.
    linger_ = clock_->timer(ex_);
    linger_->arm(clock_->now() + period, [self = shared_from_this()] { self->finish_ending(); });
}

void QuicDriver::finish_ending() {
    state_ = State::Closed;
    close_packet_.clear();
    for (auto& [id, s] : streams_) {
        drop_send_data(*s);
        s->readable.notify();
    }
    // Streams whose handle is still held stay, with their unsent data dropped; the others are
    // erased.
    std::erase_if(streams_,
                  [](const auto& entry) { return !entry.second->handed_out || entry.second->released; });
    incoming_.clear();
    endpoint_closed_ = true;
    events_.notify();
}

}  // namespace pelmora::detail
