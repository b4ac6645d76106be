/*
 * Opens a WebSocket to the signaling service, waits for its welcome, then moves signals both ways
 * until either side ends the connection. `connect_with` validates the URL and token, opens the
 * link, judges the first inbound item and then starts two runtime tasks: `read_loop`, which sorts
 * incoming frames, and `keepalive`, which pings. Signals go to the queue of a session registered
 * through `expect`, or else into a bounded inbox read by `recv`; presence and ICE servers go into
 * watches. The tasks and the `WsSignaling` object share the link, the flags and the routes through
 * shared pointers, and the tasks hold no reference to the object itself. Its destructor can
 * therefore run while they are active, and stops them through the cancel token and the socket.
 */
#include "signaling_ws.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <functional>

#include "http_client.h"
#include "runtime.h"
#include "util/header_value.h"
#include "util/log.h"
#include "util/url.h"
#include "util/with_timeout.h"

namespace pelmora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using log::loggable_url;
using log::without_quoted_values;

CoreError sig_err(std::string_view description) { return CoreError::signaling(std::string(description)); }

namespace signaling_detail {

// One inbound item of the WebSocket.
struct Inbound {
    enum class Kind : uint8_t { Text, Binary, Close, End, Error };
    Kind kind = Kind::End;
    std::string data;         // Text, Binary: the message; Close: the reason
    uint16_t close_code = 0;  // Close: 0 for a Close message without a close frame
    error_code ec;            // Error
};

// The WebSocket of one connection, plain or over TLS, behind a small interface so that
// the tasks need not know which. Runtime thread only.
struct Link {
    // Links are held as `shared_ptr<Link>` while the real object is a `LinkOf`; the virtual
    // destructor also covers any other way of deleting through the base.
    virtual ~Link() = default;

    // The only way to write: every writer holds it for one whole frame.
    AsyncMutex sink;
    // Called when a Ping or Pong arrives (inside a read).
    std::function<void()> on_control;
    // What the stream refers to and must outlive it (the TLS context); released last.
    std::shared_ptr<void> keep_alive;

    virtual asio::awaitable<error_code> write_text(const std::string& text) = 0;
    // Success means that the Ping frame was written, not that a Pong came back. An answer shows up
    // later, inside a read, through `on_control`.
    virtual asio::awaitable<error_code> ping() = 0;
    // A Close frame without a code, then the closing handshake.
    virtual asio::awaitable<error_code> close() = 0;
    // One call yields one whole message or the end of the connection. Failures come back as an
    // `Inbound` kind rather than as an exception, so the caller has to look at `kind` before using
    // the other fields.
    virtual asio::awaitable<Inbound> read() = 0;
    // Ends the connection at once; a pending read fails.
    virtual void close_socket() = 0;
};

// The one implementation of `Link`, instantiated with a plain TCP stream for ws and with a TLS
// stream over TCP for wss. `get_lowest_layer` reaches the TCP stream in both cases, so the
// shutdown code needs no variants.
template <typename Next>
struct LinkOf final : Link {
    // The arguments pass through the WebSocket to the constructor of `Next`: the TCP stream alone,
    // or the TCP stream and the TLS context.
    template <typename... Args>
    explicit LinkOf(Args&&... args) : ws(std::forward<Args>(args)...) {
        // The callback captures `this`, so the object must keep its address for as long as the
        // stream exists; `open_link` creates it in place with `make_shared`. Beast calls it from
        // within a read, which means Pings and Pongs are noticed only while a read is running.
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
        // The reason is copied before the shutdown, since `read` tests `close_seen` ahead of the
        // error code. The read that is under way will probably fail because of the shutdown below,
        // and that error must not hide the Close.
        close_seen = ws.reason();
        error_code ignored;
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_receive, ignored);
    }

    // `text` is taken by reference and the write does not copy it, so the caller has to keep the
    // string alive until this coroutine finishes. The caller also holds `sink`; no lock is taken
    // here.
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
        // `async_read` appends to the buffer, so bytes left from an earlier message would become
        // the start of this one. Clearing keeps the allocated capacity for reuse.
        buffer.clear();
        error_code ec;
        co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        Inbound item;
        // The order of these tests matters: Close first, then the ways a peer can end the stream
        // without a Close frame, then real errors. A Close followed by a connection reset is thus
        // reported as Close with its code, not as Error.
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

    // Errors are ignored because the peer may already have gone. Closing the TCP stream cancels
    // its pending operations, which is what wakes a waiting `read` and so ends `read_loop`.
    void close_socket() override {
        error_code ignored;
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws).close();
    }

    // Members of the derived class are destroyed before those of the base, so the stream is gone
    // by the time `Link::keep_alive` lets go of the TLS context. Moving `keep_alive` down into
    // this class would make that depend on declaration order.
    websocket::stream<Next> ws;
    beast::flat_buffer buffer;
    std::optional<websocket::close_reason> close_seen;  // the service's Close, once read
};

