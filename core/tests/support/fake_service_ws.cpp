// The fake account service's WebSockets: signaling ("/v1/ws") and relay ("/v1/relay").

#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/codec.h"
#include "base/json.h"
#include "protocol/messages.h"
#include "support/fake_service_internal.h"

namespace pelmora::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using fake::Outgoing;
using fake::RelaySession;
using fake::Scope;
using fake::SignalingConn;
using Impl = FakeService::Impl;

namespace {

// Serves an accepted WebSocket upgrade as either a device's signaling connection or one end of a
// relay. A connection runs two tasks: a reader that handles what arrives, and a writer that alone
// sends, fed by an unbounded queue. Other connections reach a device by putting frames in its
// queue while holding Impl::lock, so a socket never has two writes under way. Signaling registers
// the connection, greets it, then answers or forwards its messages; a relay request there creates
// the tokens that the relay connections later present. The reader's end closes the queue, which
// lets the writer finish.
constexpr size_t kRelayBacklog = 4096;

// 24 random bytes give 32 base64url characters, as each 3 bytes become 4, so no padding is needed
// and the token fits a query parameter as it is.
std::string random_token() {
    std::array<uint8_t, 24> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    return base64url_encode(bytes);
}

std::string error_signal(const std::string& sid, const std::string& code) {
    return signal_to_json(Signal(Signal::Error{sid, code}));
}

Outgoing text(std::string data) { return Outgoing{Outgoing::Kind::Text, std::move(data)}; }

// With one TURN server and a ttl of 600 the frame ends in
// `"turn":[{"url":…,"username":…,"credential":…}],"ttl":600}`. Empty lists are still written, as
// empty arrays.
std::string ice_servers_frame(const IceServers& servers) {
    JsonWriter w;
    w.begin_object().key("type").string("ice-servers").key("stun").strings(servers.stun);
    w.key("turn").begin_array();
    for (const TurnServer& turn : servers.turn) {
        w.begin_object().key("url").string(turn.url).key("username").string(turn.username);
        w.key("credential").string(turn.credential).end_object();
    }
    w.end_array().key("ttl").integer(servers.ttl).end_object();
    return std::move(w).take();
}

// A relay for the devices of `request`: a grant with its own token to each.
void grant_relay(Impl* impl, SignalingConn& conn, const Signal::RelaySocket& request) {
    // Held from the online check to the last send, so the target cannot drop out of `conns` in
    // between. The mutex is not recursive: callers must not hold it already.
    std::lock_guard guard(impl->lock);
    if (!impl->relay_available) {
        (void)conn.out.try_send(text(error_signal(request.sid, "relay-unavailable")));
        return;
    }
    // Only presence is tested here. That the target belongs to the sender's account is checked by
    // on_device_text before it calls.
    if (!impl->online_locked(request.to)) {
        (void)conn.out.try_send(text(error_signal(request.sid, "offline")));
        return;
    }
    auto session = std::make_shared<RelaySession>();
    session->tokens = {random_token(), random_token()};
    // Both tokens lead to the same session, and a token's index in it is its side: 0 for the
    // device that asked, 1 for the target. They are stored before the grants go out, so a device
    // that connects at once finds its session.
    impl->relay_by_token[session->tokens[0]] = session;
    impl->relay_by_token[session->tokens[1]] = session;
    impl->granted_relay_tokens.insert(impl->granted_relay_tokens.end(), session->tokens.begin(),
                                      session->tokens.end());
    const std::string url = impl->ws_scheme() + "://127.0.0.1:" + std::to_string(impl->port) + "/v1/relay";
    auto grant = [&](const std::string& token) {
        return signal_to_json(Signal(Signal::RelayGrant{request.sid, url, token, 600}));
    };
    (void)conn.out.try_send(text(grant(session->tokens[0])));
    // A target with several welcomed connections gets the same token on each of them; the first
    // relay connection to present it uses it up.
    impl->send_locked(request.to, text(grant(session->tokens[1])));
}

// Writes the queued frames until the queue ends, a write fails or a Close has gone out.
template <typename Ws>
asio::awaitable<void> write_frames(Ws& ws, AsyncQueue<Outgoing>::Receiver& out) {
    // Each round writes one frame.
    for (;;) {
        Result<Outgoing> next = co_await out.recv();
        if (!next) co_return;
        error_code ec;
        switch (next->kind) {
            case Outgoing::Kind::Text:
            case Outgoing::Kind::Binary:
                // The stream keeps this setting from one write to the next, so it is set again for
                // each data frame. `next` lives in the coroutine frame and keeps the bytes valid
                // until the write completes.
                ws.text(next->kind == Outgoing::Kind::Text);
                co_await ws.async_write(asio::buffer(next->data),
                                        asio::redirect_error(asio::use_awaitable, ec));
                break;
            case Outgoing::Kind::Ping:
                co_await ws.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
                break;
            case Outgoing::Kind::Close: {
                websocket::close_reason reason;
                // Code 0 leaves the reason at its default, which sends a Close without code or
                // text.
                if (next->close_code != 0) {
                    reason.code = next->close_code;
                    reason.reason = next->data;
                }
                co_await ws.async_close(reason, asio::redirect_error(asio::use_awaitable, ec));
                // No frame may follow a Close, so whatever is still queued behind it is dropped.
                co_return;
            }
        }
        if (ec) co_return;
    }
}

// Runs the reader and the writer of one WebSocket side by side until both have ended; the
// reader closes `out` when it ends, which ends the writer.
template <typename Ws, typename ReadPart>
asio::awaitable<void> run_both(Ws& ws, AsyncQueue<Outgoing>::Receiver out, ReadPart read_part) {
    auto executor = co_await asio::this_coro::executor;
    auto writer = [](Ws& socket, AsyncQueue<Outgoing>::Receiver rx) -> asio::awaitable<void> {
        co_await write_frames(socket, rx);
    };
    // Waits for both tasks, not just the first to end: they hold references to `ws`, and the
    // caller destroys it after this returns.
    auto group = asio::experimental::make_parallel_group(
                     asio::co_spawn(executor, std::move(read_part), asio::deferred),
                     asio::co_spawn(executor, writer(ws, std::move(out)), asio::deferred))
                     .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    auto outcome = co_await std::move(group);
    (void)outcome;
}

template <typename Stream>
asio::awaitable<void> serve_signaling(Impl* impl, websocket::stream<Stream>& ws, fake::Request request,
                                      Scope& scope) {
    const auto device = fake::query_parameter(request.target, "device");
    const auto token = fake::bearer_token(request.headers);
    const auto owner = token ? impl->accounts.owner(*token) : std::nullopt;
    // The token must belong to the very device named in the query; another device of the same
    // account is refused too. The WebSocket is already accepted by now, so the refusal is a Close
    // frame rather than an HTTP status.
    const bool authorized = device && owner && owner->deviceId == *device;

    auto [out_tx, out_rx] = AsyncQueue<Outgoing>::unbounded();
    auto conn = std::make_shared<SignalingConn>(out_tx);
    SignalingGreeting greeting;
    {
        std::lock_guard guard(impl->lock);
        // Copied once, so a later change of the greeting affects only connections that come after
        // it.
        greeting = impl->greeting;
        conn->id = impl->next_conn_id++;
        if (authorized) {
            conn->deviceId = owner->deviceId;
            conn->accountId = owner->accountId;
            // Registered but not yet welcomed: online_locked and conns_of_locked pass over it
            // until the Welcome greeting sets the flag. A refused connection is never entered.
            impl->conns[conn->id] = conn;
        }
    }

    auto reader = [](Impl* impl, websocket::stream<Stream>& ws, std::shared_ptr<SignalingConn> conn,
                     AsyncQueue<Outgoing>::Sender out, SignalingGreeting greeting, bool authorized,
                     Scope& scope) -> asio::awaitable<void> {
        using Kind = SignalingGreeting::Kind;
        if (!authorized) {
            (void)out.try_send(Outgoing{Outgoing::Kind::Close, "unauthorized", 4401});
        } else if (greeting.delay.count() == 0 || co_await fake::pause(scope, greeting.delay)) {
            switch (greeting.kind) {
                case Kind::Welcome: {
                    (void)out.try_send(text(R"({"type":"welcome"})"));
                    std::optional<IceServers> servers;
                    {
                        std::lock_guard guard(impl->lock);
                        // Set after the welcome is queued, because from here on other connections
                        // can send to this one. The device thus sees welcome first, then presence,
                        // then any ice-servers frame.
                        conn->welcomed = true;
                        servers = impl->ice_servers;
                    }
                    impl->accounts.touch(conn->deviceId);
                    // Outside the guard above, as broadcast_presence takes the same lock. The flag
                    // is already set, so this device is listed as online and gets the frame
                    // itself.
                    impl->broadcast_presence(conn->accountId);
                    if (servers) (void)out.try_send(text(ice_servers_frame(*servers)));
                    break;
                }
                // As with the other kinds below, `welcomed` stays false: the device remains
                // offline to its peers and its messages are read but not handled.
                case Kind::Nothing: break;
                case Kind::ErrorFrame:
                    (void)out.try_send(text(R"({"type":"error","code":)" + json_string(greeting.text) + "}"));
                    break;
                case Kind::Binary:
                    (void)out.try_send(Outgoing{Outgoing::Kind::Binary, R"({"type":"welcome"})"});
                    break;
                case Kind::Ping: (void)out.try_send(Outgoing{Outgoing::Kind::Ping, ""}); break;
                case Kind::Presence: (void)out.try_send(text(R"({"type":"presence","devices":[]})")); break;
                case Kind::Close:
                    (void)out.try_send(Outgoing{Outgoing::Kind::Close, greeting.text, greeting.close_code});
                    break;
            }
        }
        // Cancelling makes the pending read return with an error. The callback refers to `ws`, so
        // it is cleared after the loop, before the stream goes.
        conn->stop_reading = [&ws] { beast::get_lowest_layer(ws).socket().cancel(); };
        // Beast runs this from within a read and sends the pong itself, so pings are counted only
        // while the loop below is reading.
        ws.control_callback([conn](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::ping) ++conn->pings;
        });
        beast::flat_buffer buffer;
        // Each round reads one message; the loop ends with the connection.
        while (!scope.stopping) {
            error_code ec;
            co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
            // Tested before `ec`, so a read cancelled through stop_reading also leads here once
            // `silent` is set, and the socket is held open instead of being torn down.
            if (conn->silent.load()) {
                // Silenced: the socket stays open, nothing is read or written any more.
                (void)co_await fake::pause(scope, std::chrono::hours(1));
                break;
            }
            if (ec) break;
            if (ws.got_text() && conn->welcomed)
                impl->on_device_text(*conn, beast::buffers_to_string(buffer.data()));
            // async_read appends to the buffer; without this the next message would start with the
            // previous one.
            buffer.clear();
        }
        conn->stop_reading = nullptr;
        bool was_online = false;
        {
            std::lock_guard guard(impl->lock);
            was_online = conn->welcomed;
            // Removed before the broadcast below, so the presence shows the device offline, unless
            // another welcomed connection of it remains. For a refused connection there is nothing
            // to erase.
            impl->conns.erase(conn->id);
        }
        if (was_online) {
            impl->accounts.touch(conn->deviceId);
            impl->broadcast_presence(conn->accountId);
        }
        out.close();
        // Closing the queue ends a writer that waits for a frame; cancelling the socket ends one
        // that is in the middle of a write or a closing handshake.
        beast::get_lowest_layer(ws).socket().cancel();
    };
    co_await run_both(ws, std::move(out_rx), reader(impl, ws, conn, out_tx, greeting, authorized, scope));
}

