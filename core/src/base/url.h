#pragma once
// A strict reader of absolute URLs (RFC 3986) for the service's HTTP and WebSocket requests.
// Every character must be one that a URL may hold as it is (percent escapes with two hex
// digits included), so a URL that passes can be put into a request line unchanged: no blank,
// no control character, no byte above 0x7E.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pelmora {

struct Url {
    std::string scheme;          // lower case
    bool has_authority = false;  // "//" followed the scheme
    std::string userinfo;        // as written, without the "@"
    std::string host;            // as written; an IPv6 literal without its brackets
    bool ipv6_host = false;
    std::optional<uint16_t> port;         // none when absent or empty
    std::string path;                     // as written, possibly empty
    std::optional<std::string> query;     // without the "?"
    std::optional<std::string> fragment;  // without the "#"

    // The authority as written (user information left out), brackets kept: for Host headers.
    [[nodiscard]] std::string host_and_port() const;
    // The path (or "/" when empty) and the query: the request target of HTTP.
    [[nodiscard]] std::string target() const;
    // The URL written back.
    [[nodiscard]] std::string to_string() const;
};

// Fails with Protocol "invalid URL: …" (or "relative URL without a base" when there is no
// scheme).
[[nodiscard]] Result<Url> parse_url(std::string_view text);

// The text as one path segment: every byte but letters, digits, "-._~!$&'()*+,;=:@" becomes
// a percent escape, so "/", "?", "#", "%", blanks and non-ASCII bytes cannot end the segment
// or change its meaning.
[[nodiscard]] std::string percent_encode_segment(std::string_view text);

}  // namespace pelmora
