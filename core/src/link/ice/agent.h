#pragma once
// One libnice agent with one stream of one component, as the core thread sees it.
//
// Thread ownership: the agent is called on the runtime's thread only. Its signal handlers
// and its receive callback run on the GLib thread (or inside a libnice call on the
// runtime's thread) and do nothing but post onto the runtime. close() hands the agent to
// the GLib thread, which closes it (releasing TURN allocations), disconnects the handlers
// and drops the last reference there.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "base/result.h"
#include "link/datagram_conn.h"
#include "link/ice/candidate.h"
#include "runtime/async_queue.h"
#include "runtime/async_watch.h"

struct _NiceAgent;

namespace pelmora::detail {

struct RelayServer {
    UdpEndpoint server;
    bool tcp = false;
    std::string username;
    std::string password;
};

struct AgentSettings {
    std::vector<boost::asio::ip::address_v4> local_addresses;  // empty: every IPv4 interface
    std::optional<UdpEndpoint> stun_server;
    std::vector<RelayServer> relays;
    bool force_relay = false;
};

enum class AgentState { Idle, Gathering, Connecting, Connected, Ready, Failed };

// The selected candidate pair: types and addresses.
struct SelectedPair {
    CandidateType local_type = CandidateType::Host;
    CandidateType remote_type = CandidateType::Host;
    UdpEndpoint local;
    UdpEndpoint remote;
};

// Gathered candidate lines; an empty entry marks the end of gathering.
using CandidateQueue = AsyncQueue<std::optional<std::string>>;

class IceAgent : public std::enable_shared_from_this<IceAgent> {
public:
    // The most datagrams kept for the receiver; more are dropped as UDP would drop them.
    static constexpr size_t kIncomingLimit = 1024;

    static Result<std::shared_ptr<IceAgent>> create(const AgentSettings& settings);
    ~IceAgent();
    IceAgent(const IceAgent&) = delete;
    IceAgent& operator=(const IceAgent&) = delete;

    [[nodiscard]] bool closed() const { return agent_ == nullptr; }

    // Starts gathering; every local candidate found from now on goes to `sink` (dropped
    // silently once its receiver is gone).
    [[nodiscard]] Result<void> start_gathering(CandidateQueue::Sender sink);
    void stop_gathering() { gathered_.reset(); }

    [[nodiscard]] Result<std::pair<std::string, std::string>> local_credentials() const;
    [[nodiscard]] Result<void> set_remote(bool controlling, const std::string& ufrag, const std::string& pwd,
                                          const std::vector<IceCandidate>& candidates);

    // The component's state; the watch ends when the agent closes.
    [[nodiscard]] const AsyncWatch<AgentState>::Receiver& state() const { return state_rx_; }
    [[nodiscard]] std::optional<SelectedPair> selected_pair() const;

    // Stops reading the agent's sockets: nothing reaches the agent any more.
    void pause_receiving();

    // Sends one datagram over the selected pair; false when the agent could not send it.
    bool send(std::span<const uint8_t> datagram);
    // Sends the datagrams in order in one call into the agent, without waiting; how many it
    // took (it stops at the first one its socket refused).
    size_t send_batch(std::span<const std::span<const uint8_t>> datagrams);
    // The datagrams received; the queue ends, after what it holds, when the agent closes
    // or end_incoming is called.
    [[nodiscard]] AsyncQueue<std::vector<uint8_t>>::Receiver& incoming() { return incoming_rx_; }
    void end_incoming() { incoming_tx_.close(); }
    // Hands back the buffers of datagrams taken from incoming(), for the next ones to arrive in;
    // leaves `used` empty.
    void recycle(std::vector<std::vector<uint8_t>>& used);

    // Closes the agent (idempotent); close_and_wait also waits, for `limit` at most, until
    // the GLib thread reports it fully closed.
    void close();
    boost::asio::awaitable<void> close_and_wait(std::chrono::steady_clock::duration limit);

    // Agents created and not yet fully closed, process-wide.
    static size_t open_count();

private:
    struct Arrived;
    struct Bridge;
    using StateWatch = AsyncWatch<AgentState>;
    using DatagramQueue = AsyncQueue<std::vector<uint8_t>>;
    using DoneWatch = AsyncWatch<bool>;
    IceAgent(std::pair<StateWatch::Sender, StateWatch::Receiver> state,
             std::pair<DatagramQueue::Sender, DatagramQueue::Receiver> incoming,
             std::pair<DoneWatch::Sender, DoneWatch::Receiver> fully_closed);
    void hand_off();

    void on_candidate(std::string line);
    void on_gathering_done();
    void on_state(unsigned state);
    void on_datagram(std::vector<uint8_t> datagram);

    _NiceAgent* agent_ = nullptr;  // our reference; null once handed to the GLib thread
    unsigned stream_ = 0;
    Bridge* bridge_ = nullptr;               // shared with the handlers; freed on the GLib thread
    std::shared_ptr<Arrived> arrived_;       // the bridge's, kept past its end
    std::vector<std::vector<uint8_t>> run_;  // the datagrams of one wake-up, being queued
    std::optional<CandidateQueue::Sender> gathered_;
    StateWatch::Sender state_tx_;
    StateWatch::Receiver state_rx_;
    DatagramQueue::Sender incoming_tx_;
    DatagramQueue::Receiver incoming_rx_;
    // Set once the GLib thread has closed the agent; the sender goes along with the agent.
    std::optional<DoneWatch::Sender> fully_closed_tx_;
    DoneWatch::Receiver fully_closed_rx_;
};

}  // namespace pelmora::detail