template <typename Stream>
asio::awaitable<void> serve_relay(Impl* impl, websocket::stream<Stream>& ws, fake::Request request,
                                  Scope& scope) {
    // Counts refused connections as well, since the token is looked at only afterwards.
    ++impl->relay_accepted;
    const auto token = fake::query_parameter(request.target, "t");
    auto [out_tx, out_rx] = AsyncQueue<Outgoing>::unbounded();
    std::shared_ptr<RelaySession> session;
    int side = 0;
    {
        std::lock_guard guard(impl->lock);
        auto it = token ? impl->relay_by_token.find(*token) : impl->relay_by_token.end();
        if (it != impl->relay_by_token.end()) {
            session = it->second;
            side = session->tokens[0] == *token ? 0 : 1;
            // A token works once. A second connection with it is treated like an unknown token,
            // even after the first has gone.
            if (session->used[side]) session.reset();
        }
        if (session) {
            session->used[side] = true;
            // Setting the end and emptying the backlog under one lock keeps the order: a new
            // message from the other side can only queue behind those that waited.
            session->ends[side] = out_tx;
            for (auto& waiting : session->waiting[side]) {
                (void)out_tx.try_send(Outgoing{Outgoing::Kind::Binary, std::move(waiting)});
            }
            session->waiting[side].clear();
        }
    }
    if (!session) (void)out_tx.try_send(Outgoing{Outgoing::Kind::Close, "unknown relay token", 4403});

    auto reader = [](Impl* impl, websocket::stream<Stream>& ws, std::shared_ptr<RelaySession> session,
                     int side, AsyncQueue<Outgoing>::Sender out, Scope& scope) -> asio::awaitable<void> {
        beast::flat_buffer buffer;
        // Each round forwards one message; the loop ends with the connection.
        while (session && !scope.stopping) {
            error_code ec;
            co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            // Text messages are ignored: neither forwarded nor counted.
            if (!ws.got_text()) {
                std::string message = beast::buffers_to_string(buffer.data());
                ++impl->relayed;
                std::lock_guard guard(impl->lock);
                const int other = 1 - side;
                if (session->ends[other]) {
                    (void)session->ends[other]->try_send(
                        Outgoing{Outgoing::Kind::Binary, std::move(message)});
                } else if (session->waiting[other].size() < kRelayBacklog) {
                    // The other device has not connected yet, so up to 4096 messages are kept for
                    // it; further ones are dropped, though `relayed` has counted them.
                    session->waiting[other].push_back(std::move(message));
                }
            }
            buffer.clear();
        }
        if (session) {
            // One side gone ends the relay for the other.
            std::lock_guard guard(impl->lock);
            const int other = 1 - side;
            if (session->ends[other]) {
                (void)session->ends[other]->try_send(Outgoing{Outgoing::Kind::Close, "peer left", 1000});
            }
            // Stops the other side from queueing to an end that is gone. Only this side's token is
            // erased; the session lives on while the other token or its reader refers to it.
            session->ends[side].reset();
            impl->relay_by_token.erase(session->tokens[side]);
            out.close();
            beast::get_lowest_layer(ws).socket().cancel();
        } else {
            // The refusal's Close goes out first; the writer ends after it.
            out.close();
        }
    };
    co_await run_both(ws, std::move(out_rx), reader(impl, ws, session, side, out_tx, scope));
}

