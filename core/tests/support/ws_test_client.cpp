/*
 * Opens one blocking WebSocket connection, plain or over TLS, and sends and reads messages on it.
 * open() resolves, connects and shakes hands layer by layer, and hands out a client only when all
 * of that worked, so the other methods can count on the variant in Impl holding a stream. Sending,
 * reading and closing visit that variant, and their branch for the empty state does nothing.
 */
#include "support/ws_test_client.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <variant>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/url.h"
#include "web/web_tls.h"

namespace pelmora::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct WsTestClient::Impl {
    // Members are destroyed in reverse order, so the stream goes before the TLS context and the
    // io_context it was built on. Keep `ws` last.
    asio::io_context io;
    std::shared_ptr<ssl::context> tls;
    std::variant<std::monostate, websocket::stream<tcp::socket>, websocket::stream<ssl::stream<tcp::socket>>>
        ws;

    // Works only once open() has put a stream in `ws`; while it is still empty, std::get throws.
    // The TLS stream has one layer more to step through.
    tcp::socket& socket() {
        if (auto* plain = std::get_if<1>(&ws)) return plain->next_layer();
        return std::get<2>(ws).next_layer().next_layer();
    }
};

namespace {

// Splits the time because tv_usec must stay below one million: 1500 ms gives 1 s and 500000 us.
// Zero in both fields means no limit to the kernel.
void set_receive_timeout(tcp::socket& socket, std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

std::unique_ptr<WsTestClient> WsTestClient::open(const std::string& url_text, const std::string& ca_pem,
                                                 std::string* error) {
    auto fail = [&](const std::string& why) -> std::unique_ptr<WsTestClient> {
        if (error) *error = why;
        return nullptr;
    };
    auto url = parse_url(url_text);
    if (!url || (url->scheme != "ws" && url->scheme != "wss")) return fail("bad URL");
    const bool secure = url->scheme == "wss";
    auto impl = std::make_unique<Impl>();
    error_code ec;
    tcp::resolver resolver(impl->io);
    // A port in the URL wins; without one, ws gives 80 and wss 443.
    auto endpoints = resolver.resolve(url->host, std::to_string(url->port.value_or(secure ? 443 : 80)), ec);
    if (ec) return fail(ec.message());
    tcp::socket socket(impl->io);
    asio::connect(socket, endpoints, ec);
    if (ec) return fail(ec.message());
    // The option belongs to the descriptor, so it stays in force when the socket is moved into the
    // stream below.
    set_receive_timeout(socket, std::chrono::seconds(5));
    if (!secure) {
        auto& ws = impl->ws.emplace<1>(std::move(socket));
        ws.handshake(url->host_and_port(), url->target(), ec);
    } else {
        WebTrust trust;
        if (!ca_pem.empty()) trust.extra_roots_pem = {ca_pem};
        auto context = web_client_tls(trust);
        if (!context) return fail(context.error().text());
        impl->tls = *context;
        auto& ws = impl->ws.emplace<2>(std::move(socket), *impl->tls);
        if (!prepare_tls_client(ws.next_layer().native_handle(), url->host)) return fail("tls setup");
        ws.next_layer().handshake(ssl::stream_base::client, ec);
        // Skipped after a failed TLS handshake, so that `ec` still holds that error for the check
        // shared by both branches.
        if (!ec) ws.handshake(url->host_and_port(), url->target(), ec);
    }
    if (ec) return fail(ec.message());
    // The constructor is private, which puts it out of reach of std::make_unique.
    return std::unique_ptr<WsTestClient>(new WsTestClient(std::move(impl)));
}

WsTestClient::WsTestClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Drops the TCP connection without a WebSocket closing handshake; call close() first if the peer
// should see one. The error code overload keeps the destructor from throwing.
WsTestClient::~WsTestClient() {
    error_code ec;
    impl_->socket().close(ec);
}

bool WsTestClient::send_binary(const std::string& data) {
    error_code ec;
    std::visit(
        [&](auto& ws) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) {
                // The stream keeps its message type between writes, so each send sets it anew;
                // otherwise a binary message after send_text() would go out as text.
                ws.binary(true);
                ws.write(asio::buffer(data), ec);
            }
        },
        impl_->ws);
    // True means the message was written to the connection, not that the peer has read it.
    return !ec;
}

bool WsTestClient::send_text(const std::string& data) {
    error_code ec;
    std::visit(
        [&](auto& ws) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) {
                ws.text(true);
                ws.write(asio::buffer(data), ec);
            }
        },
        impl_->ws);
    return !ec;
}

WsTestClient::Message WsTestClient::read(std::chrono::milliseconds timeout) {
    set_receive_timeout(impl_->socket(), timeout);
    Message message;
    std::visit(
        [&](auto& ws) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) {
                beast::flat_buffer buffer;
                error_code ec;
                ws.read(buffer, ec);
                // Reported once the peer's close frame has come in, which is when reason() is
                // filled. A connection that drops without one gives another error and so Failed.
                if (ec == websocket::error::closed) {
                    message.kind = Message::Kind::Close;
                    message.close_code = ws.reason().code;
                    message.data = std::string(ws.reason().reason.c_str());
                } else if (ec) {
                    message.kind = Message::Kind::Failed;
                    message.data = ec.message();
                } else {
                    message.kind = ws.got_text() ? Message::Kind::Text : Message::Kind::Binary;
                    message.data = beast::buffers_to_string(buffer.data());
                }
            }
        },
        impl_->ws);
    return message;
}

void WsTestClient::close() {
    std::visit(
        [&](auto& ws) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) {
                error_code ec;
                // Sends the close frame and blocks for the peer's, discarding messages that arrive
                // before it. The result is ignored, as the connection may already be gone.
                ws.close(websocket::close_code::normal, ec);
            }
        },
        impl_->ws);
}

}  // namespace pelmora::test
