/*
 * Checks the parser for STUN and TURN server URLs and the strict IPv4 literal reader beside it.
 * Good URLs are compared part by part, with defaults filled in for what the text leaves out;
 * malformed ones must give an error of kind Ice with some text in it. Separate tests cover length
 * limits and the dotted address form.
 */
#include "link/ice/url.h"

#include <gtest/gtest.h>

namespace pelmora {
namespace {

// What parse_ice_url should return for text. The host is in its final form: [2001:db8::1] loses
// its brackets and Turn.Example.ORG becomes turn.example.org.
struct GoodUrl {
    const char* text;
    IceScheme scheme;
    const char* host;
    uint16_t port;
    IceTransport transport;
};

// Port and transport default by scheme: stun and turn give 3478 over UDP, stuns and turns give
// 5349 over TCP. An explicit part replaces its own default alone, so turn with ?transport=tcp and
// no port still gives 3478.
TEST(IceUrlTest, ReadsEachSchemeWithItsDefaults) {
    const GoodUrl cases[] = {
        {"stun:stun.example.org", IceScheme::Stun, "stun.example.org", 3478, IceTransport::Udp},
        {"stun:127.0.0.1:19302", IceScheme::Stun, "127.0.0.1", 19302, IceTransport::Udp},
        {"stuns:stun.example.org", IceScheme::Stuns, "stun.example.org", 5349, IceTransport::Tcp},
        {"turn:turn.example.org", IceScheme::Turn, "turn.example.org", 3478, IceTransport::Udp},
        {"turn:198.51.100.1:3479?transport=tcp", IceScheme::Turn, "198.51.100.1", 3479, IceTransport::Tcp},
        {"turn:198.51.100.1?transport=udp", IceScheme::Turn, "198.51.100.1", 3478, IceTransport::Udp},
        {"turns:turn.example.org", IceScheme::Turns, "turn.example.org", 5349, IceTransport::Tcp},
        {"turns:turn.example.org:443?transport=tcp", IceScheme::Turns, "turn.example.org", 443,
         IceTransport::Tcp},
        // Scheme and query are case-insensitive; DNS names are folded to lower case.
        {"TURN:Turn.Example.ORG?Transport=TCP", IceScheme::Turn, "turn.example.org", 3478, IceTransport::Tcp},
        {"stun:[2001:db8::1]:3478", IceScheme::Stun, "2001:db8::1", 3478, IceTransport::Udp},
        {"turn:[::1]", IceScheme::Turn, "::1", 3478, IceTransport::Udp},
        // A user part is accepted and dropped: credentials come from the server record.
        {"turn:alice:secret@turn.example.org:3478", IceScheme::Turn, "turn.example.org", 3478,
         IceTransport::Udp},
        {"stun:localhost:65535", IceScheme::Stun, "localhost", 65535, IceTransport::Udp},
    };
    for (const auto& c : cases) {
        auto url = parse_ice_url(c.text);
        ASSERT_TRUE(url) << c.text << ": " << url.error().describe();
        EXPECT_EQ(url->scheme, c.scheme) << c.text;
        EXPECT_EQ(url->host, c.host) << c.text;
        EXPECT_EQ(url->port, c.port) << c.text;
        EXPECT_EQ(url->transport, c.transport) << c.text;
        // Empty even for the row with a user part, so a caller cannot pick up credentials from the
        // URL.
        EXPECT_TRUE(url->username.empty()) << c.text;
        EXPECT_TRUE(url->password.empty()) << c.text;
    }
}

TEST(IceUrlTest, RefusesMalformedUrlsWithAnIceError) {
    const char* cases[] = {
        "",
        "stun",
        "http://example.org",
        "stun:",
        "stun://stun.example.org",
        "stun:stun.example.org?transport=udp",  // STUN takes no query
        "turn:turn.example.org?",
        "turn:turn.example.org?transport=sctp",
        "turn:turn.example.org?transport=udp&x=1",
        "turn:turn.example.org?foo=udp",
        "turn:turn.example.org#frag",
        "stun:stun.example.org:",
        "stun:stun.example.org:0",
        "stun:stun.example.org:65536",
        "stun:stun.example.org:-1",
        "stun:stun.example.org:34a",
        "stun:256.1.1.1",
        "stun:1.2.3",
        "stun:01.2.3.4",
        "stun:1.2.3.4.5",
        "stun:-bad.example.org",
        "stun:bad-.example.org",
        "stun:a..b",
        "stun:under_score.example",
        "stun:[2001:db8::1",
        "stun:[nonsense]",
        "stun:[::1]x",
        "stun:host name",
        "stun:host\r\nX: y",
        "stun:h\xc3\xa9st",
        "turn:us er@host",
        "turn:@",
    };
    for (const char* text : cases) {
        auto url = parse_ice_url(text);
        ASSERT_FALSE(url) << "accepted: " << text;
        EXPECT_EQ(url.error().kind(), CoreError::Kind::Ice) << text;
        EXPECT_FALSE(url.error().text().empty()) << text;
    }
}

TEST(IceUrlTest, RefusesOverlongUrls) {
    std::string text = "stun:" + std::string(1100, 'a');
    EXPECT_FALSE(parse_ice_url(text));
    // This text has just 77 characters, so it is the label that counts: it has 64 characters and
    // DNS allows 63.
    std::string label = "stun:" + std::string(64, 'a') + ".example";
    EXPECT_FALSE(parse_ice_url(label));
}

TEST(IceUrlTest, Ipv4LiteralsAreStrict) {
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {"0.0.0.0", true},   {"255.255.255.255", true}, {"127.0.0.1", true}, {"198.51.100.010", false},
        {"1.2.3.4 ", false}, {"1.2.3.-4", false},       {"1.2.3.4.", false}, {"1234.1.1.1", false},
        {"", false},         {"1..2.3", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_ipv4_literal(c.text).has_value(), c.ok) << c.text;
    }
    EXPECT_EQ(parse_ipv4_literal("192.0.2.10")->to_string(), "192.0.2.10");
}

}  // namespace
}  // namespace pelmora