template <typename Stream>
asio::awaitable<void> serve_upgrade(Impl* impl, Stream stream, fake::HttpRequest message,
                                    fake::Request request, Scope& scope) {
    const std::string path = fake::target_path(request.target);
    websocket::stream<Stream> ws(std::move(stream));
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(10);
    // A quiet connection is never dropped and Beast sends no pings of its own, so the pings a
    // device sees are those queued by the service. The 10 seconds above also bound the closing
    // handshake.
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    // 1,048,576 bytes; a larger message fails the read, which ends the connection.
    ws.read_message_max(1 << 20);
    error_code ec;
    // The request has already been read by the HTTP side, so it is passed in rather than read from
    // the stream again.
    co_await ws.async_accept(message, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (path == "/v1/ws") {
        co_await serve_signaling(impl, ws, std::move(request), scope);
    } else {
        // Any path other than "/v1/ws" lands here; the caller has to pass on only the two
        // WebSocket paths.
        co_await serve_relay(impl, ws, std::move(request), scope);
    }
}

}  // namespace

namespace fake {

// Plain overloads let the templates above stay in this file, instantiated for the two stream
// types.
asio::awaitable<void> serve_websocket(Impl* impl, PlainStream stream, HttpRequest message, Request request,
                                      Scope& scope) {
    co_await serve_upgrade(impl, std::move(stream), std::move(message), std::move(request), scope);
}

asio::awaitable<void> serve_websocket(Impl* impl, TlsStream stream, HttpRequest message, Request request,
                                      Scope& scope) {
    co_await serve_upgrade(impl, std::move(stream), std::move(message), std::move(request), scope);
}

}  // namespace fake

