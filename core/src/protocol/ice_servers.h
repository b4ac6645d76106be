#pragma once
// What both ends of a peer link and the account service say about the network under it: the
// STUN and TURN servers a connection attempt may use, and the kind of path it ended up on.

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace pelmora {

// One TURN server with its long-term credentials.
struct TurnServer {
    std::string url;  // "turn:" or "turns:" URL
    std::string username;
    std::string credential;

    friend bool operator==(const TurnServer&, const TurnServer&) = default;
};

// The JSON form inside ice-servers frames: an object with the strings "url", "username" and
// "credential", all required; a member given twice is refused, unknown members are skipped.
Result<void> read_json(const JsonValue& value, TurnServer& out);

// The ICE servers that the service hands out; `ttl` travels with them and is not used.
struct IceServers {
    std::vector<std::string> stun;
    std::vector<TurnServer> turn;
    uint32_t ttl = 0;
    friend bool operator==(const IceServers&, const IceServers&) = default;
};

// The network path a peer session runs on; the numbers are fixed.
enum class PathKind : uint8_t {
    Lan = 0,     // both candidates of the selected pair are host candidates
    Direct = 1,  // any other ICE path without a relay
    Relay = 2,   // a TURN relay on either side, or the WebSocket relay
};

// "lan", "direct", "relay".
const char* path_kind_name(PathKind kind);

}  // namespace pelmora
