/*
 * Brings a client WebSocket up in stages that share one absolute deadline, each stage starting
 * only when the one before it has succeeded. Both overloads hand over to one template, which
 * returns at the first failure with the error's message. The time limit changes hands on the way:
 * a timer cancels the lookup, the TCP layer's expiry covers connecting and TLS, and the
 * WebSocket's handshake timeout covers the upgrade. The stream and the target are held by
 * reference, so both must outlive the awaited operation.
 */
#include "web/websocket_open.h"

#include <algorithm>
#include <memory>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "web/web_tls.h"

namespace pelmora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

CoreError open_error(const boost::system::error_code& ec) { return CoreError::signaling(ec.message()); }

// A name lookup bounded by `deadline`: the resolver has no time limit of its own.
asio::awaitable<Result<tcp::resolver::results_type>> resolve(const WebSocketTarget& target,
                                                             Clock::time_point deadline) {
    auto ex = co_await asio::this_coro::executor;
    auto resolver = std::make_shared<tcp::resolver>(ex);
    asio::steady_timer timer(ex, deadline);
    // The weak pointer keeps this handler from extending the resolver's life: if it runs after the
    // coroutine has ended, it finds nothing to cancel. A set ec means that the timer itself was
    // cancelled.
    timer.async_wait([weak = std::weak_ptr<tcp::resolver>(resolver)](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto r = weak.lock()) r->cancel();
    });
    const auto flags = target.host_is_ip ? tcp::resolver::numeric_host : tcp::resolver::flags{};
    auto lookup = resolver->async_resolve(target.host, std::to_string(target.port), flags,
                                          asio::as_tuple(asio::use_awaitable));
    auto [ec, results] = co_await std::move(lookup);
    timer.cancel();
    // Cancelling the resolver ends the lookup with operation_aborted, which is why that code is
    // reported as a timeout.
    if (ec == asio::error::operation_aborted) co_return CoreError::signaling("name lookup timed out");
    if (ec) co_return open_error(ec);
    co_return results;
}

template <typename WebSocket>
asio::awaitable<Result<void>> open(WebSocket& ws, const WebSocketTarget& target, Clock::time_point deadline) {
    auto lookup = resolve(target, deadline);
    Result<tcp::resolver::results_type> endpoints = co_await std::move(lookup);
    if (!endpoints) co_return std::move(endpoints).error();

    auto& tcp_layer = beast::get_lowest_layer(ws);
    // One absolute expiry serves both the connect and the TLS handshake, since TLS reads and
    // writes through this layer.
    tcp_layer.expires_at(deadline);
    auto connect = tcp_layer.async_connect(*endpoints, asio::as_tuple(asio::use_awaitable));
    auto [connect_ec, peer] = co_await std::move(connect);
    if (connect_ec) co_return open_error(connect_ec);
    boost::system::error_code nodelay_ec;
    tcp_layer.socket().set_option(tcp::no_delay(true), nodelay_ec);

    // Only the TLS stream has a layer with a native handle, so this branch must not be compiled
    // for the plain one.
    if constexpr (std::is_same_v<WebSocket, TlsWebSocket>) {
        auto& tls = ws.next_layer();
        // Must come before the handshake: SNI travels in its first message.
        if (auto prepared = prepare_tls_client(tls.native_handle(), target.host); !prepared) {
            co_return CoreError::signaling(prepared.error().text());
        }
        auto handshake = tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
        auto [tls_ec] = co_await std::move(handshake);
        if (tls_ec) co_return open_error(tls_ec);
    }

    // The upgrade runs under the WebSocket's own handshake timeout: what is left until the
    // deadline.
    tcp_layer.expires_never();
    websocket::stream_base::timeout timeouts{};
    // A deadline that passed 5 ms ago would give -5 ms; the lower bound turns that into 1 ms, so
    // the upgrade still times out.
    timeouts.handshake_timeout =
        std::max<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(1));
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    // An empty std::function would throw when called, so it is not installed.
    if (target.decorate) ws.set_option(websocket::stream_base::decorator(target.decorate));
    auto upgrade = ws.async_handshake(target.host_header, target.target, asio::as_tuple(asio::use_awaitable));
    auto [ws_ec] = co_await std::move(upgrade);
    if (ws_ec) co_return open_error(ws_ec);
    co_return success();
}

}  // namespace

asio::awaitable<Result<void>> open_websocket(PlainWebSocket& ws, const WebSocketTarget& target,
                                             Clock::time_point deadline) {
    return open(ws, target, deadline);
}

asio::awaitable<Result<void>> open_websocket(TlsWebSocket& ws, const WebSocketTarget& target,
                                             Clock::time_point deadline) {
    return open(ws, target, deadline);
}

}  // namespace pelmora
