/*
 * Builds a session between two devices, from an offer over signaling to a finished control
 * handshake, as client in connect_relayable and as host in accept_one. Both go the same way: ICE
 * parameters are exchanged, a path is found by ICE or through join_relay, QUIC runs over that
 * path, and the control handshake runs on a stream the client opens. The local PeerLink collects
 * each layer as it comes up, so an early return releases what exists and success moves it into the
 * result. The signaling route is needed only until the path stands.
 */
#include "link/session.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "base/log.h"
#include "link/datagram_socket.h"
#include "link/quic/tls.h"
#include "protocol/control.h"
#include "runtime/runtime.h"
#include "runtime/with_timeout.h"

namespace pelmora {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Limits beyond this are taken as this, so that every deadline stays representable.
constexpr std::chrono::nanoseconds kLongestLimit = std::chrono::hours(24);

// A negative limit becomes zero and 48 hours become 24.
std::chrono::nanoseconds bounded(std::chrono::nanoseconds limit) {
    return std::clamp(limit, std::chrono::nanoseconds::zero(), kLongestLimit);
}

// The ICE agent of `held` made and its candidates gathered: this side's ICE parameters.
asio::awaitable<Result<IceParams>> start_ice(PeerLink& held, const IceConfig& ice) {
    // The agent is stored in held before gathering starts, so when gathering fails or is
    // abandoned, the caller's PeerLink still owns it and releases it with the rest.
    auto create = IcePeer::create(ice);
    Result<std::shared_ptr<IcePeer>> created = co_await std::move(create);
    if (!created) co_return std::move(created).error();
    held.ice = std::move(*created);
    auto gather = held.ice->gather(ice);
    co_return co_await std::move(gather);
}

// A session id registered with the channel; forgotten exactly once, at the latest when the
// attempt ends (also when it is abandoned).
class SessionRoute {
public:
    // The channel is held by reference and must outlive the route. Both session functions ensure
    // this with their shared_ptr parameter, which lasts longer than their locals.
    SessionRoute(Signaling& signaling, std::string sid) : signaling_(signaling), sid_(std::move(sid)) {
        signaling_.expect(sid_);
    }
    SessionRoute(const SessionRoute&) = delete;
    SessionRoute& operator=(const SessionRoute&) = delete;
    ~SessionRoute() { forget(); }

