// The ICE candidate reader (parse_candidate) and writer (format_candidate), against a
// reference reading written here from the candidate grammar as the link uses it:
//
//   foundation SP component SP "udp" SP priority SP address SP port SP "typ" SP type
//       [SP "raddr" SP ipv4 SP "rport" SP port0] *(SP name SP value)
//
// with single blanks, printable ASCII only, at most 512 bytes; foundation 1 to 32 of
// letters, digits, "+" and "/"; component 1 to 256 (at most 3 digits); priority a 32-bit
// number (at most 10 digits); address a unicast dotted IPv4 address or "<label>.local";
// port 1 to 65535, the related port 0 to 65535 (at most 5 digits each); the keywords and
// the type in any case; the related address and port exactly for types other than host;
// extension names SDP tokens other than the keywords, each with a value.
//
// Properties:
//  - a line is accepted exactly when the reference accepts it, and the candidate read is
//    the reference's (is_mdns_name() included);
//  - a refusal is CoreError::Ice with the reader's "invalid ICE candidate: " text;
//  - the written line reads back as the same candidate and writes the same bytes; it is in
//    canonical form (lower-case keywords, numbers without leading zeros, no extensions),
//    and a line that already is in that form is written back byte for byte.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "link/ice/candidate.h"
#include "support/check.h"

