// The STUN and TURN URL reader (parse_ice_url) and the strict IPv4 reader under it
// (parse_ipv4_literal), against a reference reading written here from the URL forms:
//
//   scheme ":" [userinfo "@"] host [":" port] ["?transport=" ("udp" / "tcp")]
//
// scheme stun, stuns, turn or turns (any case), the query for turn and turns only (key and
// value in any case); at most 1024 bytes of printable ASCII without blanks, no "//" after
// the scheme, no "#"; userinfo as in RFC 3986 (unreserved, sub-delims, ":", "%" and two hex
// digits), taken up to the last "@" and dropped; host a bracketed IPv6 address (RFC 4291
// text form), a dotted IPv4 address (four parts of 0 to 255, no leading zeros) when it is
// all digits and dots, else a DNS name (at most 253 bytes, labels of 1 to 63 letters,
// digits and inner hyphens), kept in lower case; port 1 to 65535, by default 3478, or 5349
// for stuns and turns; transport udp, or tcp for stuns and turns, unless the query says.
//
// Properties:
//  - a URL is accepted exactly when the reference accepts it, with the reference's scheme,
//    host, port and transport, and no credentials;
//  - a refusal is CoreError::Ice whose text quotes the URL (its first 64 bytes when too
//    long) and is valid UTF-8 whenever the URL is, so that it crosses the call boundary;
//  - the URL written again from what was read (port and, for TURN, transport spelled out)
//    reads back the same;
//  - parse_ipv4_literal accepts the host exactly when it is a dotted IPv4 address.
#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "base/utf8.h"
#include "link/ice/url.h"
#include "support/check.h"

namespace pelmora::fuzz {
namespace {

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_alnum(char c) { return ascii_digit(c) || ascii_letter(c); }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) {
    if (ascii_digit(c)) return c - '0';
    const char l = ascii_lower(c);
    return l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
}

bool same_letters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

// 1 to 5 digits, 1 to 65535.
std::optional<uint16_t> port_number(std::string_view s) {
    if (s.empty() || s.size() > 5 || !std::all_of(s.begin(), s.end(), ascii_digit)) return std::nullopt;
    uint32_t value = 0;
    for (char c : s) value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value < 1 || value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

bool dotted_quad(std::string_view s) {
    size_t parts = 0;
    while (true) {
        const size_t dot = s.find('.');
        const std::string_view digits = s.substr(0, dot);
        if (parts == 4 || digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0') ||
            !std::all_of(digits.begin(), digits.end(), ascii_digit) || std::stoi(std::string(digits)) > 255) {
            return false;
        }
        ++parts;
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    return parts == 4;
}

// RFC 4291 2.2: eight groups of 1 to 4 hex digits between colons, one "::" standing for
// one or more zero groups, the last two groups optionally as a dotted IPv4 address.
bool ipv6_text(std::string_view s) {
    const size_t gap = s.find("::");
    if (gap != std::string_view::npos && s.find("::", gap + 1) != std::string_view::npos) return false;
    // The groups of one side of the gap (or of the whole text): how many 16-bit groups, or
    // none when malformed. Only the text's last group may be a dotted IPv4 address.
    const auto groups = [](std::string_view side, bool last) -> std::optional<size_t> {
        if (side.empty()) return size_t{0};
        size_t count = 0;
        while (true) {
            const size_t colon = side.find(':');
            const std::string_view group = side.substr(0, colon);
            if (colon == std::string_view::npos && last && group.find('.') != std::string_view::npos) {
                if (!dotted_quad(group)) return std::nullopt;
                return count + 2;
            }
            if (group.empty() || group.size() > 4 ||
                !std::all_of(group.begin(), group.end(), [](char c) { return hex_value(c) >= 0; })) {
                return std::nullopt;
            }
            ++count;
            if (colon == std::string_view::npos) return count;
            side.remove_prefix(colon + 1);
        }
    };
    if (gap == std::string_view::npos) return groups(s, true) == size_t{8};
    const auto before = groups(s.substr(0, gap), false);
    const auto after = groups(s.substr(gap + 2), true);
    return before && after && *before + *after <= 7;
}

bool dns_name(std::string_view s) {
    if (s.empty() || s.size() > 253) return false;
    while (true) {
        const size_t dot = s.find('.');
        const std::string_view label = s.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
            !std::all_of(label.begin(), label.end(), [](char c) { return ascii_alnum(c) || c == '-'; })) {
            return false;
        }
        if (dot == std::string_view::npos) return true;
        s.remove_prefix(dot + 1);
    }
}

bool userinfo(std::string_view s) {
    constexpr std::string_view kOthers = "-._~!$&'()*+,;=:";
    for (size_t i = 0; i < s.size(); ++i) {
        if (ascii_alnum(s[i]) || kOthers.find(s[i]) != std::string_view::npos) continue;
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            i += 2;
            continue;
        }
        return false;
    }
    return true;
}

constexpr std::array<std::string_view, 4> kSchemes = {"stun", "stuns", "turn", "turns"};

std::optional<IceUrl> reference_url(std::string_view text) {
    if (text.size() > 1024) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; })) {
        return std::nullopt;
    }
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto scheme = std::find_if(kSchemes.begin(), kSchemes.end(),
                                     [&](auto name) { return same_letters(text.substr(0, colon), name); });
    if (scheme == kSchemes.end()) return std::nullopt;
    IceUrl url;
    url.scheme = static_cast<IceScheme>(scheme - kSchemes.begin());
    const bool secure = url.scheme == IceScheme::Stuns || url.scheme == IceScheme::Turns;
    const bool turn = url.scheme == IceScheme::Turn || url.scheme == IceScheme::Turns;
    url.port = secure ? 5349 : 3478;
    url.transport = secure ? IceTransport::Tcp : IceTransport::Udp;

    std::string_view rest = text.substr(colon + 1);
    if (rest.starts_with("//") || rest.find('#') != std::string_view::npos) return std::nullopt;
    if (const size_t question = rest.find('?'); question != std::string_view::npos) {
        const std::string_view query = rest.substr(question + 1);
        rest = rest.substr(0, question);
        if (!turn) return std::nullopt;
        if (same_letters(query, "transport=udp")) {
            url.transport = IceTransport::Udp;
        } else if (same_letters(query, "transport=tcp")) {
            url.transport = IceTransport::Tcp;
        } else {
            return std::nullopt;
        }
    }
    if (const size_t at = rest.rfind('@'); at != std::string_view::npos) {
        if (!userinfo(rest.substr(0, at))) return std::nullopt;
        rest = rest.substr(at + 1);
    }

    std::string_view host = rest;
    std::optional<std::string_view> port;
    if (rest.starts_with('[')) {
        const size_t close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = rest.substr(1, close - 1);
        const std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
        }
        if (!ipv6_text(host)) return std::nullopt;
    } else {
        if (const size_t at = rest.find(':'); at != std::string_view::npos) {
            host = rest.substr(0, at);
            port = rest.substr(at + 1);
        }
        const bool numeric =
            std::all_of(host.begin(), host.end(), [](char c) { return ascii_digit(c) || c == '.'; });
        if (numeric ? !dotted_quad(host) : !dns_name(host)) return std::nullopt;
    }
    url.host = lower(host);
    if (port) {
        const auto number = port_number(*port);
        if (!number) return std::nullopt;
        url.port = *number;
    }
    return url;
}

