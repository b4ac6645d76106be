/*
 * Takes a ws or wss URL apart from left to right: the bytes and the fragment first, then scheme,
 * authority, host, port, path and query. Each stage works on the view left by the one before and
 * returns a refusal at the first fault, so a filled RelayUrl comes back only when all the parts
 * have passed. The helper tests hold no state. Nothing is percent-decoded, so the path and query
 * go out spelled as they came in.
 */
#include "link/relay/relay_url.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

namespace pelmora {

namespace {

// Callers pass fixed phrases, so the message never repeats any of the URL, whose query carries the
// token that connect() joins to it.
CoreError refused(std::string_view why) {
    return CoreError::signaling("invalid relay URL: " + std::string(why));
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// RFC 3986 pchar without the percent escape: unreserved, sub-delims, ':' and '@'.
bool is_pchar(char c) {
    if (is_alpha(c) || is_digit(c)) return true;
    switch (c) {
        case '-':
        case '.':
        case '_':
        case '~':  // unreserved
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':  // sub-delims
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
        case ':':
        case '@': return true;
        default: return false;
    }
}

// Path or query text: pchars, `extra` and well-formed percent escapes.
bool valid_part(std::string_view text, std::string_view extra) {
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // An escape needs two characters after the '%'. In "a%4" the '%' is at 1 and 1 + 2 >=
            // 3, so it fails; "a%41" has size 4 and both digits are tested.
            if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) return false;
            i += 2;
            continue;
        }
        if (!is_pchar(c) && extra.find(c) == std::string_view::npos) return false;
    }
    return true;
}

bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    // Characters since the last dot. Zero at a dot means a leading or doubled dot, and zero at the
    // end a trailing one, so ".a", "a..b" and "a." all fail.
    size_t label = 0;
    for (const char c : name) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '_') return false;
        if (++label > 63) return false;
    }
    return label > 0;
}

// An empty host also counts as numeric, so the authority ":80" reaches the IPv4 parser and is
// refused there. "1.2.3.x" is not numeric and is judged as a name.
bool looks_numeric(std::string_view host) {
    for (const char c : host) {
        if (!is_digit(c) && c != '.') return false;
    }
    return true;
}

}  // namespace

Result<RelayUrl> parse_relay_url(std::string_view text) {
    // This runs before any splitting, so no line break or blank can reach host_header or target,
    // which are copied from the text as written.
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f) return refused("a blank, control or non-ASCII character");
    }
    if (text.find('#') != std::string_view::npos) return refused("a fragment is not allowed");

    RelayUrl out;
    const size_t colon = text.find("://");
    if (colon == std::string_view::npos) return refused("no ws:// or wss:// scheme");
    std::string scheme(text.substr(0, colon));
    for (char& c : scheme) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (scheme == "wss") {
        out.tls = true;
    } else if (scheme != "ws") {
        return refused("the scheme is not ws or wss");
    }
    std::string_view rest = text.substr(colon + 3);

    const size_t authority_end = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, authority_end);
    // The separator stays at the front of rest, so a bare "?x" is still seen as a query with an
    // empty path.
    rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
    if (authority.empty()) return refused("no host");
    if (authority.find('@') != std::string_view::npos) return refused("a user part is not allowed");

    std::string_view host;
    std::string_view port_text;
    bool has_port = false;
    if (authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return refused("an unclosed IPv6 address");
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return refused("text after the IPv6 address");
            has_port = true;
            port_text = after.substr(1);
        }
        boost::system::error_code ec;
        const auto address = boost::asio::ip::make_address_v6(std::string(host), ec);
        // make_address_v6 accepts a zone, as in "fe80::1%eth0", so the '%' needs a test of its
        // own.
        if (ec || host.find('%') != std::string_view::npos) return refused("a bad IPv6 address");
        out.host = address.to_string();
        out.host_is_ip = true;
    } else {
        const size_t port_colon = authority.find(':');
        host = authority.substr(0, port_colon);
        if (port_colon != std::string_view::npos) {
            has_port = true;
            port_text = authority.substr(port_colon + 1);
        }
        if (looks_numeric(host)) {
            boost::system::error_code ec;
            const auto address = boost::asio::ip::make_address_v4(std::string(host), ec);
            if (ec) return refused("a bad IPv4 address");
            out.host = address.to_string();
            out.host_is_ip = true;
        } else {
            if (!valid_name(host)) return refused("a bad host name");
            out.host = std::string(host);
        }
    }

    if (has_port) {
        // Five digits keep the number at 99999 or less, well inside uint32_t, so the range test
        // after the loop sees the true value. Leading zeros pass: "00080" gives 80.
        if (port_text.empty() || port_text.size() > 5) return refused("a bad port");
        uint32_t port = 0;
        for (const char c : port_text) {
            if (!is_digit(c)) return refused("a bad port");
            port = port * 10 + static_cast<uint32_t>(c - '0');
        }
        if (port == 0 || port > 65535) return refused("a bad port");
        out.port = static_cast<uint16_t>(port);
    } else {
        out.port = out.tls ? 443 : 80;
    }

    const size_t query_start = rest.find('?');
    const std::string_view path = rest.substr(0, query_start);
    if (!valid_part(path, "/")) return refused("a bad path");
    if (query_start != std::string_view::npos) {
        if (!valid_part(rest.substr(query_start + 1), "/?")) return refused("a bad query");
    }
    out.host_header = std::string(authority);
    // A request target must begin with '/', so "?t=abc" becomes "/?t=abc" and an empty rest
    // becomes "/".
    out.target = path.empty() ? "/" + std::string(rest) : std::string(rest);
    return out;
}

}  // namespace pelmora