// Fired once by release or by the keep-alive; the keep-alive waits on it.
struct CancelToken {
    CancelToken() {
        auto [sender, receiver] = AsyncWatch<bool>::make(false);
        tx.emplace(std::move(sender));
        rx.emplace(std::move(receiver));
    }

    void fire() {
        // The exchange lets just the first caller through. The keep-alive and the destructor may
        // both fire the token, and the second call then does nothing.
        if (!fired.exchange(true)) tx->set(true);
    }

    asio::awaitable<void> wait() {
        // A token that fired earlier returns at once. Otherwise the first change of the watch is
        // enough, because `fire` sets it at most once; the value carried by the change is not
        // needed.
        if (fired.load()) co_return;
        auto changed = co_await rx->changed(0);
        (void)changed;
    }

    std::atomic<bool> fired{false};
    std::optional<AsyncWatch<bool>::Sender> tx;
    std::optional<AsyncWatch<bool>::Receiver> rx;
};

}  // namespace signaling_detail

using signaling_detail::CancelToken;
using signaling_detail::Inbound;
using signaling_detail::Link;
using signaling_detail::LinkOf;

// What `connect_with` hands to the constructor: the receiving ends of the queue and watches, and
// the state shared with the tasks. Here `sink` is the whole link, while `link->sink` is the mutex
// that guards writing.
struct WsSignaling::Parts {
    std::shared_ptr<Link> sink;
    std::shared_ptr<std::atomic<bool>> closed;
    std::shared_ptr<std::atomic<uint32_t>> close_code;
    std::shared_ptr<CancelToken> cancel;
    AsyncQueue<Result<Signal>>::Receiver inbox;
    std::shared_ptr<Routes> routes;
    AsyncWatch<PresenceList>::Receiver presence;
    AsyncWatch<std::optional<IceServers>>::Receiver ice_servers;
};

namespace {

// With 64 entries unread, the next signal bound for the inbox is dropped rather than queued. This
// bounds the memory used when nobody calls `recv`.
constexpr size_t kInboxCapacity = 64;
// 1,048,576 bytes. Beast fails the read of a longer message, which `read` reports as Error, so one
// oversized message ends the connection.
constexpr size_t kMessageLimit = 1024 * 1024;
// Bounds the wait for the write lock and the closing handshake together, so a send that is stuck
// cannot keep a released connection open for longer.
constexpr auto kCloseLimit = std::chrono::seconds(2);

// What the reader task holds.
struct Reader {
    std::shared_ptr<Link> link;
    // The reader owns the sending ends, and their receivers sit in `WsSignaling`. Closing them at
    // the end of `read_loop` is how receivers learn that nothing more will come.
    AsyncQueue<Result<Signal>>::Sender inbox;
    AsyncWatch<WsSignaling::PresenceList>::Sender presence;
    AsyncWatch<std::optional<IceServers>>::Sender ice_servers;
    std::shared_ptr<WsSignaling::Routes> routes;
    // Set by whichever notices the end first: the reader, the keep-alive or the destructor. It
    // goes from false to true and is not set back.
    std::shared_ptr<std::atomic<bool>> closed;
    // Stays 0 unless a Close was read, so 0 covers both a connection that is still open and one
    // that ended without a code.
    std::shared_ptr<std::atomic<uint32_t>> close_code;
    std::shared_ptr<CancelToken> cancel;
    std::shared_ptr<QuicClock> clock;
    QuicClock::time_point started_at;
    // Time of the last inbound frame in milliseconds after `started_at`, written by the reader and
    // read by the keep-alive. Both must measure from the same clock and the same start for the
    // difference to mean anything.
    std::shared_ptr<std::atomic<uint64_t>> last_rx_ms;
};

uint64_t millis_since(const QuicClock& clock, QuicClock::time_point start) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
    // A negative count would wrap to a huge unsigned number: -5 ms cast directly becomes about
    // 1.8e19, which would look like endless silence or a time far ahead. It is clamped to 0
    // instead.
    return elapsed.count() < 0 ? 0 : static_cast<uint64_t>(elapsed.count());
}

// Decides which parser a message goes to. "error" is in this list, so after the welcome an error
// is routed to its session as a signal, whereas before the welcome `judge_first` reads it as a
// service frame.
bool is_signal_type(std::string_view type) {
    return type == "offer" || type == "answer" || type == "reject" || type == "bye" || type == "error" ||
           type == "relay-grant";
}

