/*
 * Runs an HTTP and WebSocket server on one background thread and gives tests the handles to steer
 * and inspect it. start() opens the acceptor, wires the account callbacks and launches
 * accept_loop; an accepted socket then runs through serve, an optional TLS handshake and
 * serve_http, which either hands it over as a WebSocket or answers from a fault or from
 * impl->accounts. Data shared with the test threads is read and written under impl->lock or
 * through atomics, while the scopes are registered, stopped and erased on the io thread. Shutdown
 * goes the other way round: stop accepting, stop the connections, join the thread, then free the
 * acceptor before the io_context.
 */
#include "support/fake_service_internal.h"

#include <sys/socket.h>

#include <future>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace pelmora::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using fake::Outgoing;
using fake::Scope;

namespace fake {

// The flag goes up first, so a coroutine woken by the next two steps already sees it. Shutting the
// socket down ends pending reads and writes, and cancelling the timer ends a pause(). The
// descriptor is not closed here, because the stream still owns it.
void Scope::stop() {
    stopping = true;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    if (waiting != nullptr) waiting->cancel();
}

// Returns false when the scope is stopping, whether that was so on entry or happened during the
// wait. The error code is ignored because a cancelled timer is just how stop() wakes this
// coroutine; the flag decides the result. The scope has a single waiting slot, so one pause per
// scope may run at a time.
asio::awaitable<bool> pause(Scope& scope, std::chrono::steady_clock::duration duration) {
    if (scope.stopping) co_return false;
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    scope.waiting = &timer;
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // The timer is local to this coroutine, so the pointer must be cleared before it goes out of
    // scope or a later stop() would use a dead object.
    scope.waiting = nullptr;
    co_return !scope.stopping;
}

}  // namespace fake

namespace {

using Impl = FakeService::Impl;

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Header names become lower case, which look-ups such as "authorization" rely on. When a field
// occurs twice, the last value replaces the earlier one.
fake::Request to_request(const fake::HttpRequest& message) {
    fake::Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
        request.headers[lower_ascii(field.name_string())] = std::string(field.value());
    }
    request.body = message.body();
    return request;
}

void record(Impl* impl, const fake::Request& request) {
    std::lock_guard guard(impl->lock);
    impl->recorded.push_back({request.method, request.target, request.headers, request.body});
}

// The first match in the order of add_fault wins. A positive count is used up by matches: with
// times = 2 the first match leaves 1 and the second removes the fault. The default of -1 is never
// decremented, so that fault stays until clear_faults().
std::optional<HttpFault> take_fault(Impl* impl, const std::string& method, const std::string& path) {
    std::lock_guard guard(impl->lock);
    for (auto it = impl->faults.begin(); it != impl->faults.end(); ++it) {
        if (!it->method.empty() && it->method != method) continue;
        if (!it->path.empty() && it->path != path) continue;
        // Copied before the erase below, which invalidates the iterator.
        HttpFault fault = *it;
        if (it->times > 0 && --it->times == 0) impl->faults.erase(it);
        return fault;
    }
    return std::nullopt;
}

