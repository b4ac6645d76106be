/*
 * Reads and writes candidate lines. parse_candidate bounds the length and the characters of a
 * line, splits it at single blanks and then checks the fields from left to right, filling an
 * IceCandidate as it goes, so the first fault found decides the error text. The small predicates
 * before it hold the grammar of single fields. format_candidate goes the other way and checks
 * nothing, so it relies on being given a valid candidate. No state is kept between calls.
 */
#include "link/ice/candidate.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "link/ice/url.h"

namespace pelmora {

namespace {

constexpr size_t kMaxLineLength = 512;
constexpr size_t kMaxFoundationLength = 32;
constexpr size_t kMaxLabelLength = 63;
constexpr std::string_view kMdnsSuffix = ".local";

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The cast is needed: std::isalnum is undefined for a negative char, which a byte above 0x7f
// becomes where char is signed.
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

CoreError candidate_error(std::string_view what) {
    return CoreError::ice("invalid ICE candidate: " + std::string(what));
}

// 1 to `max_digits` decimal digits, at most `max_value`.
std::optional<uint64_t> parse_number(std::string_view s, size_t max_digits, uint64_t max_value) {
    // The digit limit also keeps the 64-bit sum from wrapping: callers allow 10 digits at most, so
    // it never exceeds 9999999999. Leading zeros are accepted within the limit, so "007" with
    // three digits allowed gives 7.
    if (s.empty() || s.size() > max_digits) return std::nullopt;
    uint64_t value = 0;
    for (char c : s) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > max_value) return std::nullopt;
    return value;
}

bool is_foundation(std::string_view s) {
    return !s.empty() && s.size() <= kMaxFoundationLength &&
           std::all_of(s.begin(), s.end(), [](char c) { return is_alnum(c) || c == '+' || c == '/'; });
}

// An SDP token (RFC 4566), the form of an extension attribute's name.
bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return is_alnum(c) || std::string_view("!#$%&'*+-.^_`{|}~").find(c) != std::string_view::npos;
    });
}

bool is_mdns(std::string_view s) {
    // Refusing anything no longer than the suffix leaves a label of at least one character, which
    // front() and back() below require. Only one label is allowed: "a-1.local" passes, "a.b.local"
    // does not, because of the inner dot.
    if (s.size() <= kMdnsSuffix.size() || !iequals(s.substr(s.size() - kMdnsSuffix.size()), kMdnsSuffix)) {
        return false;
    }
    std::string_view label = s.substr(0, s.size() - kMdnsSuffix.size());
    return label.size() <= kMaxLabelLength && label.front() != '-' && label.back() != '-' &&
           std::all_of(label.begin(), label.end(), [](char c) { return is_alnum(c) || c == '-'; });
}

// A candidate must name a unicast address that can be reached.
bool is_unicast(const boost::asio::ip::address_v4& a) {
    return !a.is_unspecified() && !a.is_multicast() && a != boost::asio::ip::address_v4::broadcast();
}

// Keeps empty fields, so that the caller can detect stray blanks: two blanks between "a" and "b"
// give "a", "" and "b". An empty line gives one empty field. The views point into the text behind
// `line`, which must outlive them.
std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (;;) {
        size_t space = line.find(' ', start);
        fields.push_back(
            line.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
        if (space == std::string_view::npos) break;
        start = space + 1;
    }
    return fields;
}

}  // namespace

const char* candidate_type_name(CandidateType type) {
    switch (type) {
        case CandidateType::Host: return "host";
        case CandidateType::Srflx: return "srflx";
        case CandidateType::Prflx: return "prflx";
        case CandidateType::Relay: return "relay";
    }
    // Reached only for a value outside the enumerators.
    return "host";
}

bool IceCandidate::is_mdns_name() const { return is_mdns(address); }

