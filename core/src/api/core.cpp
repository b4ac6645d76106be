/*
 * Keeps one signaling connection to the service for a device, opens tunnels to peers through it
 * and reports connection changes as JSON events. Both the connect path and the watch loop get the
 * connection from `open_signaling`, which shares the one in `slot_` under `slot_lock_` and
 * replaces it once closed. A connect checks its arguments, obtains that connection, settles the
 * ICE servers, sets up a session and wraps it in a `Tunnel`. The watch loop runs apart from its
 * Core, holding a weak reference and the shared cancel token, so dropping the Core ends it.
 */
#include "api/core.h"

#include <algorithm>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json.h"
#include "base/log.h"
#include "link/bind_address.h"
#include "link/ice/peer.h"
#include "protocol/one_peer.h"
#include "runtime/runtime.h"
#include "runtime/with_timeout.h"

namespace pelmora {

namespace asio = boost::asio;

namespace {

// `op`'s result, or none when `token` fires first (`op` is then abandoned).
template <typename T>
asio::awaitable<std::optional<T>> unless_cancelled(std::shared_ptr<CancelToken> token,
                                                   asio::awaitable<T> op) {
    using namespace asio::experimental::awaitable_operators;
    auto cancelled = token->wait();
    // The alternatives keep the operand order: index 0 is the result of `op`, index 1 the token
    // firing. Whichever finishes first cancels the other.
    auto race = std::move(op) || std::move(cancelled);
    std::variant<T, std::monostate> outcome = co_await std::move(race);
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    co_return std::nullopt;
}

// Waits `pause`; true once it has passed.
asio::awaitable<bool> sleep_for(std::chrono::nanoseconds pause) {
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    // `as_tuple` delivers the timer's error code as a value, so an interrupted wait does not
    // throw. The bool result exists because `unless_cancelled` puts the result in an optional,
    // which cannot hold void.
    auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)co_await std::move(waiting);
    co_return true;
}

std::string with_type(std::string_view type) {
    JsonWriter out;
    out.begin_object().key("type").string(type).end_object();
    return std::move(out).take();
}

// One watch: connects, reports, waits for the connection's end, pauses, and again, until the
// Core goes away or the service refuses the sign-in.
asio::awaitable<void> watch_loop(std::weak_ptr<Core> weak, std::shared_ptr<CancelToken> cancel,
                                 std::chrono::nanoseconds pause_initial, std::chrono::nanoseconds pause_max,
                                 EventSink emit) {
    std::chrono::nanoseconds pause = pause_initial;
    for (;;) {
        std::optional<Result<std::shared_ptr<WsSignaling>>> connected;
        {
            // The strong reference lasts only for this block. If it were held through the presence
            // wait or the pause below, the Core's destructor could not run and the token it fires
            // would never end the loop.
            std::shared_ptr<Core> core = weak.lock();
            if (!core) co_return;
            auto opening = core->signaling();
            auto racing = unless_cancelled(cancel, std::move(opening));
            connected = co_await std::move(racing);
        }
        if (!connected) co_return;
        if (connected->ok()) {
            std::shared_ptr<WsSignaling> connection = std::move(**connected);
            // A successful connection resets the backoff, so the next drop is retried after the
            // initial pause again.
            pause = pause_initial;
            // An `emit` that returns false ends the watch, here and at the later events.
            if (!emit(core_events::online())) co_return;
            AsyncWatch<WsSignaling::PresenceList>::Receiver presence = connection->presence_watch();
            // The first, empty list is the only one seen: a list that has come already is new.
            uint64_t seen = 0;
            for (;;) {
                auto changing = presence.changed(seen);
                auto racing = unless_cancelled(cancel, std::move(changing));
                auto changed = co_await std::move(racing);
                // Two outcomes must be kept apart: an empty optional means the token fired, and
                // the watch ends without an event; an error inside it means the connection ended,
                // and the code below decides whether to retry.
                if (!changed) co_return;
                if (!changed->ok()) break;  // the reader has ended
                seen = (*changed)->version;
                if (!emit(core_events::presence((*changed)->value))) co_return;
            }
            const uint32_t code = connection->close_code();
            // Only these two close codes are final. Any other code falls through to the offline
            // event and another attempt.
            if (code == 4401 || code == 4403) {
                PELMORA_LOG_INFO("core", "the service ended the sign-in (close code ", code, "): signed out");
                (void)emit(core_events::signed_out());
                co_return;
            }
        } else {
            const CoreError& error = connected->error();
            // The match is on both kind and exact text. Every other failure, including the "no
            // welcome" timeout from `open_signaling`, is treated as being offline and retried.
            if (error.kind() == CoreError::Kind::Signaling && error.text() == "unauthorized") {
                PELMORA_LOG_INFO("core", "the service refused the sign-in: signed out");
                (void)emit(core_events::signed_out());
                co_return;
            }
        }
        PELMORA_LOG_INFO("core", "signaling offline; reconnecting in ",
                         std::chrono::duration_cast<std::chrono::milliseconds>(pause).count(), " ms");
        // The event carries the same pause that is waited below, so it goes out before the
        // doubling. With an initial pause of 1 s and a maximum of 5 s, repeated failures wait 1,
        // 2, 4, 5, 5 s. The cap applies only to the doubled value, not to the initial one.
        if (!emit(core_events::offline(pause))) co_return;
        const std::chrono::nanoseconds waited = pause;
        pause = std::min(pause * 2, pause_max);
        auto sleeping = sleep_for(waited);
        auto racing = unless_cancelled(cancel, std::move(sleeping));
        const std::optional<bool> slept = co_await std::move(racing);
        if (!slept) co_return;
    }
}

}  // namespace

