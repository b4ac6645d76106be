/*
 * Sets up a datagram link to a peer over one ICE agent. IcePeer::create resolves the configured
 * servers and makes the agent, gather collects the local candidate lines and credentials for the
 * other side, and connect hands the remote ones to the agent and waits for a working pair. The
 * IceConn in the resulting link shares that agent with the IcePeer, whose destructor closes it.
 * The waits during setup have time limits, while receiving on the connection has none. With
 * dropping_ set, gather stops the agent from receiving and connect merely lets its time run out.
 */
#include "link/ice/peer.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "link/ice/agent.h"
#include "link/ice/candidate.h"
#include "link/ice/url.h"
#include "runtime/runtime.h"
#include "runtime/with_timeout.h"

namespace pelmora {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kGatherLimit = std::chrono::seconds(3);
// Host candidates need no answer from a server, so a much shorter wait is enough.
constexpr auto kHostGatherLimit = std::chrono::milliseconds(500);
// Name resolution of servers and of ".local" candidates never takes longer than this.
constexpr auto kResolveLimit = std::chrono::seconds(2);
// Comes on top of the time limit given to connect, which closes the agent only after that limit
// has passed.
constexpr auto kCloseLimit = std::chrono::seconds(3);
// The largest UDP payload over IPv4.
constexpr size_t kMaxDatagram = 65507;

// Resolves a host name to its first IPv4 address; nothing when it does not resolve
// within `limit`.
asio::awaitable<std::optional<asio::ip::address_v4>> resolve_v4(std::string host, Clock::duration limit) {
    // A numeric address is answered before the limit is looked at, so it succeeds even when no
    // time is left.
    if (auto ip = parse_ipv4_literal(host)) co_return *ip;
    // Takes the host by value, so the coroutine's own frame holds the text while the lookup is
    // suspended.
    auto lookup = [](std::string host) -> asio::awaitable<std::optional<asio::ip::address_v4>> {
        asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
        boost::system::error_code ec;
        auto results = co_await resolver.async_resolve(asio::ip::udp::v4(), host, "",
                                                       asio::redirect_error(asio::use_awaitable, ec));
        // Cancellation leaves as an exception, so it is not mistaken for a name that does not
        // resolve, which gives an empty result.
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);  // cancelled
        if (ec) co_return std::nullopt;
        for (const auto& entry : results) {
            auto address = entry.endpoint().address();
            if (address.is_v4()) co_return address.to_v4();
        }
        co_return std::nullopt;
    };
    // Callers pass a deadline minus the current time, which is zero or negative once earlier
    // lookups have used it up. No lookup is started then.
    if (limit <= Clock::duration::zero()) co_return std::nullopt;
    // The result has two layers: the outer one is empty when time ran out, the inner one when the
    // name gave no IPv4 address. Callers see both as nothing.
    auto found = co_await with_timeout(limit, lookup(std::move(host)));
    if (!found) co_return std::nullopt;
    co_return *found;
}

// ICE credentials (RFC 8445): ice-chars, 4 to 256 for the fragment, 22 to 256 for the password.
bool valid_credential(const std::string& s, size_t min) {
    return s.size() >= min && s.size() <= 256 && std::all_of(s.begin(), s.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
           });
}

// "2 host, 1 srflx", or "none".
std::string candidate_summary(const std::vector<std::string>& lines) {
    // Indexed by the enumerator's value, so CandidateType must keep its four values numbered 0 to
    // 3; a new type needs a larger array and an entry in the loop below. Lines that do not parse
    // are not counted.
    size_t counts[4] = {};
    for (const auto& line : lines) {
        if (auto candidate = parse_candidate(line)) ++counts[static_cast<size_t>(candidate->type)];
    }
    std::string out;
    const char* separator = "";
    for (CandidateType type :
         {CandidateType::Host, CandidateType::Srflx, CandidateType::Prflx, CandidateType::Relay}) {
        const size_t n = counts[static_cast<size_t>(type)];
        if (n == 0) continue;
        out += separator + std::to_string(n) + " " + candidate_type_name(type);
        separator = ", ";
    }
    return out.empty() ? "none" : out;
}

