/*
 * Runs one libnice agent, with a single stream and component, for a core thread that never handles
 * GLib callbacks itself. Calls go from the core thread straight into libnice, while candidates,
 * state changes and datagrams come back on the GLib thread, where Bridge turns them into data of
 * our own and posts them to the matching on_ handler. Arrived is the only state both threads
 * change, and it has its own lock. An agent is created, gathers, receives the remote side's
 * credentials and candidates, and then carries datagrams. Closing detaches the native agent from
 * the object at once and finishes on the GLib thread, which frees the bridge last and then reports
 * completion.
 */
#include "link/ice/agent.h"

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include <nice/agent.h>
#include <nice/interfaces.h>
#include <boost/asio/post.hpp>

#include "base/log.h"
#include "link/ice/nice_loop.h"
#include "runtime/runtime.h"
#include "runtime/with_timeout.h"

namespace pelmora::detail {

namespace asio = boost::asio;

namespace {

constexpr guint kComponent = 1;

// Counts native agents from creation until the close callback has dropped our reference, so it can
// stay above zero for a while after the last IceAgent is destroyed. It is atomic because create()
// adds to it and the GLib thread subtracts.
std::atomic<size_t> g_open_agents{0};

std::optional<CandidateType> candidate_type(NiceCandidateType type) {
    switch (type) {
        case NICE_CANDIDATE_TYPE_HOST: return CandidateType::Host;
        case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: return CandidateType::Srflx;
        case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: return CandidateType::Prflx;
        case NICE_CANDIDATE_TYPE_RELAYED: return CandidateType::Relay;
    }
    // A type outside the four gives nothing, which makes line_of() skip the candidate and
    // selected_pair() report no pair.
    return std::nullopt;
}

NiceCandidateType nice_type(CandidateType type) {
    switch (type) {
        case CandidateType::Host: return NICE_CANDIDATE_TYPE_HOST;
        case CandidateType::Srflx: return NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE;
        case CandidateType::Prflx: return NICE_CANDIDATE_TYPE_PEER_REFLEXIVE;
        case CandidateType::Relay: return NICE_CANDIDATE_TYPE_RELAYED;
    }
    return NICE_CANDIDATE_TYPE_HOST;
}

std::optional<asio::ip::address_v4> ipv4_of(const NiceAddress& address) {
    // The version check must come before the copy: sockaddr_in has room for an IPv4 address only,
    // and an IPv6 one would be written past its end.
    if (!nice_address_is_valid(&address) || nice_address_ip_version(&address) != 4) return std::nullopt;
    struct sockaddr_in sin {};
    nice_address_copy_to_sockaddr(&address, reinterpret_cast<struct sockaddr*>(&sin));
    // The socket structure holds the address in network byte order, while address_v4 takes a
    // host-order integer.
    return asio::ip::address_v4(ntohl(sin.sin_addr.s_addr));
}

UdpEndpoint endpoint_of(const NiceAddress& address) {
    auto ip = ipv4_of(address);
    // Without an IPv4 address the port is dropped too, so the caller gets a default endpoint
    // rather than a half-filled one.
    if (!ip) return {};
    return UdpEndpoint(*ip, static_cast<uint16_t>(nice_address_get_port(&address)));
}

void set_nice_address(NiceAddress& out, const asio::ip::address_v4& ip, uint16_t port) {
    nice_address_init(&out);
    nice_address_set_ipv4(&out, ip.to_uint());
    nice_address_set_port(&out, port);
}

// The agent's candidate as a line of ours, written and read back through the strict
// reader; nothing for a candidate that the link cannot use (not UDP over IPv4).
std::optional<std::string> line_of(const NiceCandidate& nc) {
    if (nc.transport != NICE_CANDIDATE_TRANSPORT_UDP) return std::nullopt;
    auto type = candidate_type(nc.type);
    auto ip = ipv4_of(nc.addr);
    if (!type || !ip) return std::nullopt;
    IceCandidate c;
    c.foundation = nc.foundation;
    c.component = static_cast<uint16_t>(nc.component_id);
    c.priority = nc.priority;
    c.address = ip->to_string();
    c.port = static_cast<uint16_t>(nice_address_get_port(&nc.addr));
    c.type = *type;
    if (c.type != CandidateType::Host) {
        c.related_address = ipv4_of(nc.base_addr).value_or(asio::ip::address_v4::any());
        c.related_port = static_cast<uint16_t>(nice_address_get_port(&nc.base_addr));
    }
    std::string line = format_candidate(c);
    if (!parse_candidate(line)) return std::nullopt;
    return line;
}

}  // namespace

// ---- Arrived: datagrams on their way from the GLib thread -----------------------------

// Datagrams received on the GLib thread and not yet taken by the core thread. libnice hands
// over every datagram its socket holds in one wake-up, one call each; only the first of a run
// posts to the core thread, which then takes the whole run at once. The buffers go round:
// the core thread hands back what it has copied out, the GLib thread fills them again, so
// neither thread allocates (nor frees the other's memory) per datagram.
struct IceAgent::Arrived {
    // Guards both lists. It is held only to move buffers in or out or to copy one datagram, never
    // while datagrams are being handled.
    std::mutex mutex;
    // Going from empty to non-empty is the signal to post, so whoever takes the datagrams must
    // leave this list empty, or the next arrival would wake nobody.
    std::vector<std::vector<uint8_t>> datagrams;
    // Emptied buffers that keep their capacity; recycle() stops adding once kIncomingLimit of them
    // are held.
    std::vector<std::vector<uint8_t>> spare;
};

// ---- Bridge: what the libnice handlers see ------------------------------------------

// Immutable after creation, but for the datagrams on their way to the core thread, and read
// concurrently by the handlers; freed on the GLib thread once the handlers are disconnected.
struct IceAgent::Bridge {
    explicit Bridge(std::weak_ptr<IceAgent> owner) : owner(std::move(owner)) {}