// Used after parsing has failed, to tell a broken frame of a known type, worth a warning, from a
// type that is merely unknown.
bool is_service_frame_type(std::string_view type) {
    return type == "welcome" || type == "presence" || type == "ice-servers";
}

// Puts a signal into its session's queue, or else into the inbox without waiting.
void route(Reader& reader, Signal signal) {
    if (const auto* error = signal.get_if<Signal::Error>()) {
        PELMORA_LOG_INFO("signaling", "the service reports \"", error->code, "\" for session ", error->sid);
    }
    if (!signal.sid().empty()) {
        // The lock guards the map against `expect` and `forget`. It may be held across `try_send`
        // because that does not wait, but no `co_await` may be added inside this scope.
        std::lock_guard lock(reader.routes->lock);
        auto it = reader.routes->senders.find(signal.sid());
        if (it != reader.routes->senders.end()) {
            // The send consumes its argument even if the queue refuses it, so a copy is offered.
            // The original is still needed for the log line and for the fallback to the inbox.
            Signal copy = signal;
            if (it->second.try_send(std::move(copy)) == TrySend::Sent) {
                PELMORA_LOG_DEBUG("signaling", "received ", signal.type(), " signal of session ",
                                  signal.sid());
                return;
            }
        }
    }
    Result<Signal> entry = signal;
    // An error that reaches the inbox becomes a failed `Result` holding only its code, so `recv`
    // returns it as an error. In a session's own queue it stays a `Signal::Error` with its session
    // id.
    if (const auto* error = signal.get_if<Signal::Error>()) entry = CoreError::signaling(error->code);
    // A full inbox or one nobody holds costs this signal, never the reader's pace.
    const TrySend queued = reader.inbox.try_send(std::move(entry));
    if (queued == TrySend::Full) {
        PELMORA_LOG_WARN("signaling", "inbox full (", kInboxCapacity, " entries): dropped a ", signal.type(),
                         " signal of session ", signal.sid());
    } else if (queued == TrySend::Closed) {
        PELMORA_LOG_DEBUG("signaling", "no reader: dropped a ", signal.type(), " signal of session ",
                          signal.sid());
    } else {
        PELMORA_LOG_DEBUG("signaling", "received ", signal.type(), " signal of session ", signal.sid(),
                          " (into the inbox)");
    }
}

void dispatch_text(Reader& reader, const std::string& text) {
    auto value = parse_json(text);
    if (!value) {
        PELMORA_LOG_WARN("signaling", "dropped a text message that is not JSON (", text.size(),
                         " bytes): ", without_quoted_values(value.error().text()));
        return;
    }
    const JsonValue* type = value->find("type");
    // Stays null when "type" is missing or is not a string. Such a message skips the signal
    // branch, and if `read_service_frame` refuses it, it is logged as malformed rather than as
    // unknown.
    const std::string* type_text = type != nullptr ? type->as_string() : nullptr;
    if (type_text != nullptr && is_signal_type(*type_text)) {
        auto signal = read_signal(*value);
        if (signal) {
            route(reader, std::move(signal).value());
        } else {
            PELMORA_LOG_WARN("signaling", "dropped a malformed ", *type_text, " signal (", text.size(),
                             " bytes): ", without_quoted_values(signal.error().text()));
        }
        return;
    }
    auto frame = read_service_frame(*value);
    if (!frame) {
        if (type_text != nullptr && !is_service_frame_type(*type_text)) {
            // A newer service may send frames this core does not know.
            PELMORA_LOG_DEBUG("signaling", "skipped a frame of unknown type (", text.size(), " bytes)");
        } else {
            PELMORA_LOG_WARN("signaling", "dropped a malformed service frame (", text.size(),
                             " bytes): ", without_quoted_values(frame.error().text()));
        }
        return;
    }
    // A Welcome that arrives again matches neither branch and is ignored. Each update replaces the
    // previous value of its watch, so a reader of the watch gets the latest list and not a
    // history.
    if (const auto* presence = frame->get_if<ServiceFrame::Presence>()) {
        PELMORA_LOG_DEBUG("signaling", "presence: ", presence->devices.size(), " devices, ",
                          std::count_if(presence->devices.begin(), presence->devices.end(),
                                        [](const Presence& device) { return device.online; }),
                          " online");
        reader.presence.set(presence->devices);
    } else if (const auto* servers = frame->get_if<ServiceFrame::IceServers>()) {
        PELMORA_LOG_DEBUG("signaling", "ICE servers: ", servers->stun.size(), " STUN, ", servers->turn.size(),
                          " TURN");
        reader.ice_servers.set(*servers);
    }
}

