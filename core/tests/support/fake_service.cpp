#include "support/fake_service.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "support/fake_service_accounts.h"
#include "support/test_ca.h"

namespace pelmora::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

class FakeService::Impl {
public:
    FakeServiceOptions options;
    std::unique_ptr<TestCa> ca;
    std::string ca_pem;
    fake::Accounts accounts;
    uint16_t port = 0;
    std::atomic<size_t> accepted{0};

    // Service thread only, apart from start-up and shutdown.
    std::optional<asio::io_context> io;
    std::optional<tcp::acceptor> acceptor;
    std::optional<ssl::context> tls;
    std::thread thread;

    mutable std::mutex lock;
    std::vector<HttpFault> faults;          // guarded by lock
    std::vector<RecordedRequest> recorded;  // guarded by lock

    void record(const fake::Request& request) {
        std::lock_guard guard(lock);
        recorded.push_back({request.method, request.target, request.headers, request.body});
    }

    std::optional<HttpFault> take_fault(const std::string& method, const std::string& path) {
        std::lock_guard guard(lock);
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            if (!it->method.empty() && it->method != method) continue;
            if (!it->path.empty() && it->path != path) continue;
            HttpFault fault = *it;
            if (it->times > 0 && --it->times == 0) faults.erase(it);
            return fault;
        }
        return std::nullopt;
    }

    // Stops the thread and drops every connection: their tasks are destroyed with the
    // io_context, while the records they refer to still exist.
    void shutdown() {
        if (io) io->stop();
        if (thread.joinable()) thread.join();
        acceptor.reset();
        io.reset();
    }
};

namespace {

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

fake::Request to_request(const http::request<http::string_body>& message) {
    fake::Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
        request.headers[lower_ascii(field.name_string())] = std::string(field.value());
    }
    request.body = message.body();
    return request;
}

template <typename Stream>
asio::awaitable<void> serve_http(FakeService::Impl* impl, Stream stream) {
    auto executor = co_await asio::this_coro::executor;
    beast::flat_buffer buffer;
    // Each connection serves a bounded number of requests.
    for (int served = 0; served < 10000; ++served) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(1 << 20);
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(60));
        error_code ec;
        co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        http::request<http::string_body> message = parser.release();
        fake::Request request = to_request(message);
        impl->record(request);

        auto fault = impl->take_fault(request.method, fake::target_path(request.target));
        if (fault && fault->delay.count() > 0) {
            beast::get_lowest_layer(stream).expires_never();
            asio::steady_timer timer(executor, fault->delay);
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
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
        response.prepare_payload();
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
        co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !response.keep_alive()) co_return;
    }
}

asio::awaitable<void> serve(FakeService::Impl* impl, tcp::socket socket) {
    beast::tcp_stream plain(std::move(socket));
    if (!impl->tls) {
        co_await serve_http(impl, std::move(plain));
        co_return;
    }
    ssl::stream<beast::tcp_stream> tls(std::move(plain), *impl->tls);
    beast::get_lowest_layer(tls).expires_after(std::chrono::seconds(10));
    error_code ec;
    co_await tls.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await serve_http(impl, std::move(tls));
}

asio::awaitable<void> accept_loop(FakeService::Impl* impl) {
    auto executor = co_await asio::this_coro::executor;
    // Ends when the acceptor closes at shutdown.
    while (impl->acceptor && impl->acceptor->is_open()) {
        auto [ec, socket] = co_await impl->acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) continue;
        ++impl->accepted;
        asio::co_spawn(executor, serve(impl, std::move(socket)), asio::detached);
    }
}

}  // namespace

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
    impl->acceptor.emplace(*impl->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    impl->port = impl->acceptor->local_endpoint().port();
    asio::co_spawn(*impl->io, accept_loop(impl.get()), asio::detached);
    Impl* raw = impl.get();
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

void FakeService::add_fault(HttpFault fault) {
    std::lock_guard guard(impl_->lock);
    impl_->faults.push_back(std::move(fault));
}

void FakeService::clear_faults() {
    std::lock_guard guard(impl_->lock);
    impl_->faults.clear();
}

std::vector<RecordedRequest> FakeService::requests() const {
    std::lock_guard guard(impl_->lock);
    return impl_->recorded;
}

void FakeService::clear_requests() {
    std::lock_guard guard(impl_->lock);
    impl_->recorded.clear();
}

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

}  // namespace pelmora::test