// The fields are copied out before the session is moved into `carrier`; the other order would read
// a moved-from object. The carrier then keeps the whole session alive for as long as the tunnel
// side holds it.
TunnelSession tunnel_session(ClientSession session) {
    TunnelSession out;
    out.connection = session.link.connection;
    out.path = session.path;
    out.rdp = session.rdp;
    out.carrier = std::make_shared<ClientSession>(std::move(session));
    return out;
}

// Checks only the key; the URL and token are first used when a connection is opened. The result
// has to be owned by a `shared_ptr`, because the asynchronous members call `shared_from_this`.
Result<std::shared_ptr<Core>> Core::create(std::span<const uint8_t> secret_bytes, std::string service_url,
                                           std::string token, CoreOptions options) {
    Result<DeviceKey> key = DeviceKey::from_secret_bytes(secret_bytes);
    if (!key) return CoreError::protocol("device secret must be 32 bytes");
    return std::make_shared<Core>(std::move(*key), std::move(service_url), std::move(token),
                                  std::move(options));
}

// `device_id_` is computed from the member `key_`, since the parameter has been moved from by
// then. Members are initialised in declaration order, so the class must declare `key_` before
// `device_id_`.
Core::Core(DeviceKey key, std::string service_url, std::string token, CoreOptions options)
    : service_url_(std::move(service_url)),
      token_(std::move(token)),
      options_(std::move(options)),
      key_(std::move(key)),
      device_id_(key_.public_key().id()) {}

// Wakes the watch loops waiting on the token. They share ownership of it, so it outlives the Core.
Core::~Core() { cancel_->cancel(); }

// The asynchronous members hand the work to these coroutines with a reference to the Core as
// their first argument: an operation that has not run yet (nothing runs before its first poll)
// keeps its Core alive in its own frame, whoever drops their references in the meantime.

asio::awaitable<Result<std::shared_ptr<WsSignaling>>> Core::signaling() {
    return open_signaling(shared_from_this());
}

asio::awaitable<Result<std::shared_ptr<WsSignaling>>> Core::open_signaling(std::shared_ptr<Core> self) {
    auto locking = self->slot_lock_.lock();
    // The guard is held across the whole opening. If two callers arrive together, the second waits
    // here, then finds the slot filled and returns the same connection instead of opening another.
    AsyncMutex::Guard guard = co_await std::move(locking);
    if (self->slot_ && !self->slot_->closed()) co_return self->slot_;
    auto opening = WsSignaling::connect_with(self->service_url_, self->device_id_, self->token_,
                                             self->options_.signaling);
    auto bounded = with_timeout(self->options_.signaling.welcome_timeout, std::move(opening),
                                CoreError::signaling("no welcome"));
    Result<std::shared_ptr<WsSignaling>> opened = co_await std::move(bounded);
    // A failed opening leaves the slot as it was, so the next caller tries afresh.
    if (!opened) co_return std::move(opened).error();
    self->slot_ = *opened;
    co_return self->slot_;
}

asio::awaitable<Result<std::shared_ptr<Tunnel>>> Core::connect(std::string peer_id,
                                                               std::string peer_public_b64, Mode mode,
                                                               std::optional<std::string> password) {
    return connect_at(std::move(peer_id), std::move(peer_public_b64), mode, std::move(password), "127.0.0.1");
}

asio::awaitable<Result<std::shared_ptr<Tunnel>>> Core::connect_at(std::string peer_id,
                                                                  std::string peer_public_b64, Mode mode,
                                                                  std::optional<std::string> password,
                                                                  std::string bind_ip) {
    return run_connect(shared_from_this(), std::move(peer_id), std::move(peer_public_b64), mode,
                       std::move(password), std::move(bind_ip));
}