// How the connection ended, when `item` ends it.
void log_connection_end(const Inbound& item) {
    switch (item.kind) {
        case Inbound::Kind::Close:
            PELMORA_LOG_INFO("signaling", "closed by the service: code ", item.close_code, " \"", item.data,
                             "\"");
            break;
        case Inbound::Kind::End:
            PELMORA_LOG_INFO("signaling", "connection ended by the service without a Close frame");
            break;
        case Inbound::Kind::Error:
            PELMORA_LOG_INFO("signaling", "connection failed: ", item.ec.message());
            break;
        case Inbound::Kind::Text:
        case Inbound::Kind::Binary: break;
    }
}

asio::awaitable<void> read_loop(Reader reader) {
    // Ping and Pong frames count as inbound frames too.
    std::weak_ptr<std::atomic<uint64_t>> last_rx = reader.last_rx_ms;
    const QuicClock::time_point started_at = reader.started_at;
    // Without this, a quiet service that merely answers Pings would look silent to the keep-alive,
    // since `read` does not return for control frames. The counter is held weakly so that the
    // callback stored in the link does not extend its life.
    reader.link->on_control = [last_rx, clock = reader.clock, started_at] {
        if (auto shared = last_rx.lock()) shared->exchange(millis_since(*clock, started_at));
    };
    // Each round takes one inbound item; the loop ends with the connection.
    for (;;) {
        Inbound item = co_await reader.link->read();
        // Once the token has fired, the end was caused on this side, by a release or by the
        // keep-alive, and is not logged as something the service did.
        if (!reader.cancel->fired.load()) log_connection_end(item);
        // A fired token also discards an item that was read successfully: after a release no
        // further signal is routed.
        if (item.kind == Inbound::Kind::End || reader.cancel->fired.load()) break;
        reader.last_rx_ms->exchange(millis_since(*reader.clock, reader.started_at));
        if (item.kind == Inbound::Kind::Error) break;
        if (item.kind == Inbound::Kind::Close) {
            reader.close_code->exchange(item.close_code);
            break;
        }
        // Binary messages are dropped without a log entry, but they have already counted as a sign
        // of life above.
        if (item.kind == Inbound::Kind::Text) dispatch_text(reader, item.data);
    }
    reader.link->on_control = nullptr;
    // The end, in this order: closed, then the inbox ends (what it holds is still handed
    // out, then Closed), then both watches close.
    reader.closed->exchange(true);
    reader.inbox.close();
    reader.presence.close();
    reader.ice_servers.close();
}

// Takes the write lock like any other writer, so a ping can wait behind a long send. The caller's
// time limit covers that wait as well as the write.
asio::awaitable<bool> ping_once(std::shared_ptr<Link> link) {
    AsyncMutex::Guard guard = co_await link->sink.lock();
    const error_code ec = co_await link->ping();
    co_return !ec;
}

