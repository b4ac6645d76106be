/*
 * Splits an absolute URL into its parts, joins parts back into text, and encodes single path
 * segments. parse_url takes the scheme from the front, cuts the fragment and then the query off
 * the end, then reads the authority, and what is left is the path. The scheme, an IPv6 literal and
 * the port have checks of their own; the other pieces go through check_part. Nothing is
 * percent-decoded, so the methods that write a URL can join the stored parts as they are. The
 * first fault ends the parse.
 */
#include "base/url.h"

#include <boost/asio/ip/address_v6.hpp>

namespace pelmora {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_unreserved(char c) {
    return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool is_sub_delim(char c) {
    return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' ||
           c == ',' || c == ';' || c == '=';
}

CoreError fault(std::string_view what) { return CoreError::protocol("invalid URL: " + std::string(what)); }

// Checks that `part` holds only unreserved characters, sub-delimiters, percent escapes and
// the characters of `extra`.
Result<void> check_part(std::string_view part, std::string_view extra, std::string_view name) {
    for (size_t i = 0; i < part.size(); ++i) {
        const char c = part[i];
        if (c == '%') {
            // Both digits must lie inside the part: for "%4" the size is 2 and i + 2 is 2, so it
            // fails before a read past the end.
            if (i + 2 >= part.size() || !is_hex(part[i + 1]) || !is_hex(part[i + 2])) {
                return fault("bad percent escape in " + std::string(name));
            }
            i += 2;
            continue;
        }
        if (is_unreserved(c) || is_sub_delim(c) || extra.find(c) != std::string_view::npos) continue;
        return fault("invalid character in " + std::string(name));
    }
    return success();
}

}  // namespace

std::string Url::host_and_port() const {
    // The parser stores an IPv6 host without brackets; without them here, the colons of the
    // address would run into the port.
    std::string out = ipv6_host ? "[" + host + "]" : host;
    if (port) out += ":" + std::to_string(*port);
    return out;
}

std::string Url::target() const {
    std::string out = path.empty() ? "/" : path;
    // A query that is present but empty still writes its "?", unlike an absent one.
    if (query) out += "?" + *query;
    return out;
}

std::string Url::to_string() const {
    std::string out = scheme + ":";
    if (has_authority) {
        out += "//";
        if (!userinfo.empty()) out += userinfo + "@";
        out += host_and_port();
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

Result<Url> parse_url(std::string_view text) {
    Url url;
    // scheme ":"
    size_t at = 0;
    // The first character must be a letter; digits, "+", "-" and "." count only after it.
    while (at < text.size() && (is_alpha(text[at]) || (at > 0 && (is_digit(text[at]) || text[at] == '+' ||
                                                                  text[at] == '-' || text[at] == '.')))) {
        ++at;
    }
    if (at == 0 || at >= text.size() || text[at] != ':') {
        return CoreError::protocol("relative URL without a base");
    }
    for (char c : text.substr(0, at))
        url.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::string_view rest = text.substr(at + 1);

    // The fragment and the query, from the end.
    if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
        // The fragment goes first because it may hold a "?" of its own: in "s:a#b?c" there is no
        // query. A second "#" stays in the fragment and is refused by the check.
        const std::string_view fragment = rest.substr(hash + 1);
        if (auto ok = check_part(fragment, ":@/?", "fragment"); !ok) return std::move(ok).error();
        url.fragment = std::string(fragment);
        rest = rest.substr(0, hash);
    }
    if (const size_t question = rest.find('?'); question != std::string_view::npos) {
        const std::string_view query = rest.substr(question + 1);
        if (auto ok = check_part(query, ":@/?", "query"); !ok) return std::move(ok).error();
        url.query = std::string(query);
        rest = rest.substr(0, question);
    }

    if (rest.starts_with("//")) {
        url.has_authority = true;
        rest = rest.substr(2);
        // Only "/" can end the authority at this point, since "?" and "#" have been cut off.
        // Without a slash the authority takes all the rest and the path is empty.
        const size_t slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
        // Splitting at the last "@" leaves an earlier one in the user information, where
        // check_part refuses it.
        if (const size_t at_sign = authority.rfind('@'); at_sign != std::string_view::npos) {
            const std::string_view userinfo = authority.substr(0, at_sign);
            if (auto ok = check_part(userinfo, ":", "user information"); !ok) return std::move(ok).error();
            url.userinfo = std::string(userinfo);
            authority = authority.substr(at_sign + 1);
        }
        std::string_view port_text;
        if (authority.starts_with("[")) {
            const size_t close = authority.find(']');
            if (close == std::string_view::npos) return fault("unclosed IPv6 literal");
            const std::string literal(authority.substr(1, close - 1));
            boost::system::error_code ec;
            boost::asio::ip::make_address_v6(literal, ec);
            // The address parser also accepts a scope such as "fe80::1%1", so a percent sign is
            // refused separately.
            if (ec || literal.find('%') != std::string::npos) return fault("bad IPv6 literal");
            url.host = literal;
            url.ipv6_host = true;
            const std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after.front() != ':') return fault("invalid character after IPv6 literal");
                port_text = after.substr(1);
            }
        } else {
            const size_t colon = authority.rfind(':');
            std::string_view host = authority.substr(0, colon);
            if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
            if (auto ok = check_part(host, "", "host"); !ok) return std::move(ok).error();
            url.host = std::string(host);
        }
        if (!port_text.empty()) {
            uint32_t port = 0;
            for (char c : port_text) {
                if (!is_digit(c)) return fault("invalid port number");
                port = port * 10 + static_cast<uint32_t>(c - '0');
                // Checking after each digit keeps the next product small (at most 655359), so a
                // long run of digits cannot overflow. Leading zeros are accepted: "0080" gives 80.
                if (port > 65535) return fault("invalid port number");
            }
            url.port = static_cast<uint16_t>(port);
        }
    }
    // This also covers URLs without an authority: "mailto:a@b" keeps "a@b" as its path.
    if (auto ok = check_part(rest, ":@/", "path"); !ok) return std::move(ok).error();
    url.path = std::string(rest);
    return url;
}

std::string percent_encode_segment(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@') {
            out += c;
        } else {
            // Where char is signed, a byte above 0x7F is negative and would give a negative index
            // into kHex. A blank (0x20) becomes "%20"; "%" is encoded too, so text that is already
            // encoded is encoded again, "%20" becoming "%2520".
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

}  // namespace pelmora
