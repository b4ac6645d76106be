/*
 * Sends HTTP/1.1 requests over plain or TLS connections and keeps idle ones for reuse. `send`
 * checks the URL, builds the message, takes an idle connection or opens a new one, and lets
 * `exchange` write the request and read the reply. One absolute deadline, fixed at the start,
 * covers lookup, connect, handshake, both directions and a possible second attempt. The idle pool
 * is the state that concurrent requests change; its lock is held only for short list work, never
 * across a co_await. Network errors are caught as error codes and returned as texts that name the
 * stage.
 */
#include "service/http_client.h"

#include <poll.h>

#include <map>
#include <mutex>
#include <variant>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/header_value.h"
#include "base/url.h"

namespace pelmora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// Idle connections kept per server, and how long one may stay idle before it is dropped.
constexpr size_t kIdlePerServer = 4;
constexpr auto kIdleLimit = std::chrono::seconds(30);

// Where a request goes, taken from its URL.
struct Target {
    bool tls = false;
    std::string host;  // name or IP literal without brackets
    uint16_t port = 0;
    std::string host_header;  // the Host header: the authority without user information
    std::string path;         // path and query, never empty
    [[nodiscard]] std::string server_key() const {
        return (tls ? "https://" : "http://") + host_header + ":" + std::to_string(port);
    }
};

Result<Target> parse_target(std::string_view text) {
    auto url = parse_url(text);
    if (!url) return CoreError::signaling(url.error().text());
    Target target;
    if (url->scheme == "https") {
        target.tls = true;
    } else if (url->scheme != "http") {
        return CoreError::signaling("invalid URL: unsupported scheme");
    }
    if (!url->has_authority || url->host.empty()) return CoreError::signaling("invalid URL: no host");
    if (!url->userinfo.empty()) {
        return CoreError::signaling("invalid URL: user information is not supported");
    }
    // An explicit port 0 is refused here; a missing port is fine and takes the scheme's default
    // below.
    if (url->port && *url->port == 0) return CoreError::signaling("invalid URL: invalid port number");
    const uint16_t default_port = target.tls ? 443 : 80;
    target.port = url->port.value_or(default_port);
    if (url->port == default_port) url->port.reset();
    target.host = url->host;
    target.host_header = url->host_and_port();
    target.path = url->target();
    return target;
}

http::verb to_verb(HttpMethod method) {
    switch (method) {
        case HttpMethod::Get: return http::verb::get;
        case HttpMethod::Post: return http::verb::post;
        case HttpMethod::Patch: return http::verb::patch;
        case HttpMethod::Delete: return http::verb::delete_;
    }
    return http::verb::get;
}

using PlainStream = beast::tcp_stream;
using TlsStream = ssl::stream<beast::tcp_stream>;

// One connection to a server, plain or TLS.
struct Connection {
    explicit Connection(PlainStream plain) : stream(std::in_place_type<PlainStream>, std::move(plain)) {}
    // Members are initialized in declaration order, not in the order of this list. `tls_context`
    // has to stay declared before `stream`, which dereferences it here and must be destroyed
    // first.
    Connection(PlainStream plain, std::shared_ptr<ssl::context> context)
        : tls_context(std::move(context)),
          stream(std::in_place_type<TlsStream>, std::move(plain), *tls_context) {}

    // Gives the TCP layer under either kind of stream, so that deadlines, the socket and the
    // executor are handled in one way.
    beast::tcp_stream& tcp() {
        return std::visit([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); }, stream);
    }

    // An idle connection that the server has closed (or that holds unasked-for bytes)
    // reads as ready; such a one is not reused.
    [[nodiscard]] bool looks_alive() {
        pollfd fd{};
        fd.fd = tcp().socket().native_handle();
        fd.events = POLLIN | POLLRDHUP;
        // The zero timeout makes poll return at once. Only 0, meaning no event, counts as alive; a
        // positive result (data, hang-up or error) and a failed call (-1) both rule the connection
        // out. `is_open` comes first so that a closed socket is not polled.
        return tcp().socket().is_open() && ::poll(&fd, 1, 0) == 0;
    }

    std::shared_ptr<ssl::context> tls_context;  // outlives the stream that uses it
    std::variant<PlainStream, TlsStream> stream;
    Clock::time_point idle_since{};
};

