/*
 * Opens the signaling WebSocket, insists on a welcome as the first item, and only then starts the
 * reader and keep-alive tasks and builds the object. The tasks and the object hold their common
 * state through shared pointers, so neither side depends on the other's lifetime. Incoming signals
 * reach callers through queues: one for each id registered with `expect`, and a shared inbox for
 * the rest. An id should therefore be registered before its signals can arrive, or another
 * receiver may take them from the inbox.
 */
#include "service/signaling_ws.h"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <functional>

#include "base/header_value.h"
#include "base/log.h"
#include "base/url.h"
#include "runtime/runtime.h"
#include "runtime/with_timeout.h"
#include "service/signaling_ws_detail.h"

namespace pelmora {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using log::loggable_url;
using signaling_detail::Inbound;
using signaling_detail::keepalive;
using signaling_detail::kInboxCapacity;
using signaling_detail::Link;
using signaling_detail::open_link;
using signaling_detail::read_loop;
using signaling_detail::Reader;

CoreError sig_err(std::string_view description) { return CoreError::signaling(std::string(description)); }

// Carries the finished pieces from `connect_with` to the constructor. That constructor is public
// because `make_shared` calls it, but this type is defined only here, so code that sees just the
// header cannot fill one.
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

constexpr auto kCloseLimit = std::chrono::seconds(2);

// Sends the Close frame under the sink lock, so it cannot overlap a signal being written, then
// closes the socket whether or not the exchange finished. The 2 s limit also covers the wait for
// the lock, so a writer stuck on a dead connection cannot hold the socket open.
asio::awaitable<void> close_task(std::shared_ptr<Link> link) {
    // The link is a parameter, not a capture: a coroutine copies its parameters into its own
    // frame, while captures stay in the lambda object.
    auto close_once = [](std::shared_ptr<Link> l) -> asio::awaitable<void> {
        AsyncMutex::Guard guard = co_await l->sink.lock();
        const error_code ec = co_await l->close();
        (void)ec;
    };
    auto closing = close_once(link);
    auto bounded = with_timeout(kCloseLimit, std::move(closing));
    const bool done = co_await std::move(bounded);
    (void)done;
    link->close_socket();
}

// The first inbound item, or an exception when the wait is cancelled.
asio::awaitable<std::optional<Inbound>> first_item(std::shared_ptr<Link> link) {
    // Shared with the handler, which stays installed if the read below throws and this frame is
    // gone.
    auto control_first = std::make_shared<bool>(false);
    // The handler is stored in the link itself, so a shared pointer in it would make the link own
    // itself and never be freed.
    Link* raw = link.get();
    link->on_control = [control_first, raw] {
        *control_first = true;
        // Ends the pending read. The flag is set first, so the code after the read can tell this
        // end from a real failure.
        raw->close_socket();
    };
    Inbound item = co_await link->read();
    link->on_control = nullptr;
    if (*control_first) co_return std::nullopt;
    // Tested after the flag, because closing the socket from the handler can also end the read
    // with this code. What remains is a cancelled wait, which leaves as an exception rather than
    // as an item to judge.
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
            // Code 0 stands for a close without a code. Apart from 0 and 4401 the service's reason
            // text becomes the description: code 4000 with reason "busy" gives "busy".
            if (item->close_code == 0) return sig_err("closed");
            if (item->close_code == 4401) return sig_err("unauthorized");
            return sig_err(item->data);
        case Inbound::Kind::Text: break;
    }
    // A text that does not parse and a valid frame of another kind, such as presence, end the same
    // way, as "expected welcome"; the parser's own error is dropped. Only an error frame passes
    // its code on.
    auto frame = parse_service_frame(item->data);
    if (frame && frame->get_if<ServiceFrame::Welcome>()) return success();
    if (frame) {
        if (const auto* error = frame->get_if<ServiceFrame::Error>()) return sig_err(error->code);
    }
    return sig_err("expected welcome");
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
    if (!is_valid_header_value(authorization)) co_return sig_err("failed to parse header value");

    PELMORA_LOG_INFO("signaling", "connecting to ", loggable_url(ws_url));
    // The limit is passed as a point in time, so all stages of opening draw on one budget: with 10
    // s, a lookup of 4 s leaves 6 s for the rest. The welcome wait then starts its own limit, so
    // by default connecting can take about 20 s.
    auto opened =
        co_await open_link(*url, std::move(authorization), options.trust, Clock::now() + options.open_limit);
    if (!opened) {
        PELMORA_LOG_WARN("signaling", "could not open the connection: ", opened.error().describe());
        co_return std::move(opened).error();
    }
    std::shared_ptr<Link> link = std::move(opened).value();