// Works the same over plain and TLS streams. It owns the stream, so each co_return also closes the
// connection.
template <typename Stream>
asio::awaitable<void> serve_http(Impl* impl, Stream stream, Scope& scope) {
    // Kept outside the loop because a read may take in bytes of the next request, which the next
    // round must still find.
    beast::flat_buffer buffer;
    // Each connection serves a bounded number of requests.
    for (int served = 0; served < 10000 && !scope.stopping; ++served) {
        // A parser handles one message, hence a new one for each round. A body above 1048576 bytes
        // makes the read fail, which ends the connection without a reply.
        http::request_parser<http::string_body> parser;
        parser.body_limit(1 << 20);
        // This deadline covers the idle wait for the next request as well as reading it.
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(60));
        error_code ec;
        co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        fake::HttpRequest message = parser.release();
        fake::Request request = to_request(message);
        // Recorded before any fault is applied, so tests also see requests that are delayed,
        // dropped or upgraded.
        record(impl, request);
        const std::string path = fake::target_path(request.target);

        // Upgrades leave here before take_fault, so they neither suffer a fault nor use one up. An
        // upgrade request for another path is answered like an ordinary request.
        if (beast::websocket::is_upgrade(message) && (path == "/v1/ws" || path == "/v1/relay")) {
            // Without this the 60 second deadline of the read would still be running on the
            // long-lived WebSocket.
            beast::get_lowest_layer(stream).expires_never();
            co_await fake::serve_websocket(impl, std::move(stream), std::move(message), std::move(request),
                                           scope);
            co_return;
        }

        auto fault = take_fault(impl, request.method, path);
        if (fault && fault->delay.count() > 0) {
            beast::get_lowest_layer(stream).expires_never();
            if (!co_await fake::pause(scope, fault->delay)) co_return;
        }
        // The delay has already passed here, so one fault can wait and then drop. A fault with
        // status 0 and no drop only delays: the account code still runs. With a status set, the
        // canned reply is sent and the account state stays untouched.
        if (fault && fault->drop_connection) co_return;
        fake::Reply reply = fault && fault->status != 0
                                ? fake::Reply{fault->status, fault->body, fault->content_type}
                                : impl->accounts.handle(request);

        http::response<http::string_body> response{static_cast<http::status>(reply.status),
                                                   message.version()};
        response.set(http::field::server, "pelmora-fake-service");
        if (!reply.content_type.empty()) response.set(http::field::content_type, reply.content_type);
        response.body() = std::move(reply.body);
        response.keep_alive(message.keep_alive());
        // Derives the length header from the body, so it has to follow the line that fills the
        // body.
        response.prepare_payload();
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
        co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !response.keep_alive()) co_return;
    }
}

// A connection that fails the handshake, or takes longer than 10 seconds over it, ends here and
// adds no server name.
asio::awaitable<void> serve_tls(Impl* impl, fake::PlainStream plain, Scope& scope) {
    fake::TlsStream tls(std::move(plain), *impl->tls);
    beast::get_lowest_layer(tls).expires_after(std::chrono::seconds(10));
    error_code ec;
    co_await tls.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    {
        // Null means the client sent no name; an empty string is stored then, so the list keeps
        // one entry per completed handshake. The block releases the lock before the next co_await,
        // since a mutex must not be held while the coroutine is suspended.
        const char* name = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name);
        std::lock_guard guard(impl->lock);
        impl->server_names.emplace_back(name != nullptr ? name : "");
    }
    co_await serve_http(impl, std::move(tls), scope);
}

asio::awaitable<void> serve(Impl* impl, tcp::socket socket) {
    // The scope outlives every task of the connection: they all end inside this frame.
    Scope scope;
    // Read before the socket is moved into the stream, because the moved-from socket no longer has
    // the descriptor.
    scope.fd = socket.native_handle();
    const uint64_t id = impl->next_scope++;
    impl->scopes[id] = &scope;
    fake::PlainStream plain(std::move(socket));
    if (impl->tls) {
        co_await serve_tls(impl, std::move(plain), scope);
    } else {
        co_await serve_http(impl, std::move(plain), scope);
    }
    // The map holds a pointer into this coroutine's frame, so the entry must go before the frame
    // does.
    impl->scopes.erase(id);
}

asio::awaitable<void> accept_loop(Impl* impl) {
    auto executor = co_await asio::this_coro::executor;
    // Ends when the acceptor closes at shutdown.
    while (impl->acceptor && impl->acceptor->is_open()) {
        // as_tuple delivers errors as values instead of exceptions, so a failed accept can be
        // skipped while the loop goes on.
        auto [ec, socket] = co_await impl->acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted || !impl->acceptor->is_open()) co_return;
        if (ec) continue;
        ++impl->accepted;
        // Detached, so the loop accepts the next client while this one is still being served.
        asio::co_spawn(executor, serve(impl, std::move(socket)), asio::detached);
    }
}

}  // namespace

