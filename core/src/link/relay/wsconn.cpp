/*
 * Carries datagrams over one WebSocket, with a queue and a coroutine between caller and socket in
 * each direction. connect() checks the joined URL, builds a plain or TLS stream and lets open()
 * finish the upgrade, start both loops and return a WsConn that holds only the outer ends of the
 * queues. send() and recv() touch the queues alone, while the loops turn datagrams into batches
 * and back. The loops share the channel through a shared_ptr, so the stream lives on until both
 * have ended.
 */
#include "link/relay/wsconn.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/log.h"
#include "link/datagram_socket.h"
#include "link/relay/relay_url.h"
#include "web/user_agent.h"
#include "web/web_tls.h"
#include "web/websocket_open.h"

namespace pelmora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Datagram = WsConn::Datagram;

namespace {

// A datagram longer than this leaves in a batch of its own.
constexpr size_t kAloneAbove = WsConn::kBatchTarget - 3;

// Atomic because one counter serves all connections, whatever threads their executors run on. A
// loop is counted once its body starts, not when co_spawn is called.
std::atomic<size_t> g_running_loops{0};

// Counts one running relay loop for as long as it lives.
struct LoopCount {
    LoopCount() { g_running_loops.fetch_add(1); }
    ~LoopCount() { g_running_loops.fetch_sub(1); }
    LoopCount(const LoopCount&) = delete;
    LoopCount& operator=(const LoopCount&) = delete;
};

struct PlainChannel {
    explicit PlainChannel(const asio::any_io_executor& ex) : ws(ex) {}
    PlainWebSocket ws;
};

// The order of the members matters: ws is built from *ctx, and members are destroyed in reverse,
// so ctx must be declared first.
struct TlsChannel {
    TlsChannel(const asio::any_io_executor& ex, std::shared_ptr<ssl::context> context)
        : ctx(std::move(context)), ws(ex, *ctx) {}
    std::shared_ptr<ssl::context> ctx;  // outlives the stream
    TlsWebSocket ws;
};

// Each datagram is awaited into the bounded queue before the next message is read, so a slow
// recv() fills the queue and then stops the reading, which lets TCP hold the relay back. This loop
// never closes the WebSocket; write_loop does that.
template <typename Channel>
asio::awaitable<void> read_loop(std::shared_ptr<Channel> channel, AsyncQueue<Datagram>::Sender incoming) {
    LoopCount running;
    beast::flat_buffer buffer;
    for (;;) {
        // A Close from the relay, the end of the stream and any failure end the loop alike;
        // Ping and Pong never complete a read.
        auto read = channel->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        auto [ec, size] = co_await std::move(read);
        if (ec == websocket::error::closed) {
            PELMORA_LOG_INFO(
                "relay", "closed by the relay: code ", channel->ws.reason().code, " \"",
                std::string_view(channel->ws.reason().reason.data(), channel->ws.reason().reason.size()),
                "\"");
        } else if (ec) {
            PELMORA_LOG_INFO("relay", "connection ended: ", ec.message());
        }
        if (ec) break;
        // A text message is dropped, but the buffer must still be emptied: async_read appends, so
        // the next message would otherwise follow the old bytes.
        if (!channel->ws.got_binary()) {
            buffer.consume(buffer.size());
            continue;
        }
        const auto data = buffer.cdata();
        // decode_batch copies the bytes out, so the buffer can be emptied before the datagrams are
        // delivered. An empty message gives no datagrams and the loop goes on.
        auto datagrams = decode_batch({static_cast<const uint8_t*>(data.data()), data.size()});
        buffer.consume(buffer.size());
        if (!datagrams) {
            PELMORA_LOG_WARN("relay", "malformed batch of ", data.size(), " bytes: the relay link ends");
            break;
        }
        for (auto& datagram : *datagrams) {
            auto deliver = incoming.send(std::move(datagram));
            Result<void> delivered = co_await std::move(deliver);
            if (!delivered) co_return;  // the WsConn is gone or shut down
        }
    }
}

// Once the stream is open, this loop alone calls async_write and async_close, because Beast allows
// neither while another write is pending. A read may run beside them.
template <typename Channel>
asio::awaitable<void> write_loop(std::shared_ptr<Channel> channel, AsyncQueue<Datagram>::Receiver outgoing) {
    LoopCount running;
    for (;;) {
        auto next = outgoing.recv();
        Result<Datagram> first = co_await std::move(next);
        if (!first) break;
        std::vector<Datagram> batch;
        // The length prefix adds 2, so 16382 bytes fill the target of 16384 alone, while 16381
        // give 16383 and may still take one more. With the largest second datagram that message
        // grows to 16383 + 16386 = 32769 bytes.
        const bool alone = first->size() > kAloneAbove;
        size_t total = first->size() + 2;
        batch.push_back(std::move(*first));
        // Whatever already waits rides along until the batch reaches its target size; the
        // datagram that crosses it is still taken.
        while (!alone && total < WsConn::kBatchTarget) {
            // try_recv does not wait, so a lone datagram leaves at once. An error here only ends
            // the gathering: the batch is still sent, and the next recv() deals with the queue's
            // state.
            Result<std::optional<Datagram>> more = outgoing.try_recv();
            if (!more || !*more) break;
            total += (*more)->size() + 2;
            batch.push_back(std::move(**more));
        }
        // asio::buffer only refers to these bytes, so message must stay alive until the write has
        // completed.
        const std::vector<uint8_t> message = encode_batch(batch);
        auto write = channel->ws.async_write(asio::buffer(message), asio::as_tuple(asio::use_awaitable));
        auto [ec, written] = co_await std::move(write);
        if (ec) {
            PELMORA_LOG_INFO("relay", "could not send: ", ec.message());
            break;
        }
    }
    // Later sends fail from here on; the relay gets a Close (bounded by the close timeout).
    outgoing.close();
    auto close = channel->ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    (void)co_await std::move(close);
}

// Completion handler of both loops. A normal end brings a null pointer; an exception is thrown on
// to whoever runs the executor instead of being lost.
void rethrow(std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
}

// target refers into connect()'s frame, which stays alive because connect() awaits this coroutine.
// The channel is passed by shared_ptr, as the loops keep it after this coroutine has ended.
template <typename Channel>
asio::awaitable<Result<std::shared_ptr<WsConn>>> open(std::shared_ptr<Channel> channel,
                                                      const RelayUrl& target,
                                                      std::chrono::milliseconds limit) {
    WebSocketTarget to{
        target.host,
        target.port,
        target.host_is_ip,
        target.host_header,
        target.target,
        [](websocket::request_type& request) { request.set(beast::http::field::user_agent, kUserAgent); }};
    auto opening = open_websocket(channel->ws, to, std::chrono::steady_clock::now() + limit);
    Result<void> opened = co_await std::move(opening);
    if (!opened) co_return std::move(opened).error();
    // A later close handshake gets kCloseLimit.
    websocket::stream_base::timeout timeouts{};
    // Silence is no fault on an open link: without an idle time-out or pings, Beast does not end a
    // quiet connection.
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    timeouts.handshake_timeout = WsConn::kCloseLimit;
    channel->ws.set_option(timeouts);
    // Beast sends text messages by default, and read_loop drops those.
    channel->ws.binary(true);
    // The relay's Close ends the link as soon as it is read. Beast answers it and then waits
    // for the relay to end the TCP connection (up to kCloseLimit); the read side ends here, so
    // a relay that resets the connection instead, or keeps it open, costs no wait.
    channel->ws.control_callback([ws = &channel->ws](websocket::frame_type kind, beast::string_view) {
        if (kind != websocket::frame_type::close) return;
        boost::system::error_code ignored;
        beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_receive, ignored);
    });

