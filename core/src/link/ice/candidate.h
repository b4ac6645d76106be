#pragma once
// One ICE candidate as it travels between peers: the candidate attribute of SDP without
// the attribute name, for example
//   "1 1 udp 2130706431 192.0.2.10 50000 typ host"
//   "2 1 udp 1694498815 198.51.100.7 61000 typ srflx raddr 192.0.2.10 rport 50000"
// Lines from the peer pass this strict reader before they reach the ICE agent, and the
// agent's own candidates are written (and read back) through it on the way out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address_v4.hpp>

#include "base/result.h"

namespace pelmora {

enum class CandidateType { Host, Srflx, Prflx, Relay };

// "host", "srflx", "prflx", "relay".
const char* candidate_type_name(CandidateType type);

struct IceCandidate {
    std::string foundation;  // 1 to 32 characters of letters, digits, "+" and "/"
    uint16_t component = 1;  // 1 to 256
    // The transport is always UDP: the link runs over UDP only.
    uint32_t priority = 0;
    // A dotted IPv4 address, or a multicast DNS name ("<label>.local") that a browser-style
    // peer puts in place of its host address; see is_mdns_name().
    std::string address;
    uint16_t port = 0;  // 1 to 65535
    CandidateType type = CandidateType::Host;
    // The related address and port ("raddr", "rport"): present exactly for candidates
    // that are not host candidates.
    std::optional<boost::asio::ip::address_v4> related_address;
    uint16_t related_port = 0;

    [[nodiscard]] bool is_mdns_name() const;

    friend bool operator==(const IceCandidate&, const IceCandidate&) = default;
};

// Reads one candidate line. Transport names, "typ", the candidate types and the
// "raddr"/"rport" keywords are case-insensitive; extension attributes (name and value
// pairs after the required fields, such as "generation 0") are checked and dropped. Only
// UDP candidates with an IPv4 address (or a ".local" name) are accepted. Fails with
// CoreError::Ice naming the fault.
Result<IceCandidate> parse_candidate(std::string_view line);

// Writes the canonical line: lower-case "udp", "typ", and "raddr"/"rport" for non-host
// candidates. parse_candidate(format_candidate(c)) gives c back for every valid c.
std::string format_candidate(const IceCandidate& candidate);

}  // namespace pelmora
