#pragma once
// The address a tunnel's listener binds to: an IP address in its plain text form that lies on
// the loopback interface. Only this machine may reach a tunnel's port.

#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "base/result.h"

namespace pelmora {

// Reads `text` as an IPv4 address in dotted-decimal form or an IPv6 address in its standard
// text form, with nothing around it: no white space, brackets, port, zone or host name.
// Protocol "bad bind address " + `text` as given when it is none; otherwise the address must
// pass require_loopback.
[[nodiscard]] Result<boost::asio::ip::address> parse_bind_address(std::string_view text);

// Passes an IPv4 address in 127.0.0.0/8 and the IPv6 address ::1 (not an IPv4-mapped one);
// anything else fails with Protocol: the address in its standard text form followed by
// " is not a loopback address".
[[nodiscard]] Result<void> require_loopback(const boost::asio::ip::address& address);

}  // namespace pelmora