    // Weak, so that neither the bridge nor a posted call waiting its turn keeps a dropped agent
    // alive.
    std::weak_ptr<IceAgent> owner;

    // Shared with the agent and with each posted delivery, since a delivery may still be waiting
    // when the bridge has been freed.
    std::shared_ptr<Arrived> arrived = std::make_shared<Arrived>();

    template <typename F>
    void post(F&& f) const {
        // The closure copies the weak owner instead of capturing this, because the bridge may be
        // gone when it runs. If the agent is gone by then, the call does nothing.
        post_to_runtime([owner = owner, f = std::forward<F>(f)]() mutable {
            if (auto agent = owner.lock()) f(*agent);
        });
    }

    static void candidate(NiceAgent*, NiceCandidate* candidate, gpointer data) {
        // The line is built here, on the GLib thread, so that only a string of ours crosses over
        // and the posted call never touches libnice's candidate.
        auto line = line_of(*candidate);
        if (!line) return;
        static_cast<Bridge*>(data)->post(
            [line = std::move(*line)](IceAgent& a) mutable { a.on_candidate(std::move(line)); });
    }
    static void gathering_done(NiceAgent*, guint, gpointer data) {
        static_cast<Bridge*>(data)->post([](IceAgent& a) { a.on_gathering_done(); });
    }
    static void state(NiceAgent*, guint, guint component, guint state, gpointer data) {
        if (component != kComponent) return;
        static_cast<Bridge*>(data)->post([state](IceAgent& a) { a.on_state(state); });
    }
    static void recv(NiceAgent*, guint, guint component, guint len, gchar* buf, gpointer data) {
        if (component != kComponent) return;
        auto* bridge = static_cast<Bridge*>(data);
        bool first = false;
        {
            std::lock_guard lock(bridge->arrived->mutex);
            auto& arrived = *bridge->arrived;
            // If three datagrams arrive before the core thread runs, the first finds the list
            // empty and posts, and the other two are only appended. The one posted call then takes
            // all three, and the next arrival finds an empty list and posts again.
            first = arrived.datagrams.empty();
            std::vector<uint8_t> datagram;
            if (!arrived.spare.empty()) {
                datagram = std::move(arrived.spare.back());
                arrived.spare.pop_back();
            }
            // Copies the bytes, because buf is libnice's and is only good for this call. A
            // recycled buffer that is already large enough is refilled without allocating.
            datagram.assign(reinterpret_cast<const uint8_t*>(buf),
                            reinterpret_cast<const uint8_t*>(buf) + len);
            arrived.datagrams.push_back(std::move(datagram));
        }
        if (!first) return;
        bridge->post([arrived = bridge->arrived](IceAgent& a) {
            {
                std::lock_guard lock(arrived->mutex);
                // run_ was cleared after the previous run, so the swap leaves an empty list behind
                // and hands its storage back for reuse. Only the swap is locked, so the GLib
                // thread can go on receiving while the run is delivered.
                a.run_.swap(arrived->datagrams);
            }
            for (auto& d : a.run_) a.on_datagram(std::move(d));
            a.run_.clear();
        });
    }
};

// ---- IceAgent -----------------------------------------------------------------------

IceAgent::IceAgent(std::pair<StateWatch::Sender, StateWatch::Receiver> state,
                   std::pair<DatagramQueue::Sender, DatagramQueue::Receiver> incoming,
                   std::pair<DoneWatch::Sender, DoneWatch::Receiver> fully_closed)
    : state_tx_(std::move(state.first)),
      state_rx_(std::move(state.second)),
      incoming_tx_(std::move(incoming.first)),
      incoming_rx_(std::move(incoming.second)),
      fully_closed_tx_(std::move(fully_closed.first)),
      fully_closed_rx_(std::move(fully_closed.second)) {}

Result<std::shared_ptr<IceAgent>> IceAgent::create(const AgentSettings& settings) {
    std::shared_ptr<IceAgent> self(new IceAgent(
        StateWatch::make(AgentState::Idle), DatagramQueue::bounded(kIncomingLimit), DoneWatch::make(false)));
    // Consent freshness (RFC 7675): a peer that stops answering loses the path.
    NiceAgent* agent = nice_agent_new_full(NiceLoop::instance().context(), NICE_COMPATIBILITY_RFC5245,
                                           NICE_AGENT_OPTION_CONSENT_FRESHNESS);
    if (agent == nullptr) return CoreError::ice("could not create the ICE agent");
    g_object_set(agent, "ice-tcp", FALSE, "ice-udp", TRUE, "upnp", FALSE, "force-relay",
                 settings.force_relay ? TRUE : FALSE, nullptr);
    if (settings.stun_server) {
        std::string ip = settings.stun_server->address().to_string();
        g_object_set(agent, "stun-server", ip.c_str(), "stun-server-port",
                     static_cast<guint>(settings.stun_server->port()), nullptr);
    }
    // From here on, a failing return drops self, whose destructor closes the native agent and
    // brings the count down again. Any later step can therefore simply return its error, even
    // before the bridge or the stream exists.
    self->agent_ = agent;
    g_open_agents.fetch_add(1);

    std::vector<asio::ip::address_v4> locals = settings.local_addresses;
    if (locals.empty()) {
        // IPv4 only: the non-loopback interfaces, or loopback when there is nothing else.
        for (gboolean loopback : {gboolean(FALSE), gboolean(TRUE)}) {
            GList* ips = nice_interfaces_get_local_ips(loopback);
            for (GList* i = ips; i != nullptr; i = i->next) {
                boost::system::error_code ec;
                // The interface list can hold IPv6 addresses as well; they fail to parse as IPv4
                // and are left out. A machine with only IPv6 outside loopback therefore goes on to
                // the second pass.
                auto ip = asio::ip::make_address_v4(static_cast<const char*>(i->data), ec);
                if (!ec) locals.push_back(ip);
            }
            g_list_free_full(ips, g_free);
            if (!locals.empty()) break;
        }
    }
    for (const auto& ip : locals) {
        NiceAddress address;
        set_nice_address(address, ip, 0);
        if (!nice_agent_add_local_address(agent, &address)) {
            return CoreError::ice("could not use the local address " + ip.to_string());
        }
    }

    // Zero is libnice's failure value, and hand_off() also reads it as "no stream to detach".
    self->stream_ = nice_agent_add_stream(agent, 1);
    if (self->stream_ == 0) return CoreError::ice("could not add an ICE stream");
    for (const auto& relay : settings.relays) {
        std::string ip = relay.server.address().to_string();
        if (!nice_agent_set_relay_info(agent, self->stream_, kComponent, ip.c_str(), relay.server.port(),
                                       relay.username.c_str(), relay.password.c_str(),
                                       relay.tcp ? NICE_RELAY_TYPE_TURN_TCP : NICE_RELAY_TYPE_TURN_UDP)) {
            return CoreError::ice("could not use the TURN server " + ip);
        }
    }

    // A raw pointer, because libnice carries it as the handlers' user data. The agent gives it up
    // in hand_off(), and the close callback deletes it.
    self->bridge_ = new Bridge(self);
    // A reference of the agent's own, so that recycle() still works after hand_off() has given the
    // bridge away.
    self->arrived_ = self->bridge_->arrived;
    g_signal_connect(agent, "new-candidate-full", G_CALLBACK(Bridge::candidate), self->bridge_);
    g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(Bridge::gathering_done), self->bridge_);
    g_signal_connect(agent, "component-state-changed", G_CALLBACK(Bridge::state), self->bridge_);
    if (!nice_agent_attach_recv(agent, self->stream_, kComponent, NiceLoop::instance().context(),
                                Bridge::recv, self->bridge_)) {
        return CoreError::ice("could not attach the ICE stream");
    }
    return self;
}

