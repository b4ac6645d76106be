// The signaling connection's WebSocket: plain or over TLS, opened with the web layer's opener,
// and read and written through the small interface of signaling_ws_detail.h.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "service/signaling_ws.h"
#include "service/signaling_ws_detail.h"
#include "web/user_agent.h"
#include "web/websocket_open.h"

namespace pelmora::signaling_detail {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

template <typename Next>
struct LinkOf final : Link {
    template <typename... Args>
    explicit LinkOf(Args&&... args) : ws(std::forward<Args>(args)...) {
        ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close) {
                on_close_frame();
            } else if (on_control) {
                on_control();
            }
        });
    }

    // The service's Close decides the connection's end as soon as it is read. Beast answers it
    // and then waits for the service to end the TCP connection; a service that resets the
    // connection instead (or keeps it open) must not turn that Close into a transport error or
    // a wait, so the read side ends here and the answer still goes out.
    void on_close_frame() {
        close_seen = ws.reason();
        error_code ignored;
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_receive, ignored);
    }

    asio::awaitable<error_code> write_text(const std::string& text) override {
        error_code ec;
        ws.text(true);
        co_await ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    }

    asio::awaitable<error_code> ping() override {
        error_code ec;
        co_await ws.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    }

    asio::awaitable<error_code> close() override {
        error_code ec;
        co_await ws.async_close(websocket::close_reason{}, asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    }

    asio::awaitable<Inbound> read() override {
        buffer.clear();
        error_code ec;
        co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        Inbound item;
        if (close_seen || ec == websocket::error::closed) {
            // A Close decides, whatever the closing handshake gave after it.
            const websocket::close_reason reason = close_seen.value_or(ws.reason());
            item.kind = Inbound::Kind::Close;
            item.close_code = reason.code;
            item.data = std::string(reason.reason.c_str(), reason.reason.size());
        } else if (ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
                   ec == ssl::error::stream_truncated) {
            item.kind = Inbound::Kind::End;
        } else if (ec) {
            item.kind = Inbound::Kind::Error;
            item.ec = ec;
        } else {
            item.kind = ws.got_text() ? Inbound::Kind::Text : Inbound::Kind::Binary;
            item.data = beast::buffers_to_string(buffer.data());
        }
        buffer.clear();
        co_return item;
    }

    void close_socket() override {
        error_code ignored;
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws).close();
    }

    websocket::stream<Next> ws;
    beast::flat_buffer buffer;
    std::optional<websocket::close_reason> close_seen;  // the service's Close, once read
};

// After the upgrade: no timeouts of the stream's own (the keep-alive and the close task bound
// what they wait for), and the largest message the service may send.
template <typename Next>
void prepare_websocket(websocket::stream<Next>& ws) {
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = websocket::stream_base::none();
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    ws.read_message_max(kMessageLimit);
}

template <typename Next, typename... Args>
asio::awaitable<Result<std::shared_ptr<Link>>> open_link_over(const WebSocketTarget& target,
                                                              Clock::time_point deadline, Args&&... args) {
    auto link = std::make_shared<LinkOf<Next>>(std::forward<Args>(args)...);
    auto opening = open_websocket(link->ws, target, deadline);
    Result<void> opened = co_await std::move(opening);
    if (!opened) co_return std::move(opened).error();
    prepare_websocket(link->ws);
    co_return std::shared_ptr<Link>(std::move(link));
}

}  // namespace

// The WebSocket to the service, plain or over TLS, opened by `deadline`.
asio::awaitable<Result<std::shared_ptr<Link>>> open_link(const Url& url, std::string authorization,
                                                         const WebTrust& trust, Clock::time_point deadline) {
    auto executor = co_await asio::this_coro::executor;
    const bool tls = url.scheme == "wss";
    Url host_url = url;
    if (host_url.port == (tls ? 443 : 80)) host_url.port.reset();
    const WebSocketTarget target{
        url.host,
        url.port.value_or(tls ? 443 : 80),
        false,
        host_url.host_and_port(),
        url.target(),
        [authorization = std::move(authorization)](websocket::request_type& request) {
            request.set(beast::http::field::authorization, authorization);
            request.set(beast::http::field::user_agent, kUserAgent);
        }};
    if (!tls) {
        auto opening = open_link_over<beast::tcp_stream>(target, deadline, executor);
        co_return co_await std::move(opening);
    }
    auto context = web_client_tls(trust);
    if (!context) co_return sig_err(context.error().text());
    auto opening = open_link_over<ssl::stream<beast::tcp_stream>>(target, deadline, executor, **context);
    Result<std::shared_ptr<Link>> link = co_await std::move(opening);
    if (link) (*link)->keep_alive = *context;
    co_return link;
}

}  // namespace pelmora::signaling_detail
