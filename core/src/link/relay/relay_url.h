#pragma once
// The relay URL check: a granted relay URL joined with its token is taken apart only when it
// is a plain ws or wss URL, so that nothing from the service can reach the opening request
// as anything but a host, a port and a request target.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pelmora {

struct RelayUrl {
    bool tls = false;         // wss
    std::string host;         // a name, or an address without brackets
    bool host_is_ip = false;  // an IPv4 or IPv6 address
    uint16_t port = 0;        // the URL's port, else 80 (ws) or 443 (wss)
    std::string host_header;  // host and port as the URL writes them
    std::string target;       // path (at least "/") and query for the request line
};

// Accepts "ws://" or "wss://" (scheme in any case), a host (a name of letters, digits, '-',
// '_' and '.' in non-empty labels, a dotted-quad IPv4 address or a bracketed IPv6 address
// without a zone), an optional port from 1 to 65535, a path and a query of URI characters
// (percent escapes well formed). A user part, a fragment, any blank, control or non-ASCII
// byte is refused: Signaling "invalid relay URL: …".
[[nodiscard]] Result<RelayUrl> parse_relay_url(std::string_view text);

}  // namespace pelmora