// The caller holds `lock`. One welcomed connection is enough, so a device with two stays online
// when one closes.
bool FakeService::Impl::online_locked(const std::string& deviceId) const {
    for (const auto& [id, conn] : conns) {
        if (conn->deviceId == deviceId && conn->welcomed) return true;
    }
    return false;
}

std::vector<std::shared_ptr<SignalingConn>> FakeService::Impl::conns_of_locked(
    const std::string& deviceId) const {
    std::vector<std::shared_ptr<SignalingConn>> out;
    for (const auto& [id, conn] : conns) {
        if (conn->deviceId == deviceId && conn->welcomed) out.push_back(conn);
    }
    return out;
}

// The caller holds `lock`. Every welcomed connection of the device gets its own copy, as sending
// moves the frame into the queue; with no such connection the frame is dropped.
void FakeService::Impl::send_locked(const std::string& deviceId, const Outgoing& frame) {
    for (const auto& conn : conns_of_locked(deviceId)) {
        Outgoing copy = frame;
        (void)conn->out.try_send(std::move(copy));
    }
}

void FakeService::Impl::broadcast_presence(const std::string& accountId) {
    // Asked before `lock` is taken, so the accounts' own lock is not nested inside it.
    const std::vector<std::string> ids = accounts.device_ids(accountId);
    std::lock_guard guard(lock);
    JsonWriter w;
    w.begin_object().key("type").string("presence").key("devices").begin_array();
    for (const auto& id : ids) {
        // With a online and b offline the list reads
        // `[{"id":"a","online":true},{"id":"b","online":false}]`. It is written and queued under
        // one lock, so an older picture of who is online cannot overtake a newer one.
        w.begin_object().key("id").string(id).key("online").boolean(online_locked(id)).end_object();
    }
    w.end_array().end_object();
    const Outgoing frame = text(std::move(w).take());
    for (const auto& id : ids) send_locked(id, frame);
}

