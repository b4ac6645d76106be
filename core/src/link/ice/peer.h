#pragma once
// The ICE agent of one peer session attempt, over libnice: configuration records, the
// path kinds, and IcePeer (create, gather, connect, drop).
//
// Threading: IcePeer's operations, and those of the connection it yields, are awaited on
// the core runtime's thread. libnice runs on a GLib main context of its own thread; its
// handlers only post onto the runtime. Dropping the last IcePeer reference on any thread
// has the runtime close the agent, which hands it to the GLib thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "link/datagram_conn.h"
#include "protocol/ice_servers.h"
#include "protocol/messages.h"

namespace pelmora {

// The public STUN server of the default configuration.
inline constexpr std::string_view kDefaultStunUrl = "stun:stun.cloudflare.com:3478";

// The ICE settings of one connection attempt.
struct IceConfig {
    std::vector<std::string> stun;  // STUN server URLs
    std::vector<TurnServer> turn;   // TURN servers
    bool host_only = false;         // host candidates only; no server is contacted
    bool relay_only = false;        // relay candidates only; ignored with host_only

    // Test seams, never set by the product:
    // numeric IPv4 addresses to gather host candidates on; empty means every IPv4
    // interface of the machine.
    std::vector<std::string> local_addresses;
    // Drops every datagram to and from the agent once gathering is over, so that no
    // candidate pair can succeed and connect ends in IceTimeout.
    bool drop_all_datagrams = false;

    // One public STUN server, no TURN server, both flags false.
    static IceConfig defaults();
};

// The error of the ICE component as a core error: `Ice` with the display text.
CoreError ice_err(std::string_view text);

// What a successful connect yields.
struct IceLink {
    std::shared_ptr<DatagramConn> conn;
    PathKind path = PathKind::Direct;
};

namespace detail {
class IceAgent;
}

class IcePeer {
public:
    // Builds the agent from the configuration: parses the STUN and TURN URLs (the first
    // bad one fails with `Ice`), resolves server host names, and creates the agent.
    static boost::asio::awaitable<Result<std::shared_ptr<IcePeer>>> create(IceConfig config);

    // Gathers the local candidates, for at most 3 s (0.5 s with host_only), and returns
    // the local credentials with the candidate lines in arrival order. Called once.
    boost::asio::awaitable<Result<IceParams>> gather(const IceConfig& config);

    // Adds the peer's candidates (lines that do not read are skipped), runs the checks
    // in the given role and waits for a working pair for at most `limit`. A time-out
    // closes the agent and fails with `IceTimeout`; the agent's own early verdict of
    // failure is not final, since a late peer can still connect within the limit.
    // Called once.
    boost::asio::awaitable<Result<IceLink>> connect(bool controlling, IceParams remote,
                                                    std::chrono::nanoseconds limit);

    // Posts the agent's close onto the core thread; safe on any thread.
    ~IcePeer();

    IcePeer(const IcePeer&) = delete;
    IcePeer& operator=(const IcePeer&) = delete;

    // The number of agents created and not yet fully closed, process-wide (for tests
    // that check that a drop really closes the agent).
    static size_t open_agents();

    // Used by create(); the agent is already built.
    explicit IcePeer(std::shared_ptr<detail::IceAgent> agent);

private:
    std::shared_ptr<detail::IceAgent> agent_;
    bool dropping_ = false;  // the drop_all_datagrams seam
};

}  // namespace pelmora