// A relay at either end decides first. Only host candidates on both sides count as Lan, so a local
// Host with a remote Srflx is Direct, and so is an unknown pair.
PathKind path_of(const std::optional<detail::SelectedPair>& pair) {
    if (!pair) return PathKind::Direct;
    if (pair->local_type == CandidateType::Relay || pair->remote_type == CandidateType::Relay)
        return PathKind::Relay;
    if (pair->local_type == CandidateType::Host && pair->remote_type == CandidateType::Host)
        return PathKind::Lan;
    return PathKind::Direct;
}

// The connected datagram connection over the agent's selected pair. Core thread only.
class IceConn final : public DatagramConn {
public:
    // The addresses are fixed here; local_addr and remote_addr do not follow a later change of the
    // selected pair.
    IceConn(std::shared_ptr<detail::IceAgent> agent, UdpEndpoint local, UdpEndpoint remote)
        : agent_(std::move(agent)), local_(local), remote_(remote) {}

    asio::awaitable<Result<size_t>> send(std::span<const uint8_t> datagram) override {
        // Two separate ends are checked: close() on this connection, which leaves the agent open,
        // and the closing of the agent itself by the IcePeer.
        if (closed_ || agent_->closed()) co_return CoreError::closed();
        if (datagram.size() > kMaxDatagram) co_return CoreError::io("datagram too long for UDP");
        // A datagram that the agent cannot send right now is lost, as on any UDP path;
        // the link itself stays up.
        (void)agent_->send(datagram);
        co_return datagram.size();
    }

    asio::awaitable<Result<size_t>> send_batch(std::span<const std::span<const uint8_t>> datagrams) override {
        co_return send_all(datagrams);
    }

    // The agent never makes a sender wait, so every batch goes at once.
    std::optional<Result<size_t>> send_batch_now(
        std::span<const std::span<const uint8_t>> datagrams) override {
        return send_all(datagrams);
    }

    // closed_ is not checked: after close(), datagrams already queued are still delivered, and the
    // error comes once the queue has run out.
    asio::awaitable<Result<size_t>> recv(std::span<uint8_t> buffer) override {
        auto datagram = co_await agent_->incoming().recv();
        if (!datagram) co_return std::move(datagram).error();
        const size_t n = copy_out(*datagram, buffer);
        used_.push_back(std::move(*datagram));
        agent_->recycle(used_);
        co_return n;
    }

    // Waits for the first datagram only, then adds those already queued, up to the number of
    // buffers. `buffers` must not be empty and `lengths` must be at least as long, since both are
    // indexed without a check.
    asio::awaitable<Result<size_t>> recv_batch(std::span<const std::span<uint8_t>> buffers,
                                               std::span<size_t> lengths) override {
        auto first = co_await agent_->incoming().recv();
        if (!first) co_return std::move(first).error();
        lengths[0] = copy_out(*first, buffers[0]);
        used_.push_back(std::move(*first));
        size_t got = 1;
        while (got < buffers.size()) {
            auto next = agent_->incoming().try_recv();
            // Stops when nothing more is to be had. The end of the queue is not reported here, so
            // the datagrams already copied are still returned.
            if (!next || !*next) break;
            lengths[got] = copy_out(**next, buffers[got]);
            used_.push_back(std::move(**next));
            ++got;
        }
        // Leaves used_ empty again, so it holds buffers only while a receive call is emptying
        // them.
        agent_->recycle(used_);
        co_return got;
    }

    UdpEndpoint local_addr() const override { return local_; }
    UdpEndpoint remote_addr() const override { return remote_; }