// Must be called without `lock`, which it takes in separate steps. A message that fails a check is
// answered with an error signal on the same connection, and the connection stays open.
void FakeService::Impl::on_device_text(SignalingConn& conn, const std::string& message) {
    {
        std::lock_guard guard(lock);
        // Recorded before any check, so malformed and refused messages appear here too.
        received[conn.deviceId].push_back(message);
    }
    auto value = parse_json(message);
    const JsonValue* type = value ? value->find("type") : nullptr;
    const std::string* type_text = type != nullptr ? type->as_string() : nullptr;
    const JsonValue* sid_value = value ? value->find("sid") : nullptr;
    // Taken before the message is validated, so that an error can name the session it concerns;
    // empty when there is no text `sid`.
    const std::string sid = sid_value && sid_value->as_string() ? *sid_value->as_string() : "";
    auto reply = [&](const std::string& code) { (void)conn.out.try_send(text(error_signal(sid, code))); };

    const bool peer_signal = type_text != nullptr && (*type_text == "offer" || *type_text == "answer" ||
                                                      *type_text == "reject" || *type_text == "bye");
    const bool relay_request = type_text != nullptr && *type_text == "relay-socket";
    // Past this point `type_text` is set, which means the JSON parsed and `*value` below is valid.
    if (!peer_signal && !relay_request) return reply("bad-message");
    auto signal = read_signal(*value);
    if (!signal) return reply("bad-message");

    if (const auto* request = signal->get_if<Signal::RelaySocket>()) {
        const auto device = accounts.device(request->to);
        // A device of another account gets the same answer as one that does not exist.
        if (!device || device->accountId != conn.accountId) return reply("unknown-device");
        return grant_relay(this, conn, *request);
    }
    // Peer signals: the sender must be the connection's own device, the target a device
    // of the same account that is online. They go on unchanged.
    const std::string from = *value->find("from")->as_string();
    // Both fields are dereferenced without a check, which relies on read_signal having accepted
    // the message.
    const std::string target = *value->find("to")->as_string();
    if (from != conn.deviceId) return reply("bad-sender");
    const auto device = accounts.device(target);
    if (!device || device->accountId != conn.accountId) return reply("unknown-device");
    // Kept through the send, so a target found online here is still registered when the message is
    // queued for it.
    std::lock_guard guard(lock);
    if (!online_locked(target)) {
        (void)conn.out.try_send(text(error_signal(sid, "offline")));
        return;
    }
    // Forwards the text as received instead of writing the parsed signal out again, so field order
    // and extra fields reach the peer intact.
    send_locked(target, text(message));
}

}  // namespace pelmora::test