bool timed_out(const error_code& ec, Clock::time_point deadline) {
    // The clock is checked as well because the timer in `resolve` ends a lookup by cancelling it,
    // which arrives as operation_aborted and not as a timeout. Any error seen at or after the
    // deadline is therefore called a timeout.
    return ec == beast::error::timeout || Clock::now() >= deadline;
}

// Meant for an `ec` that is set: past the deadline the text says "timed out" even for a success
// code. A typical result is "connect: timed out".
std::string describe(std::string_view stage, const error_code& ec, Clock::time_point deadline) {
    if (timed_out(ec, deadline)) return std::string(stage) + ": timed out";
    return std::string(stage) + ": " + ec.message();
}

// A name lookup bounded by the deadline: the resolver has no time limit of its own.
asio::awaitable<Result<tcp::resolver::results_type>> resolve(const Target& target,
                                                             Clock::time_point deadline) {
    auto executor = co_await asio::this_coro::executor;
    auto resolver = std::make_shared<tcp::resolver>(executor);
    auto timer = std::make_shared<asio::steady_timer>(executor, deadline);
    // The handler owns a reference to the resolver because it may run after this coroutine has
    // finished. If the timer expires just as the lookup completes, the handler still gets a
    // success code and calls `cancel` on an object that must exist.
    timer->async_wait([resolver](const error_code& ec) {
        if (!ec) resolver->cancel();
    });
    error_code ec;
    auto results = co_await resolver->async_resolve(target.host, std::to_string(target.port),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    // Ends the wait early, so the handler and its resolver do not stay around until the deadline.
    timer->cancel();
    if (ec) co_return CoreError::signaling(describe("resolve " + target.host, ec, deadline));
    co_return results;
}

}  // namespace

struct HttpClient::Impl {
    HttpClientOptions options;
    std::shared_ptr<ssl::context> tls_context;

    std::mutex pool_lock;
    // guarded by pool_lock: idle connections per server key
    std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle;

    // An idle connection to the server that runs on `executor`, if one is still usable.
    std::unique_ptr<Connection> take_idle(const std::string& key, const asio::any_io_executor& executor) {
        // Declared before the lock guard, so it is destroyed after the lock is released. Closing
        // sockets then does not hold up other requests.
        std::vector<std::unique_ptr<Connection>> stale;  // closed outside the lock
        std::unique_ptr<Connection> found;
        {
            std::lock_guard lock(pool_lock);
            auto it = idle.find(key);
            if (it == idle.end()) return nullptr;
            auto& list = it->second;
            const auto now = Clock::now();
            for (auto conn = list.begin(); conn != list.end();) {
                // A connection stays bound to the executor it was opened on. Those of another
                // executor are left in the list for requests that run there.
                if ((*conn)->tcp().get_executor() != executor) {
                    ++conn;
                    continue;
                }
                // Ownership leaves the list before the erase, which then removes an empty pointer.
                // The connection ends up either returned or in `stale`.
                std::unique_ptr<Connection> candidate = std::move(*conn);
                conn = list.erase(conn);
                // A connection idle for 29 seconds may be reused, one idle for 30 is dropped. The
                // search goes from the longest idle to the newest and stops at the first usable
                // one, so later entries are not tested.
                if (!found && now - candidate->idle_since < kIdleLimit && candidate->looks_alive()) {
                    found = std::move(candidate);
                } else {
                    stale.push_back(std::move(candidate));
                }
                if (found) break;
            }
        }
        return found;
    }

    void put_idle(const std::string& key, std::unique_ptr<Connection> conn) {
        conn->idle_since = Clock::now();
        // Clears the deadline of the finished request; the next exchange sets its own.
        conn->tcp().expires_never();
        // Like `stale` above, declared before the guard so that the connection is closed after
        // unlocking.
        std::unique_ptr<Connection> dropped;
        std::lock_guard lock(pool_lock);
        auto& list = idle[key];
        list.push_back(std::move(conn));
        // With a, b, c and d in the list, adding e removes a, the one idle longest. The limit
        // counts the connections of all executors under this key together.
        if (list.size() > kIdlePerServer) {
            dropped = std::move(list.front());
            list.erase(list.begin());
        }
    }