namespace pelmora::fuzz {
namespace {

using boost::asio::ip::address_v4;

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_alnum(char c) { return ascii_digit(c) || ascii_letter(c); }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_letters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// A decimal number of 1 to `digits` digits, leading zeros allowed.
std::optional<uint64_t> decimal(std::string_view s, size_t digits) {
    if (s.empty() || s.size() > digits || !std::all_of(s.begin(), s.end(), ascii_digit)) return std::nullopt;
    uint64_t value = 0;
    for (char c : s) value = value * 10 + static_cast<uint64_t>(c - '0');
    return value;
}

bool no_leading_zero(std::string_view s) { return s.size() == 1 || s.front() != '0'; }

// Four parts of 0 to 255, each "0" or without a leading zero.
std::optional<address_v4> dotted_quad(std::string_view s) {
    address_v4::bytes_type bytes{};
    size_t parts = 0;
    while (true) {
        const size_t dot = s.find('.');
        const std::string_view digits = s.substr(0, dot);
        const auto value = decimal(digits, 3);
        if (parts == 4 || !value || *value > 255 || !no_leading_zero(digits)) return std::nullopt;
        bytes[parts++] = static_cast<unsigned char>(*value);
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    if (parts != 4) return std::nullopt;
    return address_v4(bytes);
}

bool unicast(const address_v4& a) {
    const auto b = a.to_bytes();
    const bool all_zero = b == address_v4::bytes_type{0, 0, 0, 0};
    const bool broadcast = b == address_v4::bytes_type{255, 255, 255, 255};
    const bool multicast = b[0] >= 224 && b[0] <= 239;
    return !all_zero && !broadcast && !multicast;
}

bool mdns_name(std::string_view s) {
    constexpr std::string_view kSuffix = ".local";
    if (s.size() <= kSuffix.size() || !same_letters(s.substr(s.size() - kSuffix.size()), kSuffix)) {
        return false;
    }
    const std::string_view label = s.substr(0, s.size() - kSuffix.size());
    return label.size() <= 63 && label.front() != '-' && label.back() != '-' &&
           std::all_of(label.begin(), label.end(), [](char c) { return ascii_alnum(c) || c == '-'; });
}

bool sdp_token(std::string_view s) {
    constexpr std::string_view kMarks = "!#$%&'*+-.^_`{|}~";
    return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
        return ascii_alnum(c) || kMarks.find(c) != std::string_view::npos;
    });
}

constexpr std::array<std::string_view, 4> kTypes = {"host", "srflx", "prflx", "relay"};

// What the reference makes of a line: the candidate, and whether the line is already in
// the form the writer gives.
struct Reading {
    std::optional<IceCandidate> candidate;
    bool canonical = false;
};

Reading reference_reading(std::string_view line) {
    Reading none;
    if (line.size() > 512) return none;
    if (!std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) return none;

    // Words between single blanks: no blank at either end, none doubled.
    std::vector<std::string_view> words;
    size_t start = 0;
    while (true) {
        const size_t blank = line.find(' ', start);
        const std::string_view word = line.substr(start, blank == line.npos ? line.npos : blank - start);
        if (word.empty()) return none;
        words.push_back(word);
        if (blank == std::string_view::npos) break;
        start = blank + 1;
    }
    if (words.size() < 8) return none;

    IceCandidate c;
    bool canonical = true;
    const auto& foundation = words[0];
    if (foundation.size() > 32 || !std::all_of(foundation.begin(), foundation.end(), [](char ch) {
            return ascii_alnum(ch) || ch == '+' || ch == '/';
        })) {
        return none;
    }
    c.foundation = std::string(foundation);

    const auto component = decimal(words[1], 3);
    if (!component || *component < 1 || *component > 256) return none;
    c.component = static_cast<uint16_t>(*component);
    canonical = canonical && no_leading_zero(words[1]);

    if (!same_letters(words[2], "udp")) return none;
    canonical = canonical && words[2] == "udp";

    const auto priority = decimal(words[3], 10);
    if (!priority || *priority > 0xffffffffu) return none;
    c.priority = static_cast<uint32_t>(*priority);
    canonical = canonical && no_leading_zero(words[3]);

    if (const auto ip = dotted_quad(words[4])) {
        if (!unicast(*ip)) return none;
    } else if (!mdns_name(words[4])) {
        return none;
    }
    c.address = std::string(words[4]);

    const auto port = decimal(words[5], 5);
    if (!port || *port < 1 || *port > 65535) return none;
    c.port = static_cast<uint16_t>(*port);
    canonical = canonical && no_leading_zero(words[5]);

    if (!same_letters(words[6], "typ")) return none;
    canonical = canonical && words[6] == "typ";
    const auto type =
        std::find_if(kTypes.begin(), kTypes.end(), [&](auto t) { return same_letters(words[7], t); });
    if (type == kTypes.end()) return none;
    c.type = static_cast<CandidateType>(type - kTypes.begin());
    canonical = canonical && words[7] == *type;

    size_t next = 8;
    const bool related = words.size() > 8 && same_letters(words[8], "raddr");
    if (related) {
        if (words.size() < 12 || !same_letters(words[10], "rport")) return none;
        const auto address = dotted_quad(words[9]);
        const auto related_port = decimal(words[11], 5);
        if (!address || !related_port || *related_port > 65535) return none;
        c.related_address = *address;
        c.related_port = static_cast<uint16_t>(*related_port);
        canonical = canonical && words[8] == "raddr" && words[10] == "rport" && no_leading_zero(words[11]);
        next = 12;
    }
    if (related != (c.type != CandidateType::Host)) return none;

    if ((words.size() - next) % 2 != 0) return none;
    for (size_t i = next; i < words.size(); i += 2) {
        if (!sdp_token(words[i])) return none;
        for (std::string_view keyword : {"raddr", "rport", "typ"}) {
            if (same_letters(words[i], keyword)) return none;
        }
    }
    return {c, canonical && next == words.size()};
}

// Every field, whether the writer would write it or not.
std::string shown(const IceCandidate& c) {
    return c.foundation + " " + std::to_string(c.component) + " " + std::to_string(c.priority) + " " +
           c.address + " " + std::to_string(c.port) + " " + candidate_type_name(c.type) + " " +
           (c.related_address ? c.related_address->to_string() : "-") + " " + std::to_string(c.related_port);
}

void check_written(const IceCandidate& candidate, std::string_view line, bool canonical) {
    const std::string written = format_candidate(candidate);
    const auto back = parse_candidate(written);
    FUZZ_REQUIRE(back.ok(), "refused its own line \"" + written + "\": " + back.error().describe());
    FUZZ_REQUIRE(*back == candidate, "\"" + written + "\" reads back as \"" + shown(*back) + "\"");
    FUZZ_REQUIRE(format_candidate(*back) == written, "writing is not stable: " + written);
    const Reading again = reference_reading(written);
    FUZZ_REQUIRE(again.candidate && again.canonical, "not in canonical form: " + written);
    if (canonical) {
        FUZZ_REQUIRE(written == line,
                     "canonical line \"" + std::string(line) + "\" written as \"" + written + "\"");
    }
}

}  // namespace
}  // namespace pelmora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace pelmora;
    using namespace pelmora::fuzz;
    const std::string_view line = text_of(data, size);
    const auto read = parse_candidate(line);
    const Reading expected = reference_reading(line);
    FUZZ_REQUIRE(read.ok() == expected.candidate.has_value(),
                 std::string(read ? "accepted " : "refused (" + read.error().text() + ") ") +
                     hex_preview(bytes_of(line)));
    if (!read) {
        constexpr std::string_view kOpening = "invalid ICE candidate: ";
        const std::string& fault = read.error().text();
        FUZZ_REQUIRE(read.error().kind() == CoreError::Kind::Ice && fault.starts_with(kOpening) &&
                         fault.size() > kOpening.size(),
                     "refused with " + read.error().describe());
        return 0;
    }
    FUZZ_REQUIRE(*read == *expected.candidate,
                 "read \"" + shown(*read) + "\", wanted \"" + shown(*expected.candidate) + "\"");
    FUZZ_REQUIRE(read->is_mdns_name() == !dotted_quad(read->address).has_value(),
                 "is_mdns_name() is wrong for " + read->address);
    check_written(*read, line, expected.canonical);
    return 0;
}
