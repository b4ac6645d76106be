// The handles of the QUIC endpoint (quic.h): each forwards to the driver on its executor, and
// dropping one, on any thread, posts its release there.
#include "link/quic/quic.h"

#include <boost/asio/dispatch.hpp>

#include "link/quic/driver.h"

namespace pelmora {

namespace asio = boost::asio;

namespace {

// Runs `fn` on the driver's executor; from a foreign thread it is posted there.
template <typename Fn>
void on_core(const std::shared_ptr<detail::QuicDriver>& driver, Fn&& fn) {
    // A caller already on the executor may have fn run before this returns; from elsewhere it runs
    // later. Callers therefore capture copies of what fn needs and rely on neither order.
    asio::dispatch(driver->executor(), std::forward<Fn>(fn));
}

}  // namespace

QuicStream::QuicStream(std::shared_ptr<detail::QuicDriver> driver, std::shared_ptr<detail::StreamState> state,
                       Direction owns)
    : driver_(std::move(driver)), state_(std::move(state)), owns_(owns) {}

QuicStream& QuicStream::operator=(QuicStream&& other) noexcept {
    if (this != &other) {
        // The stream held so far is released before its pointers are overwritten, or its count in
        // the driver would stay one too high and the connection could not close by itself.
        release();
        driver_ = std::move(other.driver_);
        state_ = std::move(other.state_);
        owns_ = other.owns_;
    }
    return *this;
}

QuicStream::~QuicStream() { release(); }

// Moving driver_ out leaves it null, so a second call, or the destructor of a moved-from handle,
// returns at the first test. The lambda's copies keep driver and stream state alive until the
// release has run.
void QuicStream::release() {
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

// The body starts when the result is awaited: a call whose awaitable is dropped marks nothing as
// finished. The handle must outlive the await, since the body reads its members.
asio::awaitable<Result<void>> QuicStream::finish() { co_return driver_->finish(*state_); }

void QuicStream::stop(uint64_t code) { driver_->stop(*state_, code); }

ByteStream QuicStream::split(QuicStream stream) {
    auto driver = std::move(stream.driver_);
    auto state = std::move(stream.state_);
    // The stream passed in already counts as one handle. Its driver_ is moved out, so its
    // destructor releases nothing, and one more makes two: one for the reader and one for the
    // writer, each released separately.
    driver->add_stream_handle(*state);
    auto reader = std::unique_ptr<QuicStream>(new QuicStream(driver, state, kReceive));
    auto writer = std::unique_ptr<QuicStream>(new QuicStream(std::move(driver), std::move(state), kSend));
    return ByteStream{std::move(reader), std::move(writer)};
}

QuicConnection::QuicConnection(std::shared_ptr<detail::QuicDriver> driver) : driver_(std::move(driver)) {
    driver_->add_handle();
}

// The lambda owns the driver, so it is still there when the release runs, even if this was its
// last handle.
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
    // The text is copied into a string because the caller's view may be gone by the time the
    // lambda runs.
    on_core(driver_,
            [driver = driver_, code, text = std::string(reason)] { driver->close_connection(code, text); });
}

std::optional<CloseReason> QuicConnection::close_reason() const { return driver_->shared()->get_reason(); }

bool QuicConnection::is_closed() const { return close_reason().has_value(); }

// Callable from any thread. The three values are loaded one after another, so they can stem from
// slightly different moments, and the round trip reads as zero until a turn has stored one.
ConnectionStats QuicConnection::stats() const {
    const auto& shared = *driver_->shared();
    return ConnectionStats{shared.counters->bytes_sent.load(std::memory_order_relaxed),
                           shared.counters->bytes_received.load(std::memory_order_relaxed),
                           std::chrono::nanoseconds(shared.rtt_ns.load(std::memory_order_relaxed))};
}

Result<std::shared_ptr<QuicEndpoint>> QuicEndpoint::create(const asio::any_io_executor& executor,
                                                           std::shared_ptr<DatagramConn> conn,
                                                           std::shared_ptr<const ServerConfig> server,
                                                           QuicOptions options) {
    if (!conn) return CoreError::io("no datagram connection");
    auto socket = IceSocket::create(executor, std::move(conn), kSocketDepth);
    auto driver = std::make_shared<detail::QuicDriver>(executor, std::move(socket), std::move(server),
                                                       std::move(options.clock));
    // Started here rather than in the driver's constructor: its turns are posted through
    // weak_from_this, which is empty until the shared_ptr exists.
    on_core(driver, [driver] { driver->start(); });
    return std::shared_ptr<QuicEndpoint>(new QuicEndpoint(std::move(driver)));
}

QuicEndpoint::QuicEndpoint(std::shared_ptr<detail::QuicDriver> driver) : driver_(std::move(driver)) {}

// A connection that still has handles goes on without the endpoint; one without handles is closed
// by release_endpoint.
QuicEndpoint::~QuicEndpoint() {
    auto driver = std::move(driver_);
    on_core(driver, [driver] { driver->release_endpoint(); });
}

asio::awaitable<Result<std::shared_ptr<QuicConnection>>> QuicEndpoint::connect(
    std::shared_ptr<const ClientConfig> config, UdpEndpoint remote, std::string server_name) {
    return driver_->connect(std::move(config), remote, std::move(server_name));
}

asio::awaitable<Result<std::shared_ptr<QuicConnection>>> QuicEndpoint::accept() { return driver_->accept(); }

std::optional<CloseReason> QuicEndpoint::last_close() const { return driver_->shared()->get_reason(); }

}  // namespace pelmora