    // The first item decides, at most `welcome_timeout` after the upgrade.
    auto first = first_item(link);
    auto waiting = with_timeout(options.welcome_timeout, std::move(first));
    auto item = co_await std::move(waiting);
    // Two levels of absence: an empty `item` means the time ran out, while a present `item`
    // holding nothing means a Ping or Pong came first, which `judge_first` refuses.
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
    auto [presence_tx, presence_rx] = AsyncWatch<PresenceList>::make({});
    auto [ice_tx, ice_rx] = AsyncWatch<std::optional<IceServers>>::make(std::nullopt);
    auto routes = std::make_shared<Routes>();
    auto closed = std::make_shared<std::atomic<bool>>(false);
    auto close_code = std::make_shared<std::atomic<uint32_t>>(0);
    auto cancel = std::make_shared<CancelToken>();
    std::shared_ptr<TimeSource> clock = options.clock ? options.clock : steady_time_source();
    const TimeSource::time_point started_at = clock->now();
    // Counted from `started_at`, so the initial 0 treats the start as the latest receipt. With
    // pings every 20 s, a silent connection passes the 2.5 interval limit after 50 s. Both values
    // must come from the same `clock`.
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
    spawn_on_runtime(read_loop(std::move(reader)));
    spawn_on_runtime(keepalive(link, options.ping_interval, clock, started_at, last_rx_ms, closed, cancel));

    // The link is moved only now, after both tasks have taken their copies.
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
    // Set before the cancel, so a task woken by it already finds the connection marked closed.
    closed_->exchange(true);
    cancel_->cancel();
    // Taken out of the member so that the spawned task or posted handler owns the link after this
    // object is gone.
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
    // Keeps the link, and the lock inside it, alive if this object is released while the write is
    // suspended. Declared before `guard`, it is also destroyed after it. The guard is held across
    // the write because a WebSocket stream takes one write at a time.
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
    AsyncMutex::Guard guard = co_await inbox_lock_.lock();
    // The outer result fails when the queue has ended; the inner one is the entry, which may
    // itself be an error. Both reach the caller as a plain error.
    Result<Result<Signal>> entry = co_await inbox_.recv();
    if (!entry) co_return std::move(entry).error();
    co_return std::move(entry).value();
}

// Creates a queue and splits its ends: the sender goes to the reader's routes, the receiver to
// `recv_for`. Being unbounded, it keeps signals that arrive before anyone waits. A second call for
// the same id starts empty, and later receivers no longer see what the old queue held. The two
// locks are taken in turn, never nested, so they cannot deadlock.
void WsSignaling::expect(const std::string& sid) {
    auto [tx, rx] = AsyncQueue<Signal>::unbounded();
    {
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
        // Copies the pointer so the mutex is released before any suspension, and so the queue
        // survives a `forget` or a new `expect` during the wait.
        if (auto it = waiting_.find(sid); it != waiting_.end()) queue = it->second;
    }
    // Decided once per call: a call that began before `expect` stays on the inbox and does not see
    // signals sent to the new queue.
    if (queue) {
        AsyncMutex::Guard guard = co_await queue->lock.lock();
        co_return co_await queue->rx.recv();
    }
    // Unregistered: entries are taken one at a time, so other receivers can take theirs in
    // between; the loop ends with the inbox.
    for (;;) {
        Result<Signal> entry = co_await recv();
        if (!entry) co_return std::move(entry).error();
        if (entry->sid() == sid) co_return std::move(entry).value();
    }
}

// Removes the sender first, so the reader finds no route for the id, and closes it outside the
// lock. An unknown id changes nothing.
void WsSignaling::forget(const std::string& sid) {
    std::optional<AsyncQueue<Signal>::Sender> removed;
    {
        std::lock_guard lock(routes_->lock);
        if (auto node = routes_->senders.extract(sid)) removed.emplace(std::move(node.mapped()));
    }
    // Its queue ends: a waiting `recv_for` gets Closed once the queue is empty.
    if (removed) removed->close();
    std::lock_guard lock(waiting_lock_);
    // Calls already waiting hold their own copy of the queue; later calls for this id read the
    // inbox.
    waiting_.erase(sid);
}

}  // namespace pelmora