// Closing and stopping are posted, so they run on the io thread and do not race with the
// coroutines there. A second call returns at once because io is already empty.
void FakeService::Impl::shutdown() {
    if (!io) return;
    asio::post(*io, [this] {
        error_code ec;
        acceptor->close(ec);
        for (auto& [id, scope] : scopes) scope->stop();
    });
    // Once every connection has ended the io_context runs out of work and its thread ends.
    if (thread.joinable()) {
        // Waits up to 1000 times 10 ms, about 10 seconds, for the connections to end by
        // themselves; after that stop() makes run() return with work left over.
        for (int round = 0; round < 1000 && !io->stopped(); ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!io->stopped()) io->stop();
        thread.join();
    }
    // The acceptor refers to the io_context, so it has to be destroyed first.
    acceptor.reset();
    io.reset();
}

std::unique_ptr<FakeService> FakeService::start(FakeServiceOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    impl->io.emplace(1);
    if (impl->options.tls) {
        impl->ca = std::make_unique<TestCa>();
        impl->ca_pem = impl->ca->cert_pem();
        const ServerCertificate cert =
            impl->ca->issue(impl->options.cert_dns_names, impl->options.cert_ip_addresses);
        impl->tls.emplace(ssl::context::tls_server);
        impl->tls->use_certificate_chain(asio::buffer(cert.cert_pem));
        impl->tls->use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
    }
    // Throws when the port is taken; no thread runs yet, so unwinding impl is enough. With port 0
    // the system picks one, which is why the real number is read back below.
    impl->acceptor.emplace(*impl->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl->options.port));
    impl->port = impl->acceptor->local_endpoint().port();

    Impl* raw = impl.get();
    // The callbacks are set before the thread starts, so no request can find them half assigned.
    // They take impl->lock, and Accounts calls them without holding its own lock, so the two are
    // not nested. The raw pointer stays valid because accounts is itself part of the Impl.
    raw->accounts.is_online = [raw](const std::string& deviceId) {
        std::lock_guard guard(raw->lock);
        return raw->online_locked(deviceId);
    };
    raw->accounts.on_device_removed = [raw](const std::string& deviceId) {
        std::lock_guard guard(raw->lock);
        raw->send_locked(deviceId, Outgoing{Outgoing::Kind::Close, "device removed", 4403});
    };
    raw->accounts.on_account_deleted = [raw](const std::string&, const std::vector<std::string>& deviceIds) {
        std::lock_guard guard(raw->lock);
        for (const auto& id : deviceIds) {
            raw->send_locked(id, Outgoing{Outgoing::Kind::Close, "account deleted", 4401});
        }
    };

    // Spawned before the thread starts: run() returns at once when the io_context has no work.
    asio::co_spawn(*impl->io, accept_loop(raw), asio::detached);
    impl->thread = std::thread([raw] { raw->io->run(); });
    return std::unique_ptr<FakeService>(new FakeService(std::move(impl)));
}

FakeService::FakeService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakeService::~FakeService() { impl_->shutdown(); }

uint16_t FakeService::port() const { return impl_->port; }