    void forget() {
        // exchange clears the flag in the same step as it reads it, so the destructor does nothing
        // after an explicit forget(). Copying is deleted because a copy would carry its own flag
        // and forget the id a second time.
        if (std::exchange(registered_, false)) signaling_.forget(sid_);
    }

private:
    Signaling& signaling_;
    std::string sid_;
    bool registered_ = true;
};

// The sender's device id; the empty text for the cases that carry none.
std::string_view signal_from(const Signal& signal) {
    // The view points into the signal and must not outlive it. Each alternative is tested at
    // compile time for a from member, so a new signal type needs no change here. The empty text
    // does not match a non-empty peer id, so await_answer skips such signals.
    return std::visit(
        [](const auto& s) -> std::string_view {
            if constexpr (requires { s.from; }) {
                return s.from;
            } else {
                return {};
            }
        },
        signal.value);
}

// The protocol version of the cases that carry one.
std::optional<uint8_t> signal_version(const Signal& signal) {
    // An empty result means that the signal has no version field. Callers let such a signal pass
    // and refuse only a version that is present and differs from kProtocolVersion.
    return std::visit(
        [](const auto& s) -> std::optional<uint8_t> {
            if constexpr (requires { s.v; }) {
                return s.v;
            } else {
                return std::nullopt;
            }
        },
        signal.value);
}

CoreError unsupported_version(uint8_t v) {
    return CoreError::protocol("unsupported protocol version " + std::to_string(v));
}

// The client's answer wait: the host's ICE parameters, or why there are none.
asio::awaitable<Result<IceParams>> await_answer(Signaling& signaling, const std::string& sid,
                                                const std::string& peer) {
    // The loop has no limit of its own; connect_relayable puts it under with_timeout. Signals from
    // other senders, and kinds not handled below, are dropped and the wait goes on.
    for (;;) {
        auto receive = signaling.recv_for(sid);
        Result<Signal> next = co_await std::move(receive);
        if (!next) co_return std::move(next).error();
        const Signal& signal = *next;
        // An error signal counts whoever sent it: the service speaks for the session.
        if (const auto* error = signal.get_if<Signal::Error>()) {
            co_return CoreError::signaling(error->code);
        }
        // The sender is tested before the version, so a signal from another device cannot end the
        // attempt with a version error. The version is tested before the content, so a reject with
        // a different version is reported as unsupported and its reason is not read.
        if (signal_from(signal) != peer) continue;
        if (auto v = signal_version(signal); v && *v != kProtocolVersion) {
            co_return unsupported_version(*v);
        }
        if (const auto* answer = signal.get_if<Signal::Answer>()) co_return answer->ice;
        if (const auto* reject = signal.get_if<Signal::Reject>()) {
            co_return CoreError::rejected(std::string(reject_reason_name(reject->reason)));
        }
    }
}

// The relay grant of a session; a bye or an error signal ends the wait.
asio::awaitable<Result<Signal::RelayGrant>> await_grant(Signaling& signaling, const std::string& sid) {
    // Other kinds of signal, such as a late answer, are passed over. A bye gives Closed and an
    // error signal gives Signaling with its code, so the caller can tell the two apart. The time
    // limit comes from join_relay.
    for (;;) {
        auto receive = signaling.recv_for(sid);
        Result<Signal> next = co_await std::move(receive);
        if (!next) co_return std::move(next).error();
        const Signal& signal = *next;
        if (const auto* grant = signal.get_if<Signal::RelayGrant>()) co_return *grant;
        if (signal.get_if<Signal::Bye>()) co_return CoreError::closed();
        if (const auto* error = signal.get_if<Signal::Error>()) {
            co_return CoreError::signaling(error->code);
        }
    }
}

// What client_control hands over: the open control stream, and the sign-in if the handshake
// brought one.
struct ClientControl {
    ByteStream stream;
    std::optional<RdpCredentials> rdp;
};

// Opens the control stream and runs the client handshake on it.
asio::awaitable<Result<ClientControl>> client_control(QuicConnection& connection, std::string own_id,
                                                      std::string peer_id,
                                                      std::optional<std::string> password) {
    auto open = connection.open_bi();
    Result<QuicStream> opened = co_await std::move(open);
    // In TLS 1.3 the client can finish its handshake before the server has judged the client's
    // certificate, so a refusal by the host may first show here. A failure to open the stream is
    // therefore reported as a peer authentication error.
    if (!opened) co_return CoreError::peer_auth();
    // The handshake borrows both halves of the stream, so they are kept in this frame until it
    // ends and leave with the result.
    ClientControl control{QuicStream::split(std::move(*opened)), std::nullopt};
    auto shake = client_handshake(*control.stream.writer, *control.stream.reader, std::move(own_id),
                                  std::move(peer_id), std::move(password));
    Result<std::optional<RdpCredentials>> rdp = co_await std::move(shake);
    if (!rdp) co_return std::move(rdp).error();
    control.rdp = std::move(*rdp);
    co_return control;
}

// Accepts the control stream the client opens and runs the host handshake on it.
asio::awaitable<Result<ByteStream>> host_control_stream(QuicConnection& connection, std::string client_id,
                                                        std::string own_id, Mode requested,
                                                        std::vector<Mode> allowed, HostPolicy policy) {
    auto accept = connection.accept_bi();
    Result<QuicStream> accepted = co_await std::move(accept);
    // The cause is not passed on: with no stream from the client, the connection counts as closed.
    if (!accepted) co_return CoreError::closed();
    ByteStream control = QuicStream::split(std::move(*accepted));
    auto shake = host_control(*control.writer, *control.reader, std::move(client_id), std::move(own_id),
                              requested, std::move(allowed), std::move(policy));
    Result<void> done = co_await std::move(shake);
    if (!done) co_return std::move(done).error();
    co_return control;
}

// Sends the reject for an offer and gives the matching error (or the send's own).
asio::awaitable<CoreError> refuse(Signaling& signaling, const Signal::Offer& offer, const std::string& own_id,
                                  RejectReason reason) {
    // The reject travels the offer's way back: own_id is the sender and offer.from the receiver,
    // under the same sid. Both outcomes are errors, so accept_one returns the result as it is. If
    // the send fails, its error takes the place of the reject reason.
    Signal reject = Signal::Reject{kProtocolVersion, offer.sid, own_id, offer.from, reason};
    auto send = signaling.send(std::move(reject));
    Result<void> sent = co_await std::move(send);
    if (!sent) co_return std::move(sent).error();
    co_return CoreError::rejected(std::string(reject_reason_name(reason)));
}

}  // namespace

