/*
 * Checks the reader and writer of ICE candidate lines against two tables, one of lines that must
 * be accepted and one of lines that must be refused. An accepted line goes through
 * parse_candidate, is compared with an expected value, is written back by format_candidate and is
 * then parsed a second time. A refused line must give an error of kind Ice. The tests share no
 * state, so they can run in any order.
 */
#include "link/ice/candidate.h"

#include <gtest/gtest.h>

namespace pelmora {
namespace {

using boost::asio::ip::make_address_v4;

// The rows sit on limits that the refusal table then oversteps: ports 1 and 65535 pass while 0 and
// 65536 fail, component 256 passes while 257 fails, and priority 4294967295, the largest 32-bit
// value, passes while 4294967296 fails.
TEST(IceCandidateTest, ReadsTheCandidateForms) {
    struct Case {
        const char* line;
        // Filled by position, so the values in a row must follow the order of the fields in
        // IceCandidate. Rows of type host have no related address and carry nullopt and 0 in the
        // last two places.
        IceCandidate expected;
        const char* canonical;
    };
    const Case cases[] = {
        {"1 1 udp 2130706431 192.0.2.10 50000 typ host",
         {"1", 1, 2130706431, "192.0.2.10", 50000, CandidateType::Host, std::nullopt, 0},
         "1 1 udp 2130706431 192.0.2.10 50000 typ host"},
        {"2 1 udp 1694498815 198.51.100.7 61000 typ srflx raddr 192.0.2.10 rport 50000",
         {"2", 1, 1694498815, "198.51.100.7", 61000, CandidateType::Srflx, make_address_v4("192.0.2.10"),
          50000},
         "2 1 udp 1694498815 198.51.100.7 61000 typ srflx raddr 192.0.2.10 rport 50000"},
        // The agent writes the transport in upper case.
        {"3 1 UDP 16777215 203.0.113.5 49152 typ relay raddr 198.51.100.7 rport 61000",
         {"3", 1, 16777215, "203.0.113.5", 49152, CandidateType::Relay, make_address_v4("198.51.100.7"),
          61000},
         "3 1 udp 16777215 203.0.113.5 49152 typ relay raddr 198.51.100.7 rport 61000"},
        {"a+b/C9 2 udp 1 198.51.100.3 1 typ prflx raddr 0.0.0.0 rport 0",
         {"a+b/C9", 2, 1, "198.51.100.3", 1, CandidateType::Prflx, make_address_v4("0.0.0.0"), 0},
         "a+b/C9 2 udp 1 198.51.100.3 1 typ prflx raddr 0.0.0.0 rport 0"},
        // Extension attributes are checked and dropped.
        {"842163049 1 udp 1677729535 127.0.0.1 3478 typ host generation 0 network-cost 999",
         {"842163049", 1, 1677729535, "127.0.0.1", 3478, CandidateType::Host, std::nullopt, 0},
         "842163049 1 udp 1677729535 127.0.0.1 3478 typ host"},
        {"4 1 udp 4294967295 127.0.0.1 65535 TYP HOST",
         {"4", 1, 4294967295u, "127.0.0.1", 65535, CandidateType::Host, std::nullopt, 0},
         "4 1 udp 4294967295 127.0.0.1 65535 typ host"},
        {"5 256 udp 7 1f0e4c2a-9d3b-4e58-8a1b-9c7d6e5f4a3b.local 9 typ host",
         {"5", 256, 7, "1f0e4c2a-9d3b-4e58-8a1b-9c7d6e5f4a3b.local", 9, CandidateType::Host, std::nullopt, 0},
         "5 256 udp 7 1f0e4c2a-9d3b-4e58-8a1b-9c7d6e5f4a3b.local 9 typ host"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_candidate(c.line);
        ASSERT_TRUE(parsed) << c.line << ": " << parsed.error().describe();
        EXPECT_EQ(*parsed, c.expected) << c.line;
        EXPECT_EQ(format_candidate(*parsed), c.canonical) << c.line;
        // Parsing the written text must give the same value again. This holds even where the text
        // changed: the row ending in TYP HOST is written as typ host, and both read as
        // CandidateType::Host.
        auto again = parse_candidate(format_candidate(*parsed));
        ASSERT_TRUE(again) << c.line;
        EXPECT_EQ(*again, *parsed) << c.line;
    }
    EXPECT_TRUE(parse_candidate("5 1 udp 7 abc.local 9 typ host")->is_mdns_name());
    EXPECT_FALSE(parse_candidate("5 1 udp 7 198.51.100.1 9 typ host")->is_mdns_name());
}

// Separators are exact: one space between fields, with no tab, doubled space, leading or trailing
// space or line ending. A host row may not carry raddr and rport, while a srflx row needs both, in
// that order and once.
TEST(IceCandidateTest, RefusesMalformedLines) {
    const char* cases[] = {
        "",
        "1 1 udp 2130706431 192.0.2.10 50000 typ",
        "candidate:1 1 udp 2130706431 192.0.2.10 50000 typ host",
        "a=candidate:1 1 udp 2130706431 192.0.2.10 50000 typ host",
        " 1 1 udp 2130706431 192.0.2.10 50000 typ host",
        "1 1 udp 2130706431 192.0.2.10 50000 typ host ",
        "1  1 udp 2130706431 192.0.2.10 50000 typ host",
        "1\t1 udp 2130706431 192.0.2.10 50000 typ host",
        "1 1 udp 2130706431 192.0.2.10 50000 typ host\r\n",
        "1 1 tcp 2130706431 192.0.2.10 50000 typ host tcptype active",
        "1 0 udp 2130706431 192.0.2.10 50000 typ host",
        "1 257 udp 2130706431 192.0.2.10 50000 typ host",
        "1 x udp 2130706431 192.0.2.10 50000 typ host",
        "1 1 udp 4294967296 192.0.2.10 50000 typ host",
        "1 1 udp -1 192.0.2.10 50000 typ host",
        "1 1 udp 2130706431 2001:db8::1 50000 typ host",
        "1 1 udp 2130706431 192.0.2.256 50000 typ host",
        "1 1 udp 2130706431 0.0.0.0 50000 typ host",
        "1 1 udp 2130706431 255.255.255.255 50000 typ host",
        "1 1 udp 2130706431 224.0.0.1 50000 typ host",
        "1 1 udp 2130706431 example.org 50000 typ host",
        "1 1 udp 2130706431 -x.local 50000 typ host",
        "1 1 udp 2130706431 192.0.2.10 0 typ host",
        "1 1 udp 2130706431 192.0.2.10 65536 typ host",
        "1 1 udp 2130706431 192.0.2.10 50000 type host",
        "1 1 udp 2130706431 192.0.2.10 50000 typ local",
        "1 1 udp 2130706431 192.0.2.10 50000 typ host raddr 192.0.2.1 rport 1",
        "1 1 udp 1694498815 198.51.100.7 61000 typ srflx",
        "1 1 udp 1694498815 198.51.100.7 61000 typ srflx raddr 192.0.2.10",
        "1 1 udp 1694498815 198.51.100.7 61000 typ srflx rport 5 raddr 192.0.2.10",
        "1 1 udp 1694498815 198.51.100.7 61000 typ srflx raddr x rport 50000",
        "1 1 udp 1694498815 198.51.100.7 61000 typ srflx raddr 192.0.2.10 rport 70000",
        "1 1 udp 1694498815 198.51.100.7 61000 typ srflx raddr 192.0.2.10 rport 1 raddr 1.1.1.1 rport 2",
        "1 1 udp 2130706431 192.0.2.10 50000 typ host generation",
        "1 1 udp 2130706431 192.0.2.10 50000 typ host gen(eration) 0",
        "123456789012345678901234567890123 1 udp 1 192.0.2.10 1 typ host",
        "f-1 1 udp 1 192.0.2.10 1 typ host",
        "1 1 udp 1 192.0.2.10 1 typ host x \xc3\xa9",
    };
    // A fatal check ends the test at the first accepted line, because error() is read right after
    // it and a success has none to give.
    for (const char* line : cases) {
        auto parsed = parse_candidate(line);
        ASSERT_FALSE(parsed) << "accepted: " << line;
        EXPECT_EQ(parsed.error().kind(), CoreError::Kind::Ice) << line;
    }
    // The pair x and its value has the same form that the good table accepts for generation 0, so
    // the length is what counts here: the line has 634 characters.
    EXPECT_FALSE(parse_candidate("1 1 udp 1 192.0.2.10 1 typ host x " + std::string(600, 'y')));
}

}  // namespace
}  // namespace pelmora