asio::awaitable<Result<std::shared_ptr<Tunnel>>> Core::run_connect(std::shared_ptr<Core> self,
                                                                   std::string peer_id,
                                                                   std::string peer_public_b64, Mode mode,
                                                                   std::optional<std::string> password,
                                                                   std::string bind_ip) {
    // The address is needed only for the last step, but parsing it first makes a bad one fail
    // before any network work.
    Result<asio::ip::address> bind = parse_bind_address(bind_ip);
    if (!bind) co_return std::move(bind).error();
    Result<DevicePublicKey> peer_key = DevicePublicKey::from_b64url(peer_public_b64);
    if (!peer_key) co_return std::move(peer_key).error();
    // The id must be the one derived from the given key. A mismatched pair is refused before
    // signaling is opened.
    if (peer_key->id() != peer_id) co_return CoreError::peer_auth();
    PELMORA_LOG_INFO("core", "connecting to ", peer_id, " for ", mode_name(mode),
                     password ? " with a host password" : "");

    auto opening = open_signaling(self);
    Result<std::shared_ptr<WsSignaling>> connection = co_await std::move(opening);
    if (!connection) {
        PELMORA_LOG_WARN("core", "connect to ", peer_id, " failed: ", connection.error().describe());
        co_return std::move(connection).error();
    }

    const AsyncWatch<std::optional<IceServers>>::Receiver servers = (*connection)->ice_servers_watch();
    AsyncWatch<std::optional<IceServers>>::Snapshot announced = servers.latest();
    if (!announced.value) {
        // Waiting from the version just read means an announcement that arrives between the two
        // calls is still noticed. The outcome of the wait is ignored and the latest value read
        // again, because a timeout is no error here: the defaults take over.
        auto changing = servers.changed(announced.version);
        auto bounded = with_timeout(self->options_.ice_servers_wait, std::move(changing));
        (void)co_await std::move(bounded);
        announced = servers.latest();
    }
    IceConfig ice = IceConfig::defaults();
    if (announced.value) {
        // An announcement replaces the defaults entirely instead of adding to them, even when its
        // lists are empty.
        ice = IceConfig{};
        ice.stun = announced.value->stun;
        ice.turn = announced.value->turn;
        PELMORA_LOG_DEBUG("core", "ICE servers from the service: ", ice.stun.size(), " STUN, ",
                          ice.turn.size(), " TURN");
    } else {
        PELMORA_LOG_INFO("core", "the service announced no ICE servers in time; using ", kDefaultStunUrl);
    }
    ice.local_addresses = self->options_.ice_local_addresses;
    ice.drop_all_datagrams = self->options_.ice_drop_all_datagrams;
    // A single TURN server is enough to select the TURN limit; with two STUN servers and no TURN,
    // `connect_timeout` applies.
    const std::chrono::nanoseconds limit =
        ice.turn.empty() ? self->options_.connect_timeout : self->options_.connect_timeout_turn;

    // Holds just the id and key that were checked against each other above, and stays in this
    // frame until the session is set up.
    OnePeer directory(peer_id, *peer_key);
    auto setting_up = session::connect_relayable(*connection, directory, self->key_, peer_id, std::move(ice),
                                                 mode, true, std::move(password), limit);
    Result<ClientSession> session = co_await std::move(setting_up);
    if (!session) {
        PELMORA_LOG_WARN("core", "connect to ", peer_id, " failed: ", session.error().describe());
        co_return std::move(session).error();
    }
    auto tunnelling = Tunnel::open(tunnel_session(std::move(*session)), *bind, mode);
    co_return co_await std::move(tunnelling);
}

void Core::watch(EventSink emit) {
    // The loop receives copies of the pauses and the token and only a weak reference, so it reads
    // no member of a Core that may be gone. Each call starts its own loop, but they share the
    // connection in the slot.
    spawn_on_runtime(
        watch_loop(weak_from_this(), cancel_, options_.pause_initial, options_.pause_max, std::move(emit)));
}

namespace core_events {

std::string online() { return with_type("online"); }

// The cast drops fractions of a millisecond: 2 s gives {"retryInMs":2000,"type":"offline"}, and
// 1.5 ms gives 1.
std::string offline(std::chrono::nanoseconds retry) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(retry).count();
    JsonWriter out;
    out.begin_object()
        .key("retryInMs")
        .integer(static_cast<int64_t>(ms))
        .key("type")
        .string("offline")
        .end_object();
    return std::move(out).take();
}

// Lists the ids of online devices in their given order and omits the others. With a online and b
// offline the text is {"online":["a"],"type":"presence"}; when none is online the array is empty
// but still written.
std::string presence(const std::vector<Presence>& devices) {
    JsonWriter out;
    out.begin_object().key("online").begin_array();
    for (const Presence& device : devices) {
        if (device.online) out.string(device.id);
    }
    out.end_array().key("type").string("presence").end_object();
    return std::move(out).take();
}

std::string signed_out() { return with_type("signed-out"); }

}  // namespace core_events

}  // namespace pelmora