    auto [tx, outgoing] = AsyncQueue<Datagram>::bounded(WsConn::kOutgoingCapacity);
    auto [incoming, rx] = AsyncQueue<Datagram>::bounded(WsConn::kIncomingCapacity);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, read_loop(channel, std::move(incoming)), rethrow);
    asio::co_spawn(ex, write_loop(channel, std::move(outgoing)), rethrow);
    PELMORA_LOG_DEBUG("relay", "open");
    co_return std::make_shared<WsConn>(std::move(tx), std::move(rx));
}

}  // namespace

std::vector<uint8_t> encode_batch(std::span<const std::vector<uint8_t>> datagrams) {
    size_t total = 0;
    for (const auto& d : datagrams) total += d.size() + 2;
    std::vector<uint8_t> out;
    out.reserve(total);
    for (const auto& d : datagrams) {
        // A size of 300 is written as 0x01 0x2C. A size over 65535 would lose its upper bits and
        // misplace all that follows in the batch.
        out.push_back(static_cast<uint8_t>(d.size() >> 8));
        out.push_back(static_cast<uint8_t>(d.size()));
        out.insert(out.end(), d.begin(), d.end());
    }
    return out;
}

std::optional<std::vector<std::vector<uint8_t>>> decode_batch(std::span<const uint8_t> batch) {
    std::vector<std::vector<uint8_t>> out;
    size_t at = 0;
    while (at < batch.size()) {
        // The first test leaves at least two bytes, so the subtraction in the second cannot wrap
        // below zero. For 00 03 41 42 the rest is 4 - 0 - 2 = 2, less than 3, and the whole batch
        // is refused. A zero length gives an empty datagram.
        if (batch.size() - at < 2) return std::nullopt;
        const size_t n = (size_t{batch[at]} << 8) | batch[at + 1];
        if (batch.size() - at - 2 < n) return std::nullopt;
        const auto first = batch.begin() + static_cast<std::ptrdiff_t>(at + 2);
        out.emplace_back(first, first + static_cast<std::ptrdiff_t>(n));
        at += n + 2;
    }
    return out;
}