    // Ends the incoming queue, which releases a receiver waiting on it, but leaves the agent open;
    // closing that is up to the IcePeer.
    Result<void> close() override {
        closed_ = true;
        agent_->end_incoming();
        return success();
    }

private:
    Result<size_t> send_all(std::span<const std::span<const uint8_t>> datagrams) {
        if (closed_ || agent_->closed()) return CoreError::closed();
        // Every length is checked before anything is sent, so one oversized datagram refuses the
        // whole batch and none of it goes out.
        for (const auto d : datagrams) {
            if (d.size() > kMaxDatagram) return CoreError::io("datagram too long for UDP");
        }
        // What the agent's socket refuses right now is lost, as on any UDP path.
        (void)agent_->send_batch(datagrams);
        // Counts the whole batch, whatever the agent took: if it stops after 7 of 10, the result
        // is still 10 and the other 3 are lost.
        return datagrams.size();
    }

    // Cuts off what does not fit, without telling the caller: a datagram of 1500 bytes in a buffer
    // of 1200 gives 1200. The test for zero keeps null pointers, which empty spans and vectors may
    // have, away from memcpy.
    static size_t copy_out(const std::vector<uint8_t>& datagram, std::span<uint8_t> buffer) {
        const size_t n = std::min(buffer.size(), datagram.size());
        if (n > 0) std::memcpy(buffer.data(), datagram.data(), n);
        return n;
    }

    // Keeps the agent object alive after the IcePeer is gone. By then the peer has had it closed,
    // so closed() is what tells whether it can still be used.
    std::shared_ptr<detail::IceAgent> agent_;
    std::vector<std::vector<uint8_t>> used_;  // copied out, going back to the agent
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

CoreError ice_err(std::string_view text) { return CoreError::ice(std::string(text)); }

IcePeer::IcePeer(std::shared_ptr<detail::IceAgent> agent) : agent_(std::move(agent)) {}

// The agent may be called on the runtime's thread only, so the close is handed over to it. The
// lambda owns a reference, which keeps the agent alive until then. Destroying the peer also ends
// any link made by connect, even if its connection is still held.
IcePeer::~IcePeer() {
    if (!agent_) return;
    teardown_on_runtime([agent = std::move(agent_)] { agent->close(); });
}

size_t IcePeer::open_agents() { return detail::IceAgent::open_count(); }

asio::awaitable<Result<std::shared_ptr<IcePeer>>> IcePeer::create(IceConfig config) {
    detail::AgentSettings settings;
    // Malformed local addresses and server URLs make create fail, whereas a server that is merely
    // unusable or does not resolve is left out further down.
    for (const auto& text : config.local_addresses) {
        auto ip = parse_ipv4_literal(text);
        if (!ip) co_return ice_err("invalid local address \"" + text + "\"");
        settings.local_addresses.push_back(*ip);
    }

    // With host_only the server lists are not even parsed, and force_relay stays false whatever
    // relay_only says.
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
        for (const auto& url : urls) {
            if (url.is_secure()) {
                PELMORA_LOG_INFO("ice",
                                 "left out a server over TLS, which the ICE agent cannot use: ", url.host,
                                 ":", url.port);
                continue;
            }
            // The first STUN server that resolves is taken and later ones are skipped without a
            // lookup. One that fails leaves stun_server empty, so the next gets its turn.
            if (!url.is_turn() && settings.stun_server) continue;
            // All names share the one deadline: if the first takes 1.5 of the 2 seconds, 0.5 is
            // left for the others together. Servers given as numeric addresses still get in after
            // it has passed.
            auto ip = co_await resolve_v4(url.host, deadline - Clock::now());
            if (!ip) {
                PELMORA_LOG_WARN("ice",
                                 "left out a server whose name did not resolve to IPv4 in time: ", url.host);
                continue;
            }
            PELMORA_LOG_DEBUG("ice", url.is_turn() ? "TURN" : "STUN", " server ", ip->to_string(), ":",
                              url.port,
                              url.is_turn() && url.transport == IceTransport::Tcp ? " over TCP" : "");
            UdpEndpoint server(*ip, url.port);
            if (url.is_turn()) {
                settings.relays.push_back(
                    {server, url.transport == IceTransport::Tcp, url.username, url.password});
            } else {
                settings.stun_server = server;
            }
        }
    }

    auto agent = detail::IceAgent::create(settings);
    if (!agent) co_return std::move(agent).error();
    auto peer = std::make_shared<IcePeer>(std::move(*agent));
    peer->dropping_ = config.drop_all_datagrams;
    co_return peer;
}

