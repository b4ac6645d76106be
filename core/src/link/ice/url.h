#pragma once
// STUN and TURN server addresses in their URL forms: "stun:" and "stuns:" host [":" port],
// "turn:" and "turns:" host [":" port] ["?transport=" ("udp" / "tcp")].

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address_v4.hpp>

#include "base/result.h"

namespace pelmora {

enum class IceScheme { Stun, Stuns, Turn, Turns };
enum class IceTransport { Udp, Tcp };

struct IceUrl {
    IceScheme scheme = IceScheme::Stun;
    // A lower-case DNS name, a dotted IPv4 address, or an IPv6 address without brackets.
    std::string host;
    uint16_t port = 3478;
    // The transport to the server: udp for stun and turn, tcp for stuns and turns unless
    // the query says otherwise.
    IceTransport transport = IceTransport::Udp;
    // Long-term credentials of a TURN server. Never taken from the URL text: the ICE
    // agent fills them from the server's record.
    std::string username;
    std::string password;

    [[nodiscard]] bool is_turn() const { return scheme == IceScheme::Turn || scheme == IceScheme::Turns; }
    // Whether the scheme asks for TLS (stuns, turns).
    [[nodiscard]] bool is_secure() const { return scheme == IceScheme::Stuns || scheme == IceScheme::Turns; }

    friend bool operator==(const IceUrl&, const IceUrl&) = default;
};

// Reads one STUN or TURN URL. Scheme and query are case-insensitive; a user part before
// "@" is accepted and dropped. Fails with CoreError::Ice naming the fault.
Result<IceUrl> parse_ice_url(std::string_view text);

// A dotted-quad IPv4 address with four decimal parts of 0 to 255 and no leading zeros
// (so that "010" cannot be read as octal anywhere); nothing for any other text.
std::optional<boost::asio::ip::address_v4> parse_ipv4_literal(std::string_view text);

}  // namespace pelmora