std::string written(const IceUrl& url) {
    std::string out(kSchemes[static_cast<size_t>(url.scheme)]);
    out += ':';
    out += url.host.find(':') == std::string::npos ? url.host : "[" + url.host + "]";
    out += ':' + std::to_string(url.port);
    if (url.is_turn()) out += url.transport == IceTransport::Tcp ? "?transport=tcp" : "?transport=udp";
    return out;
}

void check_fault(const CoreError& error, std::string_view text) {
    FUZZ_REQUIRE(error.kind() == CoreError::Kind::Ice, "refused with " + error.describe());
    constexpr std::string_view kOpening = "invalid ICE server URL \"";
    const std::string& fault = error.text();
    if (text.size() > 1024) {
        // The first 64 bytes, less a character cut at the end.
        constexpr std::string_view kClosing = "\": too long";
        const size_t quoted = fault.size() - std::min(fault.size(), kOpening.size() + kClosing.size());
        FUZZ_REQUIRE(fault.starts_with(kOpening) && fault.ends_with(kClosing) && quoted <= 64 &&
                         quoted + 3 >= 64 &&
                         text.starts_with(std::string_view(fault).substr(kOpening.size(), quoted)),
                     "the fault does not quote the long URL's start: " + fault);
    } else {
        FUZZ_REQUIRE(fault.starts_with(std::string(kOpening) + std::string(text) + "\": ") &&
                         fault.size() > kOpening.size() + text.size() + 3,
                     "the fault does not quote the URL: " + fault);
    }
    if (is_valid_utf8(text)) {
        FUZZ_REQUIRE(is_valid_utf8(fault),
                     "the fault text of a UTF-8 URL is no UTF-8: " + hex_preview(bytes_of(fault), 128));
    }
}

}  // namespace
}  // namespace pelmora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace pelmora;
    using namespace pelmora::fuzz;
    const std::string_view text = text_of(data, size);
    const auto url = parse_ice_url(text);
    const auto expected = reference_url(text);
    FUZZ_REQUIRE(url.ok() == expected.has_value(),
                 std::string(url ? "accepted " : "refused (" + url.error().text() + ") ") +
                     hex_preview(bytes_of(text)));
    if (!url) {
        check_fault(url.error(), text);
        return 0;
    }
    FUZZ_REQUIRE(*url == *expected, "read as " + written(*url) + ", wanted " + written(*expected));

    const std::string again = written(*url);
    const auto back = parse_ice_url(again);
    FUZZ_REQUIRE(back.ok() && *back == *url, "\"" + again + "\" does not read back the same");

    const bool ipv4 = dotted_quad(url->host);
    FUZZ_REQUIRE(parse_ipv4_literal(url->host).has_value() == ipv4, "parse_ipv4_literal on " + url->host);
    if (ipv4) {
        FUZZ_REQUIRE(parse_ipv4_literal(url->host)->to_string() == url->host, "IPv4 text of " + url->host);
    }
    return 0;
}