IceAgent::~IceAgent() { hand_off(); }

size_t IceAgent::open_count() { return g_open_agents.load(); }

Result<void> IceAgent::start_gathering(CandidateQueue::Sender sink) {
    if (closed()) return CoreError::ice("the ICE agent is closed");
    // The sink is in place before gathering starts, and a failed start takes it out again. A
    // second call replaces the earlier sink.
    gathered_.emplace(std::move(sink));
    if (!nice_agent_gather_candidates(agent_, stream_)) {
        gathered_.reset();
        return CoreError::ice("could not start gathering candidates");
    }
    return success();
}

Result<std::pair<std::string, std::string>> IceAgent::local_credentials() const {
    if (closed()) return CoreError::ice("the ICE agent is closed");
    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    if (!nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd)) {
        return CoreError::ice("could not read the local ICE credentials");
    }
    // Both strings were allocated for the caller, so they are copied and then released with
    // g_free.
    std::pair<std::string, std::string> out{ufrag, pwd};
    g_free(ufrag);
    g_free(pwd);
    return out;
}

Result<void> IceAgent::set_remote(bool controlling, const std::string& ufrag, const std::string& pwd,
                                  const std::vector<IceCandidate>& candidates) {
    if (closed()) return CoreError::ice("the ICE agent is closed");
    g_object_set(agent_, "controlling-mode", controlling ? TRUE : FALSE, nullptr);
    if (!nice_agent_set_remote_credentials(agent_, stream_, ufrag.c_str(), pwd.c_str())) {
        return CoreError::ice("the ICE agent refused the remote credentials");
    }
    GSList* list = nullptr;
    for (const auto& c : candidates) {
        boost::system::error_code ec;
        auto ip = asio::ip::make_address_v4(c.address, ec);
        // An address that is not literal IPv4 drops that candidate only. If none is left, the call
        // still succeeds with just the role and credentials set.
        if (ec) continue;
        NiceCandidate* nc = nice_candidate_new(nice_type(c.type));
        nc->transport = NICE_CANDIDATE_TRANSPORT_UDP;
        nc->stream_id = stream_;
        nc->component_id = kComponent;
        nc->priority = c.priority;
        // Copies at most NICE_CANDIDATE_MAX_FOUNDATION - 1 characters and always terminates them;
        // a longer foundation is cut.
        g_strlcpy(nc->foundation, c.foundation.c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
        set_nice_address(nc->addr, ip, c.port);
        if (c.related_address) {
            set_nice_address(nc->base_addr, *c.related_address, c.related_port);
        } else {
            nc->base_addr = nc->addr;
        }
        list = g_slist_append(list, nc);
    }
    if (list != nullptr) {
        // A refused candidate is skipped: the checks run with whatever was taken.
        (void)nice_agent_set_remote_candidates(agent_, stream_, kComponent, list);
        // libnice keeps copies of its own, so the list and its candidates are freed here whether
        // or not they were accepted.
        g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    }
    return success();
}

std::optional<SelectedPair> IceAgent::selected_pair() const {
    if (closed()) return std::nullopt;
    NiceCandidate* local = nullptr;
    NiceCandidate* remote = nullptr;
    if (!nice_agent_get_selected_pair(agent_, stream_, kComponent, &local, &remote) || !local || !remote) {
        return std::nullopt;
    }
    auto lt = candidate_type(local->type);
    auto rt = candidate_type(remote->type);
    if (!lt || !rt) return std::nullopt;
    return SelectedPair{*lt, *rt, endpoint_of(local->addr), endpoint_of(remote->addr)};
}

void IceAgent::pause_receiving() {
    if (closed()) return;
    // A null callback detaches Bridge::recv, so no further datagrams are queued. The signals stay
    // connected, sending still works, and datagrams already posted are still delivered.
    nice_agent_attach_recv(agent_, stream_, kComponent, NiceLoop::instance().context(), nullptr, nullptr);
}

bool IceAgent::send(std::span<const uint8_t> datagram) {
    if (closed()) return false;
    gint sent = nice_agent_send(agent_, stream_, kComponent, static_cast<guint>(datagram.size()),
                                reinterpret_cast<const gchar*>(datagram.data()));
    // An error comes back as a negative number and so never equals the size; a partial send counts
    // as failure too.
    return sent == static_cast<gint>(datagram.size());
}

void IceAgent::recycle(std::vector<std::vector<uint8_t>>& used) {
    if (used.empty()) return;
    std::lock_guard lock(arrived_->mutex);
    for (auto& buffer : used) {
        // Caps the memory kept after a burst: buffers beyond the limit stay in `used` and are
        // freed by the clear() below.
        if (arrived_->spare.size() >= kIncomingLimit) break;
        arrived_->spare.push_back(std::move(buffer));
    }
    used.clear();
}

// Returns how many datagrams, counted from the front, libnice took, so the caller can go on from
// that index. With 150 datagrams the calls carry 64, 64 and 22; if the second takes only 40, the
// loop stops and the result is 104. An error ends the loop in the same way, and a closed agent
// gives 0.
size_t IceAgent::send_batch(std::span<const std::span<const uint8_t>> datagrams) {
    if (closed() || datagrams.empty()) return 0;
    constexpr size_t kMost = 64;
    std::array<GOutputVector, kMost> vectors;
    std::array<NiceOutputMessage, kMost> messages;
    size_t done = 0;
    while (done < datagrams.size()) {
        const size_t n = std::min(kMost, datagrams.size() - done);
        for (size_t i = 0; i < n; ++i) {
            // Each message points at the caller's bytes through one vector, so nothing is copied
            // here, and the datagrams must stay valid until the call returns.
            vectors[i] = GOutputVector{datagrams[done + i].data(), datagrams[done + i].size()};
            messages[i] = NiceOutputMessage{&vectors[i], 1};
        }
        const gint sent = nice_agent_send_messages_nonblocking(agent_, stream_, kComponent, messages.data(),
                                                               static_cast<guint>(n), nullptr, nullptr);
        if (sent <= 0) break;
        done += static_cast<size_t>(sent);
        // A short count means there is no room for more now. Trying the next chunk would skip the
        // datagrams left over from this one.
        if (static_cast<size_t>(sent) < n) break;
    }
    return done;
}

void IceAgent::close() {
    if (closed()) return;
    // Posted candidate calls that arrive after this find no sink and do nothing.
    gathered_.reset();
    hand_off();
    end_incoming();
    state_tx_.close();
}

asio::awaitable<void> IceAgent::close_and_wait(std::chrono::steady_clock::duration limit) {
    close();
    // The wait works on its own copy of the receiver, passed by value into the coroutine, so it
    // does not depend on the agent's member while suspended.
    DoneWatch::Receiver done = fully_closed_rx_;
    auto wait_closed = [](DoneWatch::Receiver done) -> asio::awaitable<void> {
        auto seen = done.latest();
        // Starts from the latest value, so a close that has already finished returns without
        // waiting. It also ends if the sender goes away without ever setting true.
        while (!seen.value) {
            auto next = co_await done.changed(seen.version);
            if (!next) co_return;
            seen = std::move(*next);
        }
    };
    (void)co_await with_timeout(limit, wait_closed(std::move(done)));
}

void IceAgent::hand_off() {
    if (agent_ == nullptr) return;
    // Carries everything the GLib thread needs, because the IceAgent may already be destroyed when
    // the close runs there.
    struct Closing {
        NiceAgent* agent;
        Bridge* bridge;
        guint stream;
        std::optional<DoneWatch::Sender> done;
    };
    auto* closing = new Closing{agent_, bridge_, stream_, std::move(fully_closed_tx_)};
    // Clearing the pointers makes a second hand_off() return at once, as when the destructor
    // follows close().
    agent_ = nullptr;
    bridge_ = nullptr;
    NiceLoop::instance().invoke([closing] {
        // Disconnecting on the GLib thread, where the handlers run, means none of them can be
        // halfway through using the bridge. It is null when create() failed before making one.
        if (closing->bridge != nullptr) g_signal_handlers_disconnect_by_data(closing->agent, closing->bridge);
        nice_agent_close_async(
            closing->agent,
            [](GObject*, GAsyncResult*, gpointer data) {
                auto* c = static_cast<Closing*>(data);
                // Nothing may call into the bridge once it is freed, even if the last
                // reference to the agent is not ours.
                if (c->stream != 0) {
                    nice_agent_attach_recv(c->agent, c->stream, kComponent, NiceLoop::instance().context(),
                                           nullptr, nullptr);
                }
                g_object_unref(c->agent);
                delete c->bridge;
                // Lowered before completion is posted, so whoever sees the close finish also finds
                // this agent gone from open_count().
                g_open_agents.fetch_sub(1);
                if (c->done) {
                    // The sender is moved out of the Closing record, which is deleted just below,
                    // possibly before the posted call runs.
                    post_to_runtime([done = std::make_shared<DoneWatch::Sender>(std::move(*c->done))] {
                        done->set(true);
                    });
                }
                delete c;
            },
            closing);
    });
}

// ---- handlers, on the core thread ---------------------------------------------------

void IceAgent::on_candidate(std::string line) {
    if (gathered_) (void)gathered_->try_send(std::optional<std::string>(std::move(line)));
}

void IceAgent::on_gathering_done() {
    PELMORA_LOG_DEBUG("ice", "gathering done");
    // An empty optional marks the end of the candidates. It uses the same queue as the lines, so
    // it arrives after those queued before it.
    if (gathered_) (void)gathered_->try_send(std::optional<std::string>());
}

void IceAgent::on_state(unsigned state) {
    PELMORA_LOG_DEBUG(
        "ice", "state ", nice_component_state_to_string(static_cast<NiceComponentState>(state)),
        state == NICE_COMPONENT_STATE_FAILED ? " (not final: checks go on until the time limit)" : "");
    switch (state) {
        case NICE_COMPONENT_STATE_GATHERING: state_tx_.set(AgentState::Gathering); break;
        case NICE_COMPONENT_STATE_CONNECTING: state_tx_.set(AgentState::Connecting); break;
        case NICE_COMPONENT_STATE_CONNECTED: state_tx_.set(AgentState::Connected); break;
        case NICE_COMPONENT_STATE_READY: state_tx_.set(AgentState::Ready); break;
        case NICE_COMPONENT_STATE_FAILED: state_tx_.set(AgentState::Failed); break;
        // Catches the remaining states, including disconnected, so a path that is lost shows as
        // Idle again.
        default: state_tx_.set(AgentState::Idle); break;
    }
}

void IceAgent::on_datagram(std::vector<uint8_t> datagram) {
    // A full queue drops the datagram, as a socket buffer would.
    (void)incoming_tx_.try_send(std::move(datagram));
}

}  // namespace pelmora::detail
