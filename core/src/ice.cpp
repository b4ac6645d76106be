/*
 * Sets up a peer-to-peer datagram link over ICE. IcePeer::create turns the configuration into
 * agent settings, gather collects the local candidates and credentials for the other side, and
 * connect takes the other side's and waits for a working pair, which it wraps in an IceConn. The
 * agent is shared by the peer and the connection and reports through queues and events, so the
 * coroutines here check a condition first and wait on its event only when it does not hold yet.
 * Destroying the IcePeer closes the agent, which also ends sending on an IceConn that is still
 * held.
 */
#include "ice.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ice_agent.h"
#include "ice_candidate.h"
#include "ice_url.h"

namespace pelmora {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using detail::Clock;

namespace {

constexpr auto kGatherLimit = std::chrono::seconds(3);
// With host_only, create configures no servers, so there are no server replies to wait for and a
// shorter limit is enough.
constexpr auto kHostGatherLimit = std::chrono::milliseconds(500);
// Name resolution of servers and of ".local" candidates never takes longer than this.
constexpr auto kResolveLimit = std::chrono::seconds(2);
// Counted from the moment closing starts, so a timed-out connect can return up to this much after
// its own limit.
constexpr auto kCloseLimit = std::chrono::seconds(3);
// The largest UDP payload over IPv4.
constexpr size_t kMaxDatagram = 65507;

// Resolves a host name to its first IPv4 address on the calling coroutine's executor;
// nothing when the name does not resolve before the deadline.
asio::awaitable<std::optional<asio::ip::address_v4>> resolve_v4(const std::string& host,
                                                                Clock::time_point deadline) {
    // A numeric address needs no lookup and is returned even when the deadline has already passed.
    if (auto ip = parse_ipv4_literal(host)) co_return *ip;
    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::resolver resolver(ex);
    asio::steady_timer limit(ex, deadline);
    // as_tuple delivers errors as values, so a failed lookup also finishes the race, with index 0,
    // instead of leaving the coroutine to wait for the timer. Whichever side loses is cancelled.
    auto which = co_await (resolver.async_resolve(asio::ip::udp::v4(), host, "", asio::as_tuple(asio::use_awaitable)) ||
                           limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (which.index() != 0) co_return std::nullopt;
    auto& [ec, results] = std::get<0>(which);
    if (ec) co_return std::nullopt;
    for (const auto& entry : results) {
        auto address = entry.endpoint().address();
        if (address.is_v4()) co_return address.to_v4();
    }
    co_return std::nullopt;
}

// ICE credentials (RFC 8445): ice-chars, 4 to 256 for the fragment, 22 to 256 for the password.
bool valid_credential(const std::string& s, size_t min) {
    // The cast matters: isalnum is undefined for negative values, which a plain char from a peer's
    // text can hold.
    return s.size() >= min && s.size() <= 256 && std::all_of(s.begin(), s.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
           });
}

// A relay on either side makes the whole path a relay, so host to relay is Relay. Lan needs a host
// candidate at both ends; host to server-reflexive is Direct, and so is a missing pair.
PathKind path_of(const std::optional<detail::SelectedPair>& pair) {
    if (!pair) return PathKind::Direct;
    if (pair->local_type == CandidateType::Relay || pair->remote_type == CandidateType::Relay) return PathKind::Relay;
    if (pair->local_type == CandidateType::Host && pair->remote_type == CandidateType::Host) return PathKind::Lan;
    return PathKind::Direct;
}

// The connected datagram connection over the agent's selected pair. Core thread only.
class IceConn final : public DatagramConn {
public:
    IceConn(std::shared_ptr<detail::IceAgent> agent, UdpEndpoint local, UdpEndpoint remote)
        : agent_(std::move(agent)), local_(local), remote_(remote) {}

    asio::awaitable<Result<size_t>> send(std::span<const uint8_t> datagram) override {
        if (closed_ || agent_->closed()) co_return CoreError::closed();
        // A datagram of 65507 bytes still passes, one of 65508 is an error. Nothing is split.
        if (datagram.size() > kMaxDatagram) co_return CoreError::io("datagram too long for UDP");
        // A datagram that the agent cannot send right now is lost, as on any UDP path;
        // the link itself stays up.
        (void)agent_->send(datagram);
        co_return datagram.size();
    }

    asio::awaitable<Result<size_t>> recv(std::span<uint8_t> buffer) override {
        for (;;) {
            // The queue is read before the end flags, so datagrams that arrived before a close are
            // still delivered. One longer than the buffer is cut: 1500 bytes into a 1200-byte
            // buffer gives 1200, and the rest is lost.
            if (auto d = agent_->pop_datagram()) {
                size_t n = std::min(buffer.size(), d->size());
                if (n > 0) std::memcpy(buffer.data(), d->data(), n);
                co_return n;
            }
            if (closed_ || agent_->incoming_ended()) co_return CoreError::closed();
            // The event wakes every waiter, and another receiver may take the datagram first, so
            // the loop checks the queue again after waking.
            co_await agent_->incoming_event.wait();
        }
    }