// `config` is a reference used across suspensions, so the caller must keep it alive until gather
// has finished. It only selects which lines are returned; the servers and force_relay were fixed
// in create.
asio::awaitable<Result<IceParams>> IcePeer::gather(const IceConfig& config) {
    // Which gathered candidates go to the peer.
    bool relay_only = config.relay_only && !config.host_only;
    // host_only wins when both flags are set. The filter sees each candidate's parsed type, so it
    // works whatever kinds the agent gathers.
    auto wanted = [&](CandidateType type) {
        if (config.host_only) return type == CandidateType::Host;
        if (relay_only) return type == CandidateType::Relay;
        return true;
    };

    auto [sink, source] = detail::CandidateQueue::unbounded();
    if (auto started = agent_->start_gathering(std::move(sink)); !started)
        co_return std::move(started).error();
    // The deadline counts from the start of gathering.
    auto limit = config.host_only ? Clock::duration(kHostGatherLimit) : Clock::duration(kGatherLimit);

    IceParams params;
    // Lines go straight into the caller's vector, so those found before the time limit are kept
    // when the wait is cut short.
    auto collect = [](detail::CandidateQueue::Receiver& source, std::vector<std::string>& lines,
                      std::function<bool(CandidateType)> wanted) -> asio::awaitable<void> {
        for (;;) {
            auto entry = co_await source.recv();
            if (!entry || !*entry) co_return;  // end of gathering, or the agent closed
            // A line that the strict reader refuses is skipped. An accepted one is passed on as
            // the agent wrote it, not formatted anew.
            auto candidate = parse_candidate(**entry);
            if (candidate && wanted(candidate->type)) lines.push_back(std::move(**entry));
        }
    };
    PELMORA_LOG_DEBUG("ice", "gathering for at most ",
                      std::chrono::duration_cast<std::chrono::milliseconds>(limit).count(), " ms");
    const Clock::time_point gathering_began = Clock::now();
    (void)co_await with_timeout(limit, collect(source, params.cands, wanted));
    // Candidates found later are not sent to the peer.
    agent_->stop_gathering();
    PELMORA_LOG_DEBUG(
        "ice", "gathered in ",
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - gathering_began).count(),
        " ms: ", candidate_summary(params.cands));
    for (const auto& line : params.cands) PELMORA_LOG_TRACE("ice", "local candidate ", line);
    // Must come after gathering: pausing earlier would also shut out the STUN and TURN replies
    // that gathering depends on.
    if (dropping_) agent_->pause_receiving();

    // Running out of time is no error, so this point is also reached with few candidates or none,
    // and the credentials are returned all the same.
    auto credentials = agent_->local_credentials();
    if (!credentials) co_return std::move(credentials).error();
    params.ufrag = std::move(credentials->first);
    params.pwd = std::move(credentials->second);
    co_return params;
}