Result<IceCandidate> parse_candidate(std::string_view line) {
    if (line.size() > kMaxLineLength) return candidate_error("line too long");
    // Leaves 0x20 to 0x7e, so a tab is refused here rather than taken as part of a field. It is
    // also the only check made on the values of extension attributes.
    for (char c : line) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
            return candidate_error("control or non-ASCII character");
        }
    }
    std::vector<std::string_view> f = split_fields(line);
    // Catches an empty line and a leading or trailing blank as well, since each of them yields an
    // empty field.
    if (std::any_of(f.begin(), f.end(), [](std::string_view s) { return s.empty(); })) {
        return candidate_error("fields must be separated by single blanks");
    }
    // Fields 0 to 7, the foundation up to the candidate type, are required; from here on they can
    // be indexed without a further check.
    if (f.size() < 8) return candidate_error("too few fields");

    IceCandidate c;
    if (!is_foundation(f[0])) return candidate_error("malformed foundation");
    c.foundation = std::string(f[0]);

    auto component = parse_number(f[1], 3, 256);
    if (!component || *component == 0) return candidate_error("component must be 1 to 256");
    c.component = static_cast<uint16_t>(*component);

    if (!iequals(f[2], "udp")) return candidate_error("only UDP candidates are used");

    // Ten digits can exceed 32 bits, so the maximum matters too: 4294967295 passes and 4294967296
    // does not. The cast below therefore loses nothing.
    auto priority = parse_number(f[3], 10, 0xffffffffu);
    if (!priority) return candidate_error("priority must be a 32-bit number");
    c.priority = static_cast<uint32_t>(*priority);

    if (auto ip = parse_ipv4_literal(f[4])) {
        if (!is_unicast(*ip)) return candidate_error("address is not a unicast address");
        c.address = ip->to_string();
    } else if (is_mdns(f[4])) {
        c.address = std::string(f[4]);
    } else {
        return candidate_error("address must be an IPv4 address or a .local name");
    }

    auto port = parse_number(f[5], 5, 65535);
    if (!port || *port == 0) return candidate_error("port must be 1 to 65535");
    c.port = static_cast<uint16_t>(*port);

    if (!iequals(f[6], "typ")) return candidate_error("expected \"typ\"");
    if (iequals(f[7], "host")) {
        c.type = CandidateType::Host;
    } else if (iequals(f[7], "srflx")) {
        c.type = CandidateType::Srflx;
    } else if (iequals(f[7], "prflx")) {
        c.type = CandidateType::Prflx;
    } else if (iequals(f[7], "relay")) {
        c.type = CandidateType::Relay;
    } else {
        return candidate_error("unknown candidate type");
    }

    size_t i = 8;
    if (i < f.size() && iequals(f[i], "raddr")) {
        // Four fields are needed from `i` on. With `i` at 8 the last one is f[11], so the line
        // must have at least 12 fields.
        if (i + 3 >= f.size() || !iequals(f[i + 2], "rport")) {
            return candidate_error("\"raddr\" must be followed by an address, \"rport\" and a port");
        }
        auto related = parse_ipv4_literal(f[i + 1]);
        if (!related) return candidate_error("related address must be an IPv4 address");
        auto related_port = parse_number(f[i + 3], 5, 65535);
        // Zero is allowed here, unlike for the candidate's own port.
        if (!related_port) return candidate_error("related port must be 0 to 65535");
        c.related_address = *related;
        c.related_port = static_cast<uint16_t>(*related_port);
        i += 4;
    }
    // This check and the next tie the related address to the type, which format_candidate depends
    // on when it decides whether to write "raddr".
    if (c.type == CandidateType::Host && c.related_address) {
        return candidate_error("a host candidate has no related address");
    }
    if (c.type != CandidateType::Host && !c.related_address) {
        return candidate_error("missing related address (\"raddr\", \"rport\")");
    }

    // What is left must form name and value pairs. In a line of 14 fields with a related address,
    // `i` is 12 and one pair remains.
    if ((f.size() - i) % 2 != 0) return candidate_error("extension attribute without a value");
    for (; i < f.size(); i += 2) {
        if (!is_token(f[i])) return candidate_error("malformed extension attribute name");
        // Only names are compared, not values. A "raddr" that follows an extension attribute ends
        // up here, because the related address is looked for directly after the type.
        if (iequals(f[i], "raddr") || iequals(f[i], "rport") || iequals(f[i], "typ")) {
            return candidate_error("misplaced or repeated \"" + std::string(f[i]) + "\"");
        }
    }
    return c;
}

// A related address set on a host candidate is left out. A candidate of another type without one
// gives a line that parse_candidate refuses.
std::string format_candidate(const IceCandidate& c) {
    std::string out = c.foundation;
    out += ' ';
    out += std::to_string(c.component);
    out += " udp ";
    out += std::to_string(c.priority);
    out += ' ';
    out += c.address;
    out += ' ';
    out += std::to_string(c.port);
    out += " typ ";
    out += candidate_type_name(c.type);
    if (c.type != CandidateType::Host && c.related_address) {
        out += " raddr ";
        out += c.related_address->to_string();
        out += " rport ";
        out += std::to_string(c.related_port);
    }
    return out;
}

}  // namespace pelmora