namespace session {

asio::awaitable<Result<std::shared_ptr<WsConn>>> join_relay(Signaling& signaling, std::string sid,
                                                            std::chrono::nanoseconds limit) {
    // The limit covers the wait for the grant alone. WsConn::connect then has its own open_limit,
    // 10 s by default, so a grant after 5 s can still lead to a join of 15 s. The limit is clamped
    // here again because accept_one adds to one that is already clamped, which can take it past 24
    // hours.
    auto wait = await_grant(signaling, sid);
    Result<Signal::RelayGrant> grant =
        co_await with_timeout(bounded(limit), std::move(wait), CoreError::ice_timeout());
    if (!grant) {
        PELMORA_LOG_WARN("path", "session ", sid, ": no relay grant: ", grant.error().describe());
        co_return std::move(grant).error();
    }
    PELMORA_LOG_DEBUG("path", "session ", sid, ": relay granted at ", log::loggable_url(grant->url));
    // This moves the URL and the token out of the grant, so the URL had to be logged before.
    auto open = WsConn::connect(std::move(grant->url), std::move(grant->token));
    Result<std::shared_ptr<WsConn>> opened = co_await std::move(open);
    if (!opened) {
        PELMORA_LOG_WARN("path", "session ", sid, ": could not open the relay: ", opened.error().describe());
    }
    co_return opened;
}

// key is a reference that is read again for the TLS settings after several waits, so the caller
// must keep it alive until the coroutine ends. directory is read once, before the first wait.
asio::awaitable<Result<ClientSession>> connect_relayable(std::shared_ptr<Signaling> signaling,
                                                         const DeviceDirectory& directory,
                                                         const DeviceKey& key, std::string peer,
                                                         IceConfig ice, Mode mode, bool fallback,
                                                         std::optional<std::string> password,
                                                         std::chrono::nanoseconds limit) {
    // The limit is given anew to each later step, not to the whole attempt. With 10 s, the answer,
    // ICE, QUIC and the control handshake may take 40 s together, and a relay join adds its own
    // waits.
    limit = bounded(limit);
    const std::optional<DevicePublicKey> peer_key = directory.public_key(peer);
    // client_config needs this key further down, so an unknown peer ends the attempt here, before
    // an ICE agent exists or a signal is sent.
    if (!peer_key) co_return CoreError::rejected("unknown-device");

    PeerLink held;  // what the attempt holds so far; released in order when it fails
    auto starting = start_ice(held, ice);
    Result<IceParams> local = co_await std::move(starting);
    if (!local) co_return std::move(local).error();

    const std::string sid = new_sid();
    const std::string own_id = key.public_key().id();
    // The id is registered before the offer goes out, so an answer that comes back at once already
    // has a route.
    SessionRoute route(*signaling, sid);
    PELMORA_LOG_INFO("path", "session ", sid, ": offering ", mode_name(mode), " to ", peer,
                     " (candidates: ", local->cands.size(), ", relay fallback ", fallback, ", limit ",
                     std::chrono::duration_cast<std::chrono::milliseconds>(limit).count(), " ms)");

    // The local parameters are moved into the offer, so their candidates had to be counted for the
    // log before. The last two fields tell the host whether ice.turn has entries and whether it
    // may wait for a relay grant.
    Signal offer = Signal::Offer{kProtocolVersion,  sid,     own_id, peer, mode, std::move(*local),
                                 !ice.turn.empty(), fallback};
    auto send_offer = signaling->send(std::move(offer));
    Result<void> offered = co_await std::move(send_offer);
    if (!offered) co_return std::move(offered).error();

    auto wait_answer = await_answer(*signaling, sid, peer);
    Result<IceParams> remote = co_await with_timeout(limit, std::move(wait_answer), CoreError::ice_timeout());
    if (!remote) {
        PELMORA_LOG_WARN("path", "session ", sid, ": no answer: ", remote.error().describe());
        co_return std::move(remote).error();
    }
    PELMORA_LOG_DEBUG("path", "session ", sid, ": answer received (candidates: ", remote->cands.size(), ")");

    // The client passes true here and the host false. The client can start only now, because the
    // host's candidates came with the answer.
    auto ice_connect = held.ice->connect(true, std::move(*remote), limit);
    Result<IceLink> link = co_await std::move(ice_connect);
    std::shared_ptr<DatagramConn> conn;
    PathKind path = PathKind::Direct;
    if (link) {
        conn = std::move(link->conn);
        path = link->path;
        PELMORA_LOG_INFO("path", "session ", sid, ": ICE path ", path_kind_name(path));
    } else if (link.error().kind() == CoreError::Kind::IceTimeout && fallback) {
        PELMORA_LOG_INFO("path", "session ", sid, ": ICE found no path in time; falling back to the relay");
        // Only the client asks for the relay; the host just waits for a grant under the same sid.
        Signal ask = Signal::RelaySocket{sid, peer};
        auto send_ask = signaling->send(std::move(ask));
        Result<void> asked = co_await std::move(send_ask);
        // The starting error is only a placeholder, as both branches below replace it.
        Result<std::shared_ptr<WsConn>> joined = CoreError::closed();
        if (asked) {
            auto join = join_relay(*signaling, sid, kRelayGrantWait);
            joined = co_await std::move(join);
        } else {
            joined = std::move(asked).error();
        }
        if (!joined) {
            PELMORA_LOG_WARN("path", "session ", sid, ": relay failed (", joined.error().describe(),
                             "); telling the host bye");
            // The host may still be waiting in await_grant, where a bye ends the wait at once
            // instead of letting it run to its limit. The result of this send is ignored, since
            // the attempt has already failed and the relay's error is the one to report.
            Signal bye = Signal::Bye{kProtocolVersion, sid, own_id, peer};
            auto send_bye = signaling->send(std::move(bye));
            (void)co_await std::move(send_bye);
            co_return std::move(joined).error();
        }
        // The link keeps its own share of the WsConn, because conn is moved into the QUIC endpoint
        // below. WsConn::close() does nothing, so shutdown() has to stay within reach to end the
        // relay.
        held.relay = std::move(*joined);
        conn = held.relay;
        path = PathKind::Relay;
        PELMORA_LOG_INFO("path", "session ", sid, ": relay path");
    } else {
        PELMORA_LOG_WARN("path", "session ", sid, ": ICE failed: ", link.error().describe(),
                         fallback ? "" : " (no relay fallback)");
        co_return std::move(link).error();
    }
    // No signal is awaited from here on. This must not come earlier, because join_relay still
    // receives by this sid.
    route.forget();

    auto executor = co_await asio::this_coro::executor;
    // The null settings fit an endpoint that only connects; accept_one passes server settings in
    // the same place. The endpoint takes over conn, so later choices go by path.
    Result<std::shared_ptr<QuicEndpoint>> made = QuicEndpoint::create(executor, std::move(conn), nullptr);
    if (!made) co_return std::move(made).error();
    held.endpoint = std::move(*made);

    // The key comes from the directory lookup at the start and not from the answer, so the
    // settings name the device the user asked for, whatever signaling delivered.
    auto settings = client_config(key, *peer_key, path == PathKind::Relay);
    // Under T like the host's side: a host that dies after ICE or after the relay join would
    // otherwise leave the user waiting for the transport's idle time-out.
    auto quic_connect = held.endpoint->connect(std::move(settings), placeholder_peer_addr(), kServerName);
    Result<std::shared_ptr<QuicConnection>> connection =
        co_await with_timeout(limit, std::move(quic_connect), CoreError::peer_auth());
    if (!connection) {
        // On a time-out the error is only the general peer_auth, so the endpoint's last close, if
        // there is one, is logged to show more of the cause.
        PELMORA_LOG_WARN("quic", "session ", sid, ": connect failed: ", connection.error().describe(), " (",
                         held.endpoint->last_close() ? held.endpoint->last_close()->describe() : "no close",
                         ")");
        co_return std::move(connection).error();
    }
    // Stored before the control step, which borrows the connection: held then owns it during the
    // handshake and releases it if that fails.
    held.connection = std::move(*connection);
    PELMORA_LOG_INFO("quic", "session ", sid, ": connected, host key verified");

    auto shake = client_control(*held.connection, own_id, peer, std::move(password));
    Result<ClientControl> control = co_await with_timeout(limit, std::move(shake), CoreError::peer_auth());
    if (!control) {
        PELMORA_LOG_WARN("control", "session ", sid, ": handshake failed: ", control.error().describe());
        co_return std::move(control).error();
    }
    PELMORA_LOG_INFO("control", "session ", sid,
                     ": handshake done, one-time sign-in from the host: ", control->rdp.has_value());

    ClientSession out;
    out.sid = sid;
    // The control stream has to be in held before held is moved into the result. After that move
    // the local PeerLink has nothing more to give, and the session is the one owner of all layers.
    held.control = std::move(control->stream);
    out.link = std::move(held);
    out.rdp = std::move(control->rdp);
    out.path = path;
    co_return out;
}

// The host's side in the client's order, with one difference: the client's ICE parameters come
// with the offer, so there is no wait for an answer. key must live until the coroutine ends, as it
// is read again for the TLS settings.
asio::awaitable<Result<HostSession>> accept_one(std::shared_ptr<Signaling> signaling,
                                                const DeviceDirectory& directory, const DeviceKey& key,
                                                Signal offer, IceConfig ice, std::vector<Mode> allowed,
                                                HostPolicy policy, std::chrono::nanoseconds limit) {
    limit = bounded(limit);
    // A foreign version, or a signal that is no offer, ends here without a reply. A reject is sent
    // only for the two refusals further down.
    if (auto v = signal_version(offer); v && *v != kProtocolVersion) co_return unsupported_version(*v);
    // request points into the offer parameter, which lives in this coroutine's frame. It stays
    // valid across all waits as long as offer is neither moved nor assigned.
    auto* request = std::get_if<Signal::Offer>(&offer.value);
    if (!request) co_return CoreError::protocol("expected an offer");

    const std::string own_id = key.public_key().id();
    PELMORA_LOG_INFO("path", "session ", request->sid, ": offer of ", mode_name(request->mode), " from ",
                     request->from, " (candidates: ", request->ice.cands.size(), ", relay fallback ",
                     request->fallback, ")");
    const std::optional<DevicePublicKey> client_key = directory.public_key(request->from);
    // Both refusals come before the route and the ICE agent exist, so an unwanted offer costs
    // little more than one signal. The device is tested before the mode, so an unknown device gets
    // the same answer whatever mode it asks for.
    if (!client_key) {
        PELMORA_LOG_INFO("path", "session ", request->sid, ": refused: unknown device");
        auto refusal = refuse(*signaling, *request, own_id, RejectReason::UnknownDevice);
        co_return co_await std::move(refusal);
    }
    if (std::find(allowed.begin(), allowed.end(), request->mode) == allowed.end()) {
        PELMORA_LOG_INFO("path", "session ", request->sid, ": refused: mode not offered");
        auto refusal = refuse(*signaling, *request, own_id, RejectReason::ModeUnavailable);
        co_return co_await std::move(refusal);
    }

    // The link phase, under the session's route.
    SessionRoute route(*signaling, request->sid);
    PeerLink held;  // what the attempt holds so far; released in order when it fails
    std::shared_ptr<DatagramConn> conn;
    PathKind path = PathKind::Direct;
    {
        auto starting = start_ice(held, ice);
        Result<IceParams> local = co_await std::move(starting);
        if (!local) co_return std::move(local).error();

        Signal answer =
            Signal::Answer{kProtocolVersion, request->sid, own_id, request->from, std::move(*local)};
        // The answer must leave before ICE starts here: the client needs these parameters for its
        // own connect, and this side's limit is already running while it waits for them.
        auto send_answer = signaling->send(std::move(answer));
        Result<void> answered = co_await std::move(send_answer);
        if (!answered) co_return std::move(answered).error();

        auto ice_connect = held.ice->connect(false, request->ice, limit);
        Result<IceLink> link = co_await std::move(ice_connect);
        if (link) {
            conn = std::move(link->conn);
            path = link->path;
            PELMORA_LOG_INFO("path", "session ", request->sid, ": ICE path ", path_kind_name(path));
        } else if (link.error().kind() == CoreError::Kind::IceTimeout && request->fallback) {
            PELMORA_LOG_INFO("path", "session ", request->sid,
                             ": ICE found no path in time; waiting for the relay grant");
            // The client asks for the relay only after its own ICE attempt has timed out, and that
            // attempt starts later than this one, once the answer has arrived. The extra time
            // allows for such a lag.
            auto join = join_relay(*signaling, request->sid, limit + kHostGrantExtra);
            Result<std::shared_ptr<WsConn>> joined = co_await std::move(join);
            if (!joined) co_return std::move(joined).error();
            // Shared as on the client's side: the link keeps the WsConn while conn goes to the
            // endpoint.
            held.relay = std::move(*joined);
            conn = held.relay;
            path = PathKind::Relay;
            PELMORA_LOG_INFO("path", "session ", request->sid, ": relay path");
        } else {
            PELMORA_LOG_WARN("path", "session ", request->sid, ": ICE failed: ", link.error().describe());
            co_return std::move(link).error();
        }
    }
    // The grant, if one was needed, has been received by now, so the id can go.
    route.forget();

    auto executor = co_await asio::this_coro::executor;
    // The client's key is the one the directory holds for the sender of the offer, so the QUIC
    // settings are made for that device alone.
    auto settings = server_config(key, *client_key, path == PathKind::Relay);
    Result<std::shared_ptr<QuicEndpoint>> made =
        QuicEndpoint::create(executor, std::move(conn), std::move(settings));
    if (!made) co_return std::move(made).error();
    held.endpoint = std::move(*made);

    // Accepting and the handshake are two steps with a full limit each, because accept() hands
    // over a connection whose handshake is still to be awaited. A time-out in either one gives a
    // peer authentication error.
    auto accept = held.endpoint->accept();
    Result<std::shared_ptr<QuicConnection>> incoming =
        co_await with_timeout(limit, std::move(accept), CoreError::peer_auth());
    if (!incoming) {
        PELMORA_LOG_WARN("quic", "session ", request->sid,
                         ": no connection from the client: ", incoming.error().describe());
        co_return std::move(incoming).error();
    }
    held.connection = std::move(*incoming);

    auto handshake = held.connection->handshake();
    Result<void> shaken = co_await with_timeout(limit, std::move(handshake), CoreError::peer_auth());
    if (!shaken) {
        PELMORA_LOG_WARN(
            "quic", "session ", request->sid, ": handshake failed (",
            held.connection->close_reason() ? held.connection->close_reason()->describe() : "no close", ")");
        // Whatever ended the handshake, the caller gets the same peer authentication error; the
        // close reason goes only to the log.
        co_return CoreError::peer_auth();
    }
    PELMORA_LOG_INFO("quic", "session ", request->sid, ": connected, client key verified");

    // One limit covers both the wait for the client's stream and the handshake on it. The mode
    // from the offer goes in with the allowed list, so the control step has both at hand.
    auto control_step = host_control_stream(*held.connection, request->from, own_id, request->mode, allowed,
                                            std::move(policy));
    Result<ByteStream> control =
        co_await with_timeout(limit, std::move(control_step), CoreError::protocol("no control stream"));
    if (!control) {
        PELMORA_LOG_WARN("control", "session ", request->sid,
                         ": handshake failed: ", control.error().describe());
        co_return std::move(control).error();
    }
    PELMORA_LOG_INFO("control", "session ", request->sid, ": handshake done");

    // The id, the peer and the mode are copied out of the offer, which ends with this coroutine.
    // The control stream joins held first, and then the whole link moves into the result.
    HostSession out;
    out.sid = request->sid;
    out.peer_id = request->from;
    held.control = std::move(*control);
    out.link = std::move(held);
    out.mode = request->mode;
    out.path = path;
    co_return out;
}

}  // namespace session

}  // namespace pelmora