WsConn::WsConn(AsyncQueue<Datagram>::Sender tx, AsyncQueue<Datagram>::Receiver rx)
    : tx_(std::move(tx)), rx_(std::move(rx)) {}

WsConn::~WsConn() = default;

asio::awaitable<Result<std::shared_ptr<WsConn>>> WsConn::connect(std::string url, std::string token,
                                                                 WsOptions options) {
    PELMORA_LOG_INFO("relay", "opening ", log::loggable_url(url));
    // The token is joined only after the URL has been logged, and is checked along with it: a '#'
    // or a blank in the token refuses the whole URL.
    Result<RelayUrl> target = parse_relay_url(url + "?t=" + token);
    if (!target) {
        PELMORA_LOG_WARN("relay", "refused the granted URL: ", target.error().describe());
        co_return std::move(target).error();
    }
    auto ex = co_await asio::this_coro::executor;
    if (!target->tls) {
        auto opening = open(std::make_shared<PlainChannel>(ex), *target, options.open_limit);
        co_return co_await std::move(opening);
    }
    Result<std::shared_ptr<ssl::context>> ctx = web_client_tls(WebTrust{options.extra_anchors_pem});
    // Rewrapped so that a TLS setup fault has the same error kind as a refused URL.
    if (!ctx) co_return CoreError::signaling(ctx.error().text());
    auto opening = open(std::make_shared<TlsChannel>(ex, std::move(*ctx)), *target, options.open_limit);
    co_return co_await std::move(opening);
}

asio::awaitable<Result<size_t>> WsConn::send(std::span<const uint8_t> datagram) {
    if (datagram.size() > kMaxDatagram) {
        co_return CoreError::io("datagram of " + std::to_string(datagram.size()) +
                                " bytes is too large for the relay");
    }
    // The bytes are copied before the first wait, so the caller's span need not last while the
    // queue is full. Success means queued, not sent: a write that fails later shows only in later
    // sends.
    auto queue = tx_.send(Datagram(datagram.begin(), datagram.end()));
    Result<void> queued = co_await std::move(queue);
    if (!queued) co_return std::move(queued).error();
    co_return datagram.size();
}

asio::awaitable<Result<size_t>> WsConn::recv(std::span<uint8_t> buffer) {
    // The lock is held through the wait, so rx_ has one waiter at a time. The caller's buffer is
    // written after the wait and must last until the coroutine ends. A result of 0 comes from an
    // empty datagram or an empty buffer and is no end mark; the end comes as an error.
    auto lock = rx_lock_.lock();
    const AsyncMutex::Guard turn = co_await std::move(lock);
    auto next = rx_.recv();
    Result<Datagram> datagram = co_await std::move(next);
    if (!datagram) co_return std::move(datagram).error();
    const size_t n = std::min(buffer.size(), datagram->size());
    std::copy_n(datagram->begin(), n, buffer.begin());
    co_return n;
}

UdpEndpoint WsConn::local_addr() const { return {asio::ip::make_address_v4("10.255.0.3"), 1}; }

UdpEndpoint WsConn::remote_addr() const { return placeholder_peer_addr(); }

Result<void> WsConn::close() { return success(); }

void WsConn::shutdown() {
    // Both queues are safe to close from any thread: write_loop sends what is queued and
    // then the Close; read_loop stops at its next delivery, and a waiting recv() ends.
    tx_.close();
    rx_.close();
}

size_t WsConn::running_loops() { return g_running_loops.load(); }

}  // namespace pelmora