// The coroutine uses the peer's members after suspending, so the caller must keep the IcePeer
// alive until it finishes.
asio::awaitable<Result<IceLink>> IcePeer::connect(bool controlling, IceParams remote,
                                                  std::chrono::nanoseconds limit) {
    // One deadline covers name resolution and checks together: with a limit of 10 seconds, of
    // which resolving takes 2, the checks get 8.
    auto deadline = Clock::now() + limit;
    if (agent_->closed()) co_return ice_err("the ICE agent is closed");

    // Decided before the remote parameters are looked at, so invalid credentials go unnoticed in
    // this mode. It ends as a real timeout does, with the agent closed and ice_timeout returned.
    if (dropping_) {
        // Every datagram is dropped, so no pair can succeed: only the time limit is left.
        asio::steady_timer until(co_await asio::this_coro::executor, deadline);
        co_await until.async_wait(asio::use_awaitable);
        PELMORA_LOG_INFO("ice", "no working pair within ",
                         std::chrono::duration_cast<std::chrono::milliseconds>(limit).count(),
                         " ms (every datagram is dropped)");
        co_await agent_->close_and_wait(kCloseLimit);
        co_return CoreError::ice_timeout();
    }

    if (!valid_credential(remote.ufrag, 4) || !valid_credential(remote.pwd, 22)) {
        co_return ice_err("invalid remote ICE credentials");
    }
    std::vector<IceCandidate> candidates;
    // The lookups get 2 seconds in total, or less when the whole limit is shorter: with a limit of
    // 500 ms they get 500 ms.
    auto resolve_deadline = std::min(deadline, Clock::now() + kResolveLimit);
    for (const auto& line : remote.cands) {
        auto candidate = parse_candidate(line);
        // Unusable lines are skipped one by one rather than failing the call. The agent has a
        // single component, so candidates for any other are of no use.
        if (!candidate || candidate->component != 1) continue;
        if (candidate->is_mdns_name()) {
            auto ip = co_await resolve_v4(candidate->address, resolve_deadline - Clock::now());
            // The address behind a name has not been through parse_candidate's address checks, so
            // it is tested here. The number then replaces the name, and the agent is given numeric
            // addresses only.
            if (!ip || ip->is_unspecified() || ip->is_multicast()) continue;
            candidate->address = ip->to_string();
        }
        candidates.push_back(std::move(*candidate));
    }
    // The list is handed over even when it is empty; the log line below shows how many of the
    // remote lines were usable.
    if (auto set = agent_->set_remote(controlling, remote.ufrag, remote.pwd, candidates); !set) {
        co_return std::move(set).error();
    }
    PELMORA_LOG_DEBUG("ice", "checks as the ", controlling ? "controlling" : "controlled", " agent with ",
                      candidates.size(), " of ", remote.cands.size(), " remote candidates usable");

    // The agent's own verdict of failure is not final: a late peer's checks still succeed.
    auto working = [](detail::IceAgent& agent) -> asio::awaitable<bool> {
        auto seen = agent.state().latest();
        for (;;) {
            if (seen.value == detail::AgentState::Connected || seen.value == detail::AgentState::Ready) {
                co_return true;
            }
            // Waits relative to the version last seen, so a change between reading the state and
            // waiting for the next one is not missed. Failed simply goes round the loop again.
            auto next = co_await agent.state().changed(seen.version);
            if (!next) co_return false;  // the agent closed
            seen = std::move(*next);
        }
    };
    // Three outcomes: empty when time ran out, false when the agent closed during the wait, true
    // when a pair works.
    auto connected = co_await with_timeout(deadline - Clock::now(), working(*agent_));
    if (!connected) {
        PELMORA_LOG_INFO("ice", "no working pair within ",
                         std::chrono::duration_cast<std::chrono::milliseconds>(limit).count(), " ms");
        // A timeout uses up the peer: the agent is closed, so another connect fails at its first
        // check. Waiting for the close can delay the return by up to kCloseLimit.
        co_await agent_->close_and_wait(kCloseLimit);
        co_return CoreError::ice_timeout();
    }
    if (!*connected) co_return ice_err("the ICE agent was closed");

    // Read once, at the moment of connecting. link.path and the connection's addresses keep this
    // answer even if the agent moves to another pair later.
    auto pair = agent_->selected_pair();
    IceLink link;
    link.path = path_of(pair);
    if (pair) {
        PELMORA_LOG_INFO("ice", "selected pair: local ", candidate_type_name(pair->local_type), " ",
                         pair->local.address().to_string(), ":", pair->local.port(), ", remote ",
                         candidate_type_name(pair->remote_type), " ", pair->remote.address().to_string(), ":",
                         pair->remote.port(), " (", path_kind_name(link.path), ")");
    } else {
        PELMORA_LOG_INFO("ice", "connected; the selected pair is not known (taken as direct)");
    }
    // Without a known pair the connection reports default-constructed endpoints; sending still
    // works, as it goes through the agent and not by these addresses.
    link.conn = std::make_shared<IceConn>(agent_, pair ? pair->local : UdpEndpoint{},
                                          pair ? pair->remote : UdpEndpoint{});
    co_return link;
}

}  // namespace pelmora
