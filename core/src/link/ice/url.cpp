/*
 * Turns the text of a STUN or TURN server URL into an IceUrl, or into an error that quotes the
 * text and names the fault. parse_ice_url works on string views into the input and narrows them
 * step by step: the scheme comes first because it sets the default port and transport, then the
 * query is cut off the end and the user part off the front, and what remains is split into host
 * and port. The helpers judge characters and lengths; no host name is looked up here. Nothing is
 * kept between calls.
 */
#include "link/ice/url.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <arpa/inet.h>

namespace pelmora {

namespace {

constexpr size_t kMaxUrlLength = 1024;
// The DNS limits in text form: 253 characters for a whole name, 63 for one label between dots.
constexpr size_t kMaxHostLength = 253;
constexpr size_t kMaxLabelLength = 63;
// How much of an overlong URL its fault quotes.
constexpr size_t kQuotedLength = 64;

// The sizes are compared first because std::equal reads as many bytes of `b` as `a` has. The casts
// matter too: std::tolower is undefined for a negative char.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

CoreError url_error(std::string_view url, std::string_view what) {
    std::string text = "invalid ICE server URL \"";
    text.append(url);
    text += "\": ";
    text.append(what);
    return CoreError::ice(std::move(text));
}

// The first `limit` bytes of `text`, ended before a UTF-8 character that the cut would
// split: fault texts cross the call boundary, which carries UTF-8 only.
std::string_view utf8_prefix(std::string_view text, size_t limit) {
    if (text.size() <= limit) return text;
    // A byte of the form 10xxxxxx continues a character, so a cut in front of one would split it.
    // With limit 64 and a three-byte character at offsets 62 to 64, bytes 64 and 63 are
    // continuations and 62 is the lead byte, so 62 bytes are kept. The size check above makes
    // text[end] readable.
    size_t end = limit;
    while (end > 0 && limit - end < 3 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
    return text.substr(0, end);
}

// RFC 3986 userinfo characters: unreserved, sub-delims, ":" and percent escapes.
bool is_userinfo(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (is_alpha(c) || is_digit(c)) continue;
        if (std::string_view("-._~!$&'()*+,;=:").find(c) != std::string_view::npos) continue;
        // Both hex digits must lie inside the text: "%41" passes, while "%4" at the end fails,
        // since a bare "%" is not in the list above.
        if (c == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            i += 2;
            continue;
        }
        return false;
    }
    return true;
}

bool is_dns_name(std::string_view s) {
    if (s.empty() || s.size() > kMaxHostLength) return false;
    size_t start = 0;
    // The bound is inclusive so that a trailing dot is noticed: for "a." the second round starts
    // at 2, the size, finds an empty label and refuses the name. After a last label that is good,
    // start is size + 1 and the loop ends.
    while (start <= s.size()) {
        size_t end = s.find('.', start);
        if (end == std::string_view::npos) end = s.size();
        std::string_view label = s.substr(start, end - start);
        if (label.empty() || label.size() > kMaxLabelLength) return false;
        if (label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            if (!is_alpha(c) && !is_digit(c) && c != '-') return false;
        }
        start = end + 1;
    }
    return true;
}

std::optional<uint16_t> parse_port(std::string_view s) {
    // Five digits give at most 99999, so the sum below cannot overflow. Leading zeros are
    // accepted: "00080" is port 80.
    if (s.empty() || s.size() > 5) return std::nullopt;
    uint32_t value = 0;
    for (char c : s) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

std::string to_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::optional<boost::asio::ip::address_v4> parse_ipv4_literal(std::string_view text) {
    std::array<unsigned char, 4> bytes{};
    size_t pos = 0;
    for (size_t part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        size_t begin = pos;
        uint32_t value = 0;
        // A part takes at most three digits. A fourth stays unread and fails the dot check of the
        // next part or the length check at the end, so "1.2.3.1234" is refused.
        while (pos < text.size() && is_digit(text[pos]) && pos - begin < 3) {
            value = value * 10 + static_cast<uint32_t>(text[pos] - '0');
            ++pos;
        }
        size_t len = pos - begin;
        if (len == 0 || value > 255) return std::nullopt;
        // A lone "0" is a valid part; "00" and "010" are not.
        if (len > 1 && text[begin] == '0') return std::nullopt;
        bytes[part] = static_cast<unsigned char>(value);
    }
    if (pos != text.size()) return std::nullopt;
    return boost::asio::ip::address_v4(bytes);
}

Result<IceUrl> parse_ice_url(std::string_view text) {
    // This comes before the other checks, so the later faults can quote the whole text, which is
    // then at most 1024 bytes.
    if (text.size() > kMaxUrlLength) return url_error(utf8_prefix(text, kQuotedLength), "too long");
    // Passes 0x21 to 0x7e. This also keeps out NUL bytes, which would cut the IPv6 text short when
    // it is handed to inet_pton as a C string.
    for (char c : text) {
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
            return url_error(text, "contains a blank, a control or a non-ASCII character");
        }
    }

    IceUrl url;
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return url_error(text, "missing scheme");
    std::string_view scheme = text.substr(0, colon);
    if (iequals(scheme, "stun")) {
        url.scheme = IceScheme::Stun;
    } else if (iequals(scheme, "stuns")) {
        url.scheme = IceScheme::Stuns;
    } else if (iequals(scheme, "turn")) {
        url.scheme = IceScheme::Turn;
    } else if (iequals(scheme, "turns")) {
        url.scheme = IceScheme::Turns;
    } else {
        return url_error(text, "unknown scheme (expected stun, stuns, turn or turns)");
    }
    // Defaults that the query and the port may replace independently: "turns:h" gives port 5349
    // over tcp, and "turns:h?transport=udp" keeps 5349 but uses udp.
    url.port = url.is_secure() ? 5349 : 3478;
    url.transport = url.is_secure() ? IceTransport::Tcp : IceTransport::Udp;

    std::string_view rest = text.substr(colon + 1);
    if (rest.starts_with("//")) return url_error(text, "\"//\" is not part of a STUN or TURN URL");
    if (rest.find('#') != std::string_view::npos) return url_error(text, "fragments are not allowed");

    // The query is removed before the search for "@", so an "@" inside it cannot be taken for the
    // end of a user part.
    size_t question = rest.find('?');
    if (question != std::string_view::npos) {
        std::string_view query = rest.substr(question + 1);
        rest = rest.substr(0, question);
        if (!url.is_turn()) return url_error(text, "a STUN URL takes no query");
        constexpr std::string_view kKey = "transport=";
        // A query as short as the key has no value, so "transport=" is refused here. A second
        // parameter fails below instead: in "transport=udp&x=1" the value is "udp&x=1".
        if (query.size() <= kKey.size() || !iequals(query.substr(0, kKey.size()), kKey)) {
            return url_error(text, "the only query is \"transport=udp\" or \"transport=tcp\"");
        }
        std::string_view value = query.substr(kKey.size());
        if (iequals(value, "udp")) {
            url.transport = IceTransport::Udp;
        } else if (iequals(value, "tcp")) {
            url.transport = IceTransport::Tcp;
        } else {
            return url_error(text, "unknown transport (expected udp or tcp)");
        }
    }

    // The split is at the last "@". An earlier one stays in the user part and is refused there,
    // because is_userinfo does not allow it.
    size_t at = rest.rfind('@');
    if (at != std::string_view::npos) {
        if (!is_userinfo(rest.substr(0, at))) return url_error(text, "malformed user part");
        rest = rest.substr(at + 1);
    }

    std::string_view host;
    std::string_view port_text;
    bool has_port = false;
    if (rest.starts_with('[')) {
        size_t close = rest.find(']');
        if (close == std::string_view::npos) return url_error(text, "unterminated IPv6 address");
        host = rest.substr(1, close - 1);
        std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return url_error(text, "unexpected text after the IPv6 address");
            port_text = after.substr(1);
            has_port = true;
        }
        // inet_pton wants a terminated string, hence the copy. It serves as a check and `raw` is
        // dropped: the host keeps its spelling apart from case, so "::1" and "0:0:0:0:0:0:0:1"
        // remain different hosts.
        std::string buffer(host);
        unsigned char raw[16];
        if (host.empty() || inet_pton(AF_INET6, buffer.c_str(), raw) != 1) {
            return url_error(text, "malformed IPv6 address");
        }
        url.host = to_lower(host);
    } else {
        // An IPv6 address without brackets ends in an error, as its first colon is taken for the
        // port's: "2001:db8::1" gives the host "2001", which then fails as an IPv4 address.
        size_t port_colon = rest.find(':');
        host = rest.substr(0, port_colon);
        if (port_colon != std::string_view::npos) {
            port_text = rest.substr(port_colon + 1);
            has_port = true;
        }
        if (host.empty()) return url_error(text, "missing host");
        // A host of digits and dots must be a full IPv4 address. "1.2.3" would pass is_dns_name,
        // but is refused here and not treated as a name.
        bool numeric = std::all_of(host.begin(), host.end(), [](char c) { return is_digit(c) || c == '.'; });
        if (numeric) {
            if (!parse_ipv4_literal(host)) return url_error(text, "malformed IPv4 address");
        } else if (!is_dns_name(host)) {
            return url_error(text, "malformed host name");
        }
        url.host = to_lower(host);
    }

    // has_port tells "host" from "host:": the first keeps the default port, the second has an
    // empty port text and is refused.
    if (has_port) {
        auto port = parse_port(port_text);
        if (!port) return url_error(text, "the port must be a number from 1 to 65535");
        url.port = *port;
    }
    return url;
}

}  // namespace pelmora
