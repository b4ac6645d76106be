#pragma once
// One libnice agent with one stream of one component, as the core thread sees it.
//
// Thread ownership: every member is touched on the core thread only (the executor given
// to create). libnice is called from the core thread only; its signal handlers and its
// receive callback run on the GLib thread (or inside a libnice call on the core thread)
// and do nothing but post onto the core thread. close() hands the agent to the GLib
// thread, which closes it (releasing TURN allocations), disconnects the handlers and
// drops the last reference there.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>

#include "datagram_conn.h"
#include "ice_candidate.h"
#include "util/result.h"

struct _NiceAgent;

namespace pelmora::detail {

using Clock = std::chrono::steady_clock;

// Wakes every coroutine that waits on it (core thread only). Waiters check their
// condition, then wait, in one step of the core thread, so no wake-up is lost.
class Event {
public:
    explicit Event(const boost::asio::any_io_executor& ex);
    void notify();
    boost::asio::awaitable<void> wait();
    // False when the deadline came first.
    boost::asio::awaitable<bool> wait_until(Clock::time_point deadline);

private:
    boost::asio::steady_timer timer_;
};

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

class IceAgent : public std::enable_shared_from_this<IceAgent> {
public:
    // The most datagrams kept for the receiver; more are dropped as UDP would.
    static constexpr size_t kIncomingLimit = 1024;

    static Result<std::shared_ptr<IceAgent>> create(boost::asio::any_io_executor core,
                                                    const AgentSettings& settings);
    ~IceAgent();
    IceAgent(const IceAgent&) = delete;
    IceAgent& operator=(const IceAgent&) = delete;

    [[nodiscard]] const boost::asio::any_io_executor& executor() const { return core_; }
    [[nodiscard]] bool closed() const { return agent_ == nullptr; }

    // Gathering: starts it; candidate lines then arrive in `gathered` until the end
    // marker (an empty optional).
    [[nodiscard]] Result<void> start_gathering();
    void stop_collecting() { collecting_ = false; }
    std::deque<std::optional<std::string>> gathered;
    Event gathered_event;

    [[nodiscard]] Result<std::pair<std::string, std::string>> local_credentials() const;
    [[nodiscard]] Result<void> set_remote(bool controlling, const std::string& ufrag, const std::string& pwd,
                                          const std::vector<IceCandidate>& candidates);

    [[nodiscard]] AgentState state() const { return state_; }
    Event state_event;
    [[nodiscard]] std::optional<SelectedPair> selected_pair() const;

    // Stops reading the agent's sockets: nothing reaches the agent any more.
    void pause_receiving();

    // Datagrams: sending (false when the agent could not send it), and the incoming queue,
    // which ends (after what it holds) when the agent closes or end_incoming is called.
    bool send(std::span<const uint8_t> datagram);
    std::optional<std::vector<uint8_t>> pop_datagram();
    [[nodiscard]] bool incoming_ended() const { return incoming_ended_; }
    void end_incoming();
    Event incoming_event;

    // Closes the agent (idempotent) and waits, until `deadline` at most, for the GLib
    // thread to report it fully closed.
    void close();
    boost::asio::awaitable<void> close_and_wait(Clock::time_point deadline);

    // Agents created and not yet fully closed, process-wide.
    static size_t open_count();

private:
    struct Bridge;
    explicit IceAgent(boost::asio::any_io_executor core);
    void hand_off();

    void on_candidate(std::string line);
    void on_gathering_done();
    void on_state(unsigned state);
    void on_datagram(std::vector<uint8_t> datagram);
    void on_closed();

    boost::asio::any_io_executor core_;
    _NiceAgent* agent_ = nullptr;  // our reference; null once handed to the GLib thread
    unsigned stream_ = 0;
    Bridge* bridge_ = nullptr;     // shared with the handlers; freed on the GLib thread
    bool collecting_ = false;
    AgentState state_ = AgentState::Idle;
    std::deque<std::vector<uint8_t>> incoming_;
    bool incoming_ended_ = false;
    bool close_finished_ = false;
    Event close_event_;
};

}  // namespace pelmora::detail