// Waits until `clock` reaches `at`; true when the connection was released meanwhile.
asio::awaitable<bool> wait_until(QuicClock& clock, QuicClock::time_point at, CancelToken& cancel) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // The clock's timer ends a wait that would otherwise last for ever.
    auto due = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    // `due` is set to the end of time and is ended only by being cancelled, so the deadline
    // follows the injected `clock` rather than the system's steady clock. The callback shares
    // ownership of `due`, which keeps it valid if it runs after this coroutine has finished.
    const std::unique_ptr<QuicClock::Timer> timer = clock.timer(executor);
    timer->arm(at, [due] { due->cancel(); });
    // The first of the two to finish wins, and the group then cancels the other and waits for it
    // to stop. No wait on `cancel` is therefore left behind when the coroutine returns.
    auto race = asio::experimental::make_parallel_group(
                    asio::co_spawn(executor, cancel.wait(), asio::deferred), due->async_wait(asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // A named operation, not a temporary of the co_await expression (see with_timeout).
    const auto outcome = co_await std::move(race);
    // The first element of the outcome lists the operations in the order they finished. Index 0 is
    // the wait on `cancel` and index 1 is the timer, so swapping the arguments above would invert
    // the result.
    co_return std::get<0>(outcome)[0] == 0;
}

asio::awaitable<void> keepalive(std::shared_ptr<Link> link, std::chrono::nanoseconds ping_interval,
                                std::shared_ptr<QuicClock> clock, QuicClock::time_point started_at,
                                std::shared_ptr<std::atomic<uint64_t>> last_rx_ms,
                                std::shared_ptr<std::atomic<bool>> closed,
                                std::shared_ptr<CancelToken> cancel) {
    const double interval_seconds = std::chrono::duration<double>(ping_interval).count();
    // With an interval of 20 s this is 50 s. If nothing is heard after the start, the rounds at 20
    // s and 40 s still ping, and the round at 60 s finds 60 s of silence and gives up. Detection
    // thus happens on a round, not exactly at 2.5 intervals.
    const auto dead_after = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(interval_seconds * 2.5));
    const auto interval = std::chrono::duration_cast<QuicClock::time_point::duration>(ping_interval);
    // The rounds keep to their schedule, one interval apart from the start, however long a
    // ping took; a round that starts late is followed by one at once, not by a burst.
    QuicClock::time_point next = started_at;
    // Each round waits for its time; the loop ends with the connection.
    for (;;) {
        // With 20 s rounds, if the one after 20 s can only be scheduled at 65 s, `next` is max(40,
        // 65) = 65. It runs at once, the following one is due at 85 s, and the missed round at 40
        // s is not made up.
        next = std::max(next + interval, clock->now());
        auto waiting = wait_until(*clock, next, *cancel);
        const bool cancelled = co_await std::move(waiting);
        if (cancelled) co_return;
        const uint64_t now_ms = millis_since(*clock, started_at);
        const uint64_t rx_ms = last_rx_ms->load();
        // The values are unsigned, so the comparison prevents a wrap if the reader's stamp is not
        // older than `now_ms`. For example, 60000 and 45000 give 15000 ms of silence.
        const auto silence = std::chrono::milliseconds(now_ms > rx_ms ? now_ms - rx_ms : 0);
        bool alive = silence <= dead_after;
        if (alive) {
            auto pinging = with_timeout(ping_interval, ping_once(link));
            const std::optional<bool> pinged = co_await std::move(pinging);
            // The reader sets `closed` when it ends but does not fire `cancel`, so this check is
            // how the keep-alive notices that the connection is already over. An empty `pinged`
            // means the time limit passed, which counts as a failed ping.
            alive = !closed->load() && pinged.value_or(false);
        }
        if (!alive) {
            PELMORA_LOG_WARN("signaling", "keep-alive: nothing heard for ", silence.count(),
                             " ms or the ping failed; the connection is taken as dead");
            closed->exchange(true);
            // Fired before the socket is closed, so that when the pending read fails the reader
            // already sees the token and does not log the failure a second time.
            cancel->fire();
            link->close_socket();
            co_return;
        }
    }
}

// Says goodbye politely on a released connection. It owns the link through its parameter, as the
// `WsSignaling` that held it may be gone before this runs.
asio::awaitable<void> close_task(std::shared_ptr<Link> link) {
    auto close_once = [](std::shared_ptr<Link> l) -> asio::awaitable<void> {
        // Waits for a send in progress to finish its frame, so the Close comes after a complete
        // message.
        AsyncMutex::Guard guard = co_await l->sink.lock();
        const error_code ec = co_await l->close();
        (void)ec;
    };
    auto closing = close_once(link);
    auto bounded = with_timeout(kCloseLimit, std::move(closing));
    const bool done = co_await std::move(bounded);
    (void)done;
    // Runs whether the handshake finished or timed out. It also ends the reader if its read is
    // still pending.
    link->close_socket();
}

// The first inbound item, or an exception when the wait is cancelled.
asio::awaitable<std::optional<Inbound>> first_item(std::shared_ptr<Link> link) {
    auto control_first = std::make_shared<bool>(false);
    Link* raw = link.get();
    // The callback is stored inside the link, so a `shared_ptr` captured here would make the link
    // own itself; the raw pointer is valid because this coroutine holds `link`. Closing the socket
    // forces the read to return, as it would otherwise go on waiting for a message after the Ping
    // or Pong.
    link->on_control = [control_first, raw] {
        *control_first = true;
        raw->close_socket();
    };
    Inbound item = co_await link->read();
    link->on_control = nullptr;
    // Must come before the test for an aborted operation. The callback's own `close_socket` can
    // abort the read too, and that has to be reported as a control frame, not thrown as a
    // cancellation.
    if (*control_first) co_return std::nullopt;
    if (item.kind == Inbound::Kind::Error && item.ec == asio::error::operation_aborted) {
        throw boost::system::system_error(item.ec);
    }
    co_return item;
}

// What the welcome wait makes of the first item.
Result<void> judge_first(const std::optional<Inbound>& item) {
    if (!item) return sig_err("closed");  // a Ping or Pong
    switch (item->kind) {
        case Inbound::Kind::End:
        case Inbound::Kind::Binary: return sig_err("closed");
        case Inbound::Kind::Error: return sig_err(item->ec.message());
        case Inbound::Kind::Close:
            // Without a code there is no reason to pass on, so the text is fixed. Code 4401 gets
            // its own text for a refused login, and other codes return the reason sent by the
            // service.
            if (item->close_code == 0) return sig_err("closed");
            if (item->close_code == 4401) return sig_err("unauthorized");
            return sig_err(item->data);
        case Inbound::Kind::Text: break;
    }
    auto frame = parse_service_frame(item->data);
    if (frame && frame->get_if<ServiceFrame::Welcome>()) return success();
    if (frame) {
        if (const auto* error = frame->get_if<ServiceFrame::Error>()) return sig_err(error->code);
    }
    return sig_err("expected welcome");
}