    UdpEndpoint local_addr() const override { return local_; }
    UdpEndpoint remote_addr() const override { return remote_; }

    // Ends this connection but leaves the agent open; closing the agent is left to the IcePeer's
    // destructor or a connect that times out. Calling it twice does no harm to the flag, which
    // only ever goes to true.
    Result<void> close() override {
        closed_ = true;
        agent_->end_incoming();
        return success();
    }

private:
    std::shared_ptr<detail::IceAgent> agent_;
    UdpEndpoint local_;
    UdpEndpoint remote_;
    bool closed_ = false;
};

}  // namespace

IceConfig IceConfig::defaults() {
    IceConfig config;
    config.stun.emplace_back(kDefaultStunUrl);
    return config;
}

const char* path_kind_name(PathKind kind) {
    switch (kind) {
        case PathKind::Lan: return "lan";
        case PathKind::Direct: return "direct";
        case PathKind::Relay: return "relay";
    }
    // Reached only by a value outside the enumerators.
    return "direct";
}

CoreError ice_err(std::string_view text) { return CoreError::ice(std::string(text)); }

Result<void> read_json(const JsonValue& value, TurnServer& out) {
    return read_record(value, "TurnServer", {
        JsonField::required("url", out.url),
        JsonField::required("username", out.username),
        JsonField::required("credential", out.credential),
    });
}

IcePeer::IcePeer(std::shared_ptr<detail::IceAgent> agent) : agent_(std::move(agent)) {}

// The agent may be touched on the core thread only, while the last reference to the peer can be
// dropped elsewhere, so the close is posted. The executor is copied out first because agent_ is
// moved into the handler, which keeps the agent alive until it has run.
IcePeer::~IcePeer() {
    if (!agent_) return;
    auto ex = agent_->executor();
    asio::post(ex, [agent = std::move(agent_)] { agent->close(); });
}

size_t IcePeer::open_agents() { return detail::IceAgent::open_count(); }

// A malformed address or URL fails the whole call, whereas a server whose name does not resolve is
// merely left out. The agent may therefore start with fewer servers than configured, or with none.
asio::awaitable<Result<std::shared_ptr<IcePeer>>> IcePeer::create(IceConfig config) {
    auto ex = co_await asio::this_coro::executor;

    detail::AgentSettings settings;
    for (const auto& text : config.local_addresses) {
        auto ip = parse_ipv4_literal(text);
        if (!ip) co_return ice_err("invalid local address \"" + text + "\"");
        settings.local_addresses.push_back(*ip);
    }

    // With host_only the server URLs are not even parsed, so a malformed one goes unnoticed, and
    // relay_only has no effect.
    if (!config.host_only) {
        // STUN URLs first, then TURN URLs with the server's credentials.
        std::vector<IceUrl> urls;
        for (const auto& text : config.stun) {
            auto url = parse_ice_url(text);
            if (!url) co_return std::move(url).error();
            urls.push_back(std::move(*url));
        }
        for (const auto& server : config.turn) {
            auto url = parse_ice_url(server.url);
            if (!url) co_return std::move(url).error();
            // The configured credentials replace whatever the parsed URL holds.
            url->username = server.username;
            url->password = server.credential;
            urls.push_back(std::move(*url));
        }
        settings.force_relay = config.relay_only;

        // libnice takes numeric IPv4 servers only, one STUN server, and TURN over UDP or
        // TCP; its "TLS" is not TLS, so stuns and turns servers are left out rather than
        // given credentials in the clear.
        auto deadline = Clock::now() + kResolveLimit;
        // One deadline covers the whole list: if the first name uses up the two seconds, later
        // names are skipped, but numeric addresses still get in.
        for (const auto& url : urls) {
            if (url.is_secure()) continue;
            // The first STUN server that resolves is kept. When the first URL fails to resolve,
            // the next one gets its turn.
            if (!url.is_turn() && settings.stun_server) continue;
            auto ip = co_await resolve_v4(url.host, deadline);
            if (!ip) continue;
            UdpEndpoint server(*ip, url.port);
            if (url.is_turn()) {
                settings.relays.push_back({server, url.transport == IceTransport::Tcp, url.username, url.password});
            } else {
                settings.stun_server = server;
            }
        }
    }

    auto agent = detail::IceAgent::create(ex, settings);
    if (!agent) co_return std::move(agent).error();
    auto peer = std::make_shared<IcePeer>(std::move(*agent));
    peer->dropping_ = config.drop_all_datagrams;
    co_return peer;
}

// Running out of time is not an error: the result holds the candidates found so far, possibly
// none. Only a failed start or missing local credentials make it fail.
asio::awaitable<Result<IceParams>> IcePeer::gather(const IceConfig& config) {
    auto deadline = Clock::now() + (config.host_only ? std::chrono::nanoseconds(kHostGatherLimit)
                                                     : std::chrono::nanoseconds(kGatherLimit));
    // host_only wins when both flags are set; otherwise the filter would ask for relays from an
    // agent that has none.
    bool relay_only = config.relay_only && !config.host_only;
    if (auto started = agent_->start_gathering(); !started) co_return std::move(started).error();

    IceParams params;
    bool done = false;
    while (!done) {
        while (!agent_->gathered.empty()) {
            auto entry = std::move(agent_->gathered.front());
            agent_->gathered.pop_front();
            // The empty optional marks the end of gathering, so the wait can finish before the
            // deadline.
            if (!entry) {
                done = true;
                break;
            }
            auto candidate = parse_candidate(*entry);
            if (!candidate) continue;
            bool wanted = config.host_only ? candidate->type == CandidateType::Host
                          : relay_only     ? candidate->type == CandidateType::Relay
                                           : true;
            // The agent's own line is passed on unchanged; the parsed form serves only to check it
            // and to read its type.
            if (wanted) params.cands.push_back(std::move(*entry));
        }
        if (done || agent_->closed()) break;
        bool woken = co_await agent_->gathered_event.wait_until(deadline);
        if (!woken) break;
    }
    // Candidates found later are not sent to the peer.
    agent_->stop_collecting();
    // Cleared after collecting stops, so lines left over from an early exit do not stay queued.
    agent_->gathered.clear();
    // Done only now because gathering from STUN and TURN servers depends on their replies being
    // received.
    if (dropping_) agent_->pause_receiving();

    auto credentials = agent_->local_credentials();
    if (!credentials) co_return std::move(credentials).error();
    params.ufrag = std::move(credentials->first);
    params.pwd = std::move(credentials->second);
    co_return params;
}

// `limit` covers name resolution and the connectivity checks together. A timeout also closes the
// agent, so a further connect on this peer fails at once; the other side's new parameters then
// need a new IcePeer.
asio::awaitable<Result<IceLink>> IcePeer::connect(bool controlling, IceParams remote,
                                                  std::chrono::nanoseconds limit) {
    auto deadline = Clock::now() + limit;
    if (agent_->closed()) co_return ice_err("the ICE agent is closed");

    if (dropping_) {
        // Every datagram is dropped, so no pair can succeed: only the time limit is left.
        asio::steady_timer until(agent_->executor(), deadline);
        co_await until.async_wait(asio::as_tuple(asio::use_awaitable));
        co_await agent_->close_and_wait(Clock::now() + kCloseLimit);
        co_return CoreError::ice_timeout();
    }

    if (!valid_credential(remote.ufrag, 4) || !valid_credential(remote.pwd, 22)) {
        co_return ice_err("invalid remote ICE credentials");
    }
    std::vector<IceCandidate> candidates;
    // The earlier deadline applies: a limit of 1 s leaves 1 s for names, a limit of 30 s leaves 2
    // s, shared by all ".local" candidates.
    auto resolve_deadline = std::min(deadline, Clock::now() + kResolveLimit);
    for (const auto& line : remote.cands) {
        auto candidate = parse_candidate(line);
        // The agent has one stream with a single component, so candidates for any other component
        // have nothing to pair with. An unreadable line is skipped and does not fail the
        // connection.
        if (!candidate || candidate->component != 1) continue;
        if (candidate->is_mdns_name()) {
            auto ip = co_await resolve_v4(candidate->address, resolve_deadline);
            if (!ip || ip->is_unspecified() || ip->is_multicast()) continue;
            // From here on the candidate carries a numeric address in place of the name.
            candidate->address = ip->to_string();
        }
        candidates.push_back(std::move(*candidate));
    }
    if (auto set = agent_->set_remote(controlling, remote.ufrag, remote.pwd, candidates); !set) {
        co_return std::move(set).error();
    }

    for (;;) {
        auto state = agent_->state();
        // Connected is enough to send, so the loop does not hold out for Ready. The state is read
        // before each wait, which also catches a change that came before this loop began.
        if (state == detail::AgentState::Connected || state == detail::AgentState::Ready) break;
        if (agent_->closed()) co_return ice_err("the ICE agent was closed");
        // A failed verdict of the agent is not final: a late peer's checks still succeed.
        bool woken = co_await agent_->state_event.wait_until(deadline);
        if (!woken) {
            co_await agent_->close_and_wait(Clock::now() + kCloseLimit);
            co_return CoreError::ice_timeout();
        }
    }

    // The pair may be absent even now; the link is then reported as Direct with default endpoints,
    // and datagrams still go through the agent.
    auto pair = agent_->selected_pair();
    IceLink link;
    link.path = path_of(pair);
    link.conn = std::make_shared<IceConn>(agent_, pair ? pair->local : UdpEndpoint{},
                                          pair ? pair->remote : UdpEndpoint{});
    co_return link;
}

}  // namespace pelmora