std::string FakeService::base_url() const {
    return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

const std::string& FakeService::ca_pem() const { return impl_->ca_pem; }

size_t FakeService::connections_accepted() const { return impl_->accepted.load(); }

std::vector<std::string> FakeService::tls_server_names() const {
    std::lock_guard guard(impl_->lock);
    return impl_->server_names;
}

void FakeService::add_fault(HttpFault fault) {
    std::lock_guard guard(impl_->lock);
    impl_->faults.push_back(std::move(fault));
}

void FakeService::clear_faults() {
    std::lock_guard guard(impl_->lock);
    impl_->faults.clear();
}

// Returns a copy, so the caller can walk it while further requests arrive.
std::vector<RecordedRequest> FakeService::requests() const {
    std::lock_guard guard(impl_->lock);
    return impl_->recorded;
}

void FakeService::clear_requests() {
    std::lock_guard guard(impl_->lock);
    impl_->recorded.clear();
}

// Accounts has a lock of its own, so this call and the account calls below do not take
// impl_->lock.
std::optional<std::string> FakeService::dev_code(const std::string& email) const {
    return impl_->accounts.dev_code(email);
}

std::vector<FakeDevice> FakeService::devices(const std::string& accountId) const {
    return impl_->accounts.devices(accountId);
}

std::optional<FakeDevice> FakeService::device(const std::string& deviceId) const {
    return impl_->accounts.device(deviceId);
}

FakeService::Enrolled FakeService::enroll(const std::string& email, const std::string& public_key_b64,
                                          const std::string& name, const std::string& platform,
                                          std::vector<std::string> modes) {
    return impl_->accounts.enroll(email, public_key_b64, name, platform, std::move(modes));
}

void FakeService::revoke_token(const std::string& token) { impl_->accounts.revoke_token(token); }

void FakeService::set_greeting(SignalingGreeting greeting) {
    std::lock_guard guard(impl_->lock);
    impl_->greeting = std::move(greeting);
}

void FakeService::set_ice_servers(std::optional<IceServers> servers) {
    std::lock_guard guard(impl_->lock);
    impl_->ice_servers = std::move(servers);
}

void FakeService::set_relay_available(bool available) {
    std::lock_guard guard(impl_->lock);
    impl_->relay_available = available;
}

bool FakeService::online(const std::string& deviceId) const {
    std::lock_guard guard(impl_->lock);
    return impl_->online_locked(deviceId);
}

// The check and the send happen under one hold of the lock. True means that the text was handed
// over for sending, not that the client has read it.
bool FakeService::send_text(const std::string& deviceId, const std::string& text) {
    std::lock_guard guard(impl_->lock);
    if (!impl_->online_locked(deviceId)) return false;
    impl_->send_locked(deviceId, Outgoing{Outgoing::Kind::Text, text});
    return true;
}

void FakeService::close_device(const std::string& deviceId, uint16_t code, const std::string& reason) {
    std::lock_guard guard(impl_->lock);
    impl_->send_locked(deviceId, Outgoing{Outgoing::Kind::Close, reason, code});
}

// Works in two steps: the flag and the closed outgoing side take effect under the lock, and then
// stop_reading runs on the io thread. The shared pointers captured by the handler keep the
// connections alive until it has run.
void FakeService::silence_device(const std::string& deviceId) {
    std::vector<std::shared_ptr<fake::SignalingConn>> conns;
    {
        std::lock_guard guard(impl_->lock);
        conns = impl_->conns_of_locked(deviceId);
        for (const auto& conn : conns) {
            conn->silent.store(true);
            conn->out.close();
        }
    }
    asio::post(*impl_->io, [conns] {
        for (const auto& conn : conns) {
            if (conn->stop_reading) conn->stop_reading();
        }
    });
}

// Adds up the connections of the device: two with 3 and 2 pings give 5.
uint64_t FakeService::pings_received(const std::string& deviceId) const {
    std::lock_guard guard(impl_->lock);
    uint64_t pings = 0;
    for (const auto& conn : impl_->conns_of_locked(deviceId)) pings += conn->pings.load();
    return pings;
}

std::vector<std::string> FakeService::received_texts(const std::string& deviceId) const {
    std::lock_guard guard(impl_->lock);
    // Uses find, so asking about a device that sent nothing gives an empty list and adds no entry.
    auto it = impl_->received.find(deviceId);
    return it == impl_->received.end() ? std::vector<std::string>{} : it->second;
}

size_t FakeService::relayed_messages() const { return impl_->relayed.load(); }

size_t FakeService::relay_connections() const { return impl_->relay_accepted.load(); }

std::vector<std::string> FakeService::relay_tokens() const {
    std::lock_guard guard(impl_->lock);
    return impl_->granted_relay_tokens;
}

}  // namespace pelmora::test