// Must be called before the WebSocket handshake, because the decorator adds its headers to the
// upgrade request while that is being built.
template <typename Next>
void prepare_websocket(websocket::stream<Next>& ws, std::string authorization) {
    websocket::stream_base::timeout timeouts{};
    // Beast's own timers are switched off so that they do not compete with the limits kept here:
    // `keepalive` detects silence and `close_task` bounds the closing handshake.
    timeouts.handshake_timeout = websocket::stream_base::none();
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    ws.read_message_max(kMessageLimit);
    ws.set_option(websocket::stream_base::decorator(
        [authorization = std::move(authorization)](websocket::request_type& request) {
            request.set(beast::http::field::authorization, authorization);
            request.set(beast::http::field::user_agent, kUserAgent);
        }));
}

// TCP, TLS for wss, then the upgrade; no time limit of its own.
asio::awaitable<Result<std::shared_ptr<Link>>> open_link(const Url& url, std::string authorization,
                                                         const WebTrust& trust) {
    // Each step runs only if the previous one succeeded, and a failure returns its message as a
    // signaling error. Leaving early destroys the stream or link made so far, which closes its
    // socket.
    auto executor = co_await asio::this_coro::executor;
    const bool tls = url.scheme == "wss";
    const uint16_t port = url.port.value_or(tls ? 443 : 80);
    error_code ec;
    tcp::resolver resolver(executor);
    auto endpoints = co_await resolver.async_resolve(url.host, std::to_string(port),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return sig_err(ec.message());
    beast::tcp_stream tcp_stream(executor);
    co_await tcp_stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return sig_err(ec.message());
    // Turns off Nagle's algorithm so that small signals are sent without delay. A failure is not
    // checked, and the next awaited step overwrites `ec`, so it does not stop the connection.
    tcp_stream.socket().set_option(tcp::no_delay(true), ec);

    Url host_url = url;
    // The Host header leaves out a port that is the default of the scheme: for wss, port 443 is
    // dropped but 8443 is kept. The change is made on a copy, and the connection itself uses
    // `port` from above.
    if (host_url.port == (tls ? 443 : 80)) host_url.port.reset();
    const std::string host = host_url.host_and_port();
    const std::string target = url.target();

    if (!tls) {
        auto link = std::make_shared<LinkOf<beast::tcp_stream>>(std::move(tcp_stream));
        prepare_websocket(link->ws, std::move(authorization));
        co_await link->ws.async_handshake(host, target, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return sig_err(ec.message());
        co_return std::shared_ptr<Link>(std::move(link));
    }

    auto context = web_client_tls(trust);
    if (!context) co_return sig_err(context.error().text());
    auto link = std::make_shared<LinkOf<ssl::stream<beast::tcp_stream>>>(std::move(tcp_stream), **context);
    link->keep_alive = *context;
    auto& tls_stream = link->ws.next_layer();
    // The SSL handle has to be prepared for `url.host` before the TLS handshake, which works with
    // the settings it finds there.
    if (auto prepared = prepare_tls_client(tls_stream.native_handle(), url.host); !prepared) {
        co_return sig_err(prepared.error().text());
    }
    co_await tls_stream.async_handshake(ssl::stream_base::client,
                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return sig_err(ec.message());
    // The TLS handshake is complete at this point, so the bearer token in the upgrade request
    // travels encrypted.
    prepare_websocket(link->ws, std::move(authorization));
    co_await link->ws.async_handshake(host, target, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return sig_err(ec.message());
    co_return std::shared_ptr<Link>(std::move(link));
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<WsSignaling>>> WsSignaling::connect(std::string ws_url,
                                                                           std::string device_id,
                                                                           std::string token) {
    WsSignalingOptions options;
    co_return co_await connect_with(std::move(ws_url), std::move(device_id), std::move(token),
                                    std::move(options));
}

asio::awaitable<Result<std::shared_ptr<WsSignaling>>> WsSignaling::connect_with(
    std::string ws_url, std::string device_id, std::string token, std::chrono::nanoseconds ping_interval) {
    WsSignalingOptions options;
    options.ping_interval = ping_interval;
    co_return co_await connect_with(std::move(ws_url), std::move(device_id), std::move(token),
                                    std::move(options));
}

asio::awaitable<Result<std::shared_ptr<WsSignaling>>> WsSignaling::connect_with(std::string ws_url,
                                                                                std::string device_id,
                                                                                std::string token,
                                                                                WsSignalingOptions options) {
    // The URL is taken as text; a strict reading keeps blanks and line breaks of the device
    // id (or the URL) out of the request line.
    auto url = parse_url(ws_url + "?device=" + device_id);
    if (!url) co_return sig_err(url.error().text());
    if (url->scheme != "ws" && url->scheme != "wss") co_return sig_err("invalid URL: unsupported scheme");
    if (!url->has_authority || url->host.empty()) co_return sig_err("invalid URL: no host");
    std::string authorization = "Bearer " + token;
    // A token containing a line break could otherwise add header lines to the upgrade request. The
    // check runs before any network access.
    if (!is_valid_header_value(authorization)) co_return sig_err("failed to parse header value");

    // Logs the URL as the caller gave it, before the device id was appended, and passes it through
    // `loggable_url`.
    PELMORA_LOG_INFO("signaling", "connecting to ", loggable_url(ws_url));
    auto opened = co_await open_link(*url, std::move(authorization), options.trust);
    if (!opened) {
        PELMORA_LOG_WARN("signaling", "could not open the connection: ", opened.error().describe());
        co_return std::move(opened).error();
    }
    std::shared_ptr<Link> link = std::move(opened).value();

    // The first item decides, at most `welcome_timeout` after the upgrade.
    auto first = first_item(link);
    auto waiting = with_timeout(options.welcome_timeout, std::move(first));
    auto item = co_await std::move(waiting);
    // Two levels of optional: an empty outer one means that the time limit passed, and an empty
    // inner one means that a Ping or Pong came first, which `judge_first` rejects.
    if (!item) {
        PELMORA_LOG_WARN(
            "signaling", "no welcome within ",
            std::chrono::duration_cast<std::chrono::milliseconds>(options.welcome_timeout).count(), " ms");
        link->close_socket();
        co_return sig_err("no welcome");
    }
    if (auto welcomed = judge_first(*item); !welcomed) {
        PELMORA_LOG_WARN("signaling", "refused before the welcome: ", welcomed.error().describe());
        link->close_socket();
        co_return std::move(welcomed).error();
    }
    PELMORA_LOG_INFO("signaling", "connected: welcome received");

    auto [inbox_tx, inbox_rx] = AsyncQueue<Result<Signal>>::bounded(kInboxCapacity);
    // The presence watch starts with an empty list and the ICE watch with no value, so a reader of
    // the latter can tell "not received yet" from a received set that is empty.
    auto [presence_tx, presence_rx] = AsyncWatch<PresenceList>::make({});
    auto [ice_tx, ice_rx] = AsyncWatch<std::optional<IceServers>>::make(std::nullopt);
    auto routes = std::make_shared<Routes>();
    auto closed = std::make_shared<std::atomic<bool>>(false);
    auto close_code = std::make_shared<std::atomic<uint32_t>>(0);
    auto cancel = std::make_shared<CancelToken>();
    std::shared_ptr<QuicClock> clock = options.clock ? options.clock : steady_quic_clock();
    // Taken after the welcome, and `last_rx_ms` starts at 0, so the connection counts as heard
    // from at this moment and the time spent connecting is not counted as silence.
    const QuicClock::time_point started_at = clock->now();
    auto last_rx_ms = std::make_shared<std::atomic<uint64_t>>(0);

    Reader reader{link,
                  std::move(inbox_tx),
                  std::move(presence_tx),
                  std::move(ice_tx),
                  routes,
                  closed,
                  close_code,
                  cancel,
                  clock,
                  started_at,
                  last_rx_ms};
    // Both tasks run on their own from here and own what they use through shared pointers.
    // `first_item` has finished by now, so `read_loop` is the only one reading, as Beast allows
    // one read at a time.
    spawn_on_runtime(read_loop(std::move(reader)));
    spawn_on_runtime(keepalive(link, options.ping_interval, clock, started_at, last_rx_ms, closed, cancel));

    Parts parts{std::move(link),        closed,           close_code, cancel, std::move(inbox_rx), routes,
                std::move(presence_rx), std::move(ice_rx)};
    co_return std::make_shared<WsSignaling>(std::move(parts));
}

WsSignaling::WsSignaling(Parts parts)
    : sink_(std::move(parts.sink)),
      closed_(std::move(parts.closed)),
      close_code_(std::move(parts.close_code)),
      cancel_(std::move(parts.cancel)),
      inbox_(std::move(parts.inbox)),
      routes_(std::move(parts.routes)),
      presence_watch_(std::move(parts.presence)),
      ice_servers_watch_(std::move(parts.ice_servers)) {}

WsSignaling::~WsSignaling() {
    closed_->exchange(true);
    // Ends the keep-alive's wait and marks the coming end as local before the socket is touched.
    // The reader is not waiting on this token; it stops when its read returns.
    cancel_->fire();
    std::shared_ptr<Link> link = std::move(sink_);
    if (on_runtime_thread()) {
        spawn_on_runtime(close_task(std::move(link)));
    } else {
        // No runtime here: no Close frame, the socket just closes (on the runtime's thread,
        // which owns it).
        post_to_runtime([link = std::move(link)] { link->close_socket(); });
    }
}

asio::awaitable<Result<void>> WsSignaling::send(Signal signal) {
    const std::string text = signal_to_json(signal);
    // The local copy keeps the link alive if the `WsSignaling` is destroyed while this coroutine
    // is suspended. It is declared before the guard, so the mutex is released before the link can
    // go away.
    std::shared_ptr<Link> link = sink_;
    AsyncMutex::Guard guard = co_await link->sink.lock();
    const error_code ec = co_await link->write_text(text);
    if (ec) {
        PELMORA_LOG_WARN("signaling", "could not send a ", signal.type(), " signal: ", ec.message());
        co_return sig_err(ec.message());
    }
    PELMORA_LOG_DEBUG("signaling", "sent ", signal.type(), " signal of session ", signal.sid());
    co_return success();
}

asio::awaitable<Result<Signal>> WsSignaling::recv() {
    // Lets one receiver at a time wait on the inbox; others queue on the lock.
    AsyncMutex::Guard guard = co_await inbox_lock_.lock();
    Result<Result<Signal>> entry = co_await inbox_.recv();
    // The outer result fails when the inbox has been closed and emptied. The inner one is the
    // entry itself, which may be an error reported by the service.
    if (!entry) co_return std::move(entry).error();
    co_return std::move(entry).value();
}

// Call this before sending the signal that prompts the replies, as a reply that arrives earlier
// goes to the inbox. The queue has no capacity limit, so signals wait here until `recv_for` takes
// them or `forget` drops them.
void WsSignaling::expect(const std::string& sid) {
    auto [tx, rx] = AsyncQueue<Signal>::unbounded();
    {
        // The two locks are taken one after the other, not nested. A signal that arrives between
        // the steps is not lost, as the new sender is already in the routes and its queue holds
        // the signal until the receiver is stored below.
        std::lock_guard lock(routes_->lock);
        // Replacing the sender of an earlier registration closes that queue.
        routes_->senders.insert_or_assign(sid, std::move(tx));
    }
    auto queue = std::make_shared<SessionQueue>(std::move(rx));
    std::lock_guard lock(waiting_lock_);
    waiting_.insert_or_assign(sid, std::move(queue));
}

asio::awaitable<Result<Signal>> WsSignaling::recv_for(std::string sid) {
    std::shared_ptr<SessionQueue> queue;
    {
        std::lock_guard lock(waiting_lock_);
        // Copying the shared pointer lets `forget` erase the entry while a receiver is still
        // waiting on the queue. The mutex is released before the first `co_await`.
        if (auto it = waiting_.find(sid); it != waiting_.end()) queue = it->second;
    }
    if (queue) {
        AsyncMutex::Guard guard = co_await queue->lock.lock();
        co_return co_await queue->rx.recv();
    }
    // Unregistered: entries are taken one at a time, so other receivers can take theirs in
    // between; the loop ends with the inbox.
    for (;;) {
        Result<Signal> entry = co_await recv();
        // Errors in the inbox no longer carry a session id, so one caused by another session ends
        // this wait too. Signals with a different id that are taken here are discarded, not put
        // back.
        if (!entry) co_return std::move(entry).error();
        if (entry->sid() == sid) co_return std::move(entry).value();
    }
}

void WsSignaling::forget(const std::string& sid) {
    std::optional<AsyncQueue<Signal>::Sender> removed;
    {
        std::lock_guard lock(routes_->lock);
        // Taking the node out of the map stops further routing at once, and later signals with
        // this id fall through to the inbox. An id that was never registered leaves `removed`
        // empty, and the call changes nothing.
        if (auto node = routes_->senders.extract(sid)) removed.emplace(std::move(node.mapped()));
    }
    // Its queue ends: a waiting `recv_for` gets Closed once the queue is empty.
    if (removed) removed->close();
    std::lock_guard lock(waiting_lock_);
    waiting_.erase(sid);
}

}  // namespace pelmora