    asio::awaitable<Result<std::unique_ptr<Connection>>> open(const Target& target,
                                                              Clock::time_point deadline) {
        auto executor = co_await asio::this_coro::executor;
        auto endpoints = co_await resolve(target, deadline);
        if (!endpoints) co_return std::move(endpoints).error();
        PlainStream plain(executor);
        // The deadline is a point in time, not a duration, so connecting gets only what the lookup
        // left over.
        plain.expires_at(deadline);
        error_code ec;
        co_await plain.async_connect(*endpoints, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return CoreError::signaling(describe("connect", ec, deadline));
        // A failure to set this option is ignored on purpose: it affects only latency. The
        // handshake below overwrites `ec`.
        plain.socket().set_option(tcp::no_delay(true), ec);
        if (!target.tls) co_return std::make_unique<Connection>(std::move(plain));

        auto conn = std::make_unique<Connection>(std::move(plain), tls_context);
        auto& tls = std::get<TlsStream>(conn->stream);
        // Must come before the handshake, which runs with the settings made on this handle for the
        // host name.
        if (auto prepared = prepare_tls_client(tls.native_handle(), target.host); !prepared) {
            co_return CoreError::signaling("tls: " + prepared.error().text());
        }
        conn->tcp().expires_at(deadline);
        co_await tls.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return CoreError::signaling(describe("tls handshake", ec, deadline));
        co_return conn;
    }
};

namespace {

// What one exchange on one connection gave.
struct Exchange {
    // Set as soon as the header has been read, even when the body then failed; `body_error` in the
    // response tells that case.
    std::optional<HttpResponse> response;
    std::string failure;    // set when there is no response
    bool stale = false;     // a reused connection that the server had closed: try a new one
    bool reusable = false;  // the connection may serve the next request
};

// Works on references, so the caller must keep the connection and the message alive until this
// completes; `send` holds both in its own frame.
asio::awaitable<Exchange> exchange(Connection& conn, const http::request<http::string_body>& message,
                                   bool reused, bool idempotent, bool read_body_on_success, size_t body_limit,
                                   Clock::time_point deadline) {
    Exchange out;
    error_code ec;
    conn.tcp().expires_at(deadline);
    co_await std::visit(
        [&](auto& stream) {
            // Both stream types give the same awaitable type here, which std::visit requires. The
            // visit only creates the operation; the co_await outside runs it.
            return http::async_write(stream, message, asio::redirect_error(asio::use_awaitable, ec));
        },
        conn.stream);
    if (ec) {
        // A write that fails on a reused connection counts as stale for every method. After a sent
        // request the condition is narrower, see below. A timeout is never stale, since no time is
        // left for another attempt.
        out.stale = reused && !timed_out(ec, deadline);
        out.failure = describe("send", ec, deadline);
        co_return out;
    }

    // One buffer serves both reads: reading the header may already pull in the start of the body,
    // which the second read has to find here.
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Set before reading starts; otherwise the parser's own default limit would apply.
    parser.body_limit(body_limit);
    co_await std::visit(
        [&](auto& stream) {
            return http::async_read_header(stream, buffer, parser,
                                           asio::redirect_error(asio::use_awaitable, ec));
        },
        conn.stream);
    if (ec) {
        // The forms in which a close by the server shows up: a clean end, a reset, or a TLS stream
        // cut off without its closing message.
        const bool closed_before_reply = ec == http::error::end_of_stream ||
                                         ec == asio::error::connection_reset || ec == asio::error::eof ||
                                         ec == ssl::error::stream_truncated;
        // The request was sent, so the server may have acted on it. A GET on a reused connection
        // that ends with no reply byte is repeated; a POST in the same situation is reported as
        // failed.
        out.stale =
            reused && idempotent && closed_before_reply && buffer.size() == 0 && !timed_out(ec, deadline);
        out.failure = describe("receive", ec, deadline);
        co_return out;
    }

    HttpResponse response;
    response.status = parser.get().result_int();
    const bool success = response.status >= 200 && response.status <= 299;
    // The body of a refusal is read even when the caller wants none on success, because it can
    // carry the service's error text.
    if (!success || read_body_on_success) {
        co_await std::visit(
            [&](auto& stream) {
                return http::async_read(stream, buffer, parser,
                                        asio::redirect_error(asio::use_awaitable, ec));
            },
            conn.stream);
        if (ec) {
            // A broken body does not undo the reply: the status is known and still goes to the
            // caller.
            response.body_error = describe("reply body", ec, deadline);
        } else {
            response.body = std::move(parser.get().body());
        }
    }
    // The next reply must start at a clean boundary. A body left unread keeps the parser
    // unfinished, so the connection is given up unless the reply had none. Bytes left in the
    // buffer would be lost with it and spoil the next reply, and a body that ends only by closing
    // leaves nothing to reuse.
    out.reusable = !ec && parser.is_done() && parser.keep_alive() && !parser.need_eof() && buffer.size() == 0;
    out.response = std::move(response);
    co_return out;
}

}  // namespace

std::shared_ptr<HttpClient> HttpClient::create(HttpClientOptions options) {
    auto impl = std::make_shared<Impl>();
    // Reads `options.trust`, so it has to stay ahead of the move of `options` below.
    auto context = web_client_tls(options.trust);
    if (!context) fatal("http client");
    impl->tls_context = std::move(context).value();
    impl->options = std::move(options);
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

HttpClient::~HttpClient() = default;

asio::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request) {
    const std::shared_ptr<Impl> impl = impl_;  // the exchange outlives a release of the client
    // Both attempts share this limit: with a timeout of 10 seconds and 2 spent on a dead
    // connection, the second attempt has 8.
    const Clock::time_point deadline = Clock::now() + impl->options.timeout;

    auto target = parse_target(request.url);
    if (!target) co_return std::move(target).error();

    http::request<http::string_body> message{to_verb(request.method), target->path, 11};
    message.set(http::field::host, target->host_header);
    message.set(http::field::user_agent, kUserAgent);
    if (request.bearer) {
        std::string authorization = "Bearer " + *request.bearer;
        // The token stays out of every description.
        if (!is_valid_header_value(authorization)) {
            co_return CoreError::signaling("failed to parse header value");
        }
        message.set(http::field::authorization, authorization);
    }
    if (request.json_body) {
        message.set(http::field::content_type, "application/json");
        message.body() = std::move(*request.json_body);
    }
    // Sets Content-Length from the body, so it must follow the assignment of the body.
    message.prepare_payload();

    const auto executor = co_await asio::this_coro::executor;
    const std::string key = target->server_key();
    // A kept connection that the server closed while it was idle fails at once; the request
    // then goes out once more on a fresh connection (a request whose reply failed only when
    // it may be repeated).
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The second attempt skips the pool, because other idle connections to the same server may
        // have been closed as well.
        std::unique_ptr<Connection> conn = attempt == 0 ? impl->take_idle(key, executor) : nullptr;
        // Has to be recorded before `conn` is replaced by a new connection, since it decides
        // whether a failure may be stale.
        const bool reused = conn != nullptr;
        if (!conn) {
            auto opened = co_await impl->open(*target, deadline);
            if (!opened) co_return std::move(opened).error();
            conn = std::move(opened).value();
        }
        // Only a request that may be repeated safely goes out again after the reply failed.
        const bool idempotent = request.method == HttpMethod::Get || request.method == HttpMethod::Delete;
        Exchange result = co_await exchange(*conn, message, reused, idempotent, request.read_body_on_success,
                                            impl->options.body_limit, deadline);
        // `exchange` reports stale only for reused connections, so a fresh one never leads to
        // another round and a request is repeated at most once. The failed connection is closed as
        // `conn` leaves scope.
        if (result.stale) continue;
        if (!result.response) co_return CoreError::signaling(std::move(result.failure));
        // A connection that is not handed back here is closed when `conn` is destroyed.
        if (result.reusable) impl->put_idle(key, std::move(conn));
        co_return std::move(*result.response);
    }
    co_return CoreError::signaling("send: connection closed");
}

}  // namespace pelmora
