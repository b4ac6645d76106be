#pragma once
// Opening a WebSocket to a web server, plain or over TLS, within one deadline: the name lookup,
// the TCP connection, the TLS handshake with the checks of every web connection of the core
// (SNI for names, the name or the address in the server's certificate) and the upgrade. The
// relay link and the signaling connection open theirs here; what they do with the open stream
// is their own. Every failure is Signaling with the reason's text.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/result.h"

namespace pelmora {

using PlainWebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;
using TlsWebSocket = boost::beast::websocket::stream<boost::asio::ssl::stream<boost::beast::tcp_stream>>;

// Where a WebSocket goes and what its upgrade request says.
struct WebSocketTarget {
    std::string host;  // looked up, and named in the server's certificate for TLS
    uint16_t port = 0;
    bool host_is_ip = false;  // a numeric lookup only
    std::string host_header;  // the upgrade's Host header
    std::string target;       // the upgrade's request target
    // Sets the upgrade's other headers (User-Agent, Authorization).
    std::function<void(boost::beast::websocket::request_type&)> decorate;
};

// Opens `ws` (made on the caller's executor, not yet connected) to `target` by `deadline`. The
// name lookup, the TCP connection and the TLS handshake end at the deadline, and the upgrade
// gets what is left of it; after the upgrade, the stream's timeouts are the caller's to set.
// TCP runs without Nagle: both users send small messages whose latency counts.
[[nodiscard]] boost::asio::awaitable<Result<void>> open_websocket(
    PlainWebSocket& ws, const WebSocketTarget& target, std::chrono::steady_clock::time_point deadline);
[[nodiscard]] boost::asio::awaitable<Result<void>> open_websocket(
    TlsWebSocket& ws, const WebSocketTarget& target, std::chrono::steady_clock::time_point deadline);

}  // namespace pelmora
