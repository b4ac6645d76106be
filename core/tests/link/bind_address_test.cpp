// Which texts a tunnel's listener may bind to, and what a refused one reports.

#include <string>

#include <gtest/gtest.h>

#include "link/bind_address.h"

namespace pelmora {
namespace {

TEST(BindAddress, AcceptsLoopbackAddressesOnly) {
    enum Verdict { Accepted, NotAnAddress, NotLoopback };
    // shown is needed only for NotLoopback, where the error quotes the parsed address and not the
    // input: 2001:DB8::1 is reported in lower case.
    struct Case {
        std::string text;
        Verdict verdict;
        std::string shown = {};  // NotLoopback: the address as the error shows it
    };
    const Case cases[] = {
        {"127.0.0.1", Accepted},
        {"127.1.2.3", Accepted},
        {"127.255.255.255", Accepted},
        {"::1", Accepted},
        {"0:0:0:0:0:0:0:1", Accepted},
        {" 127.0.0.1", NotAnAddress},
        {"127.0.0.1 ", NotAnAddress},
        {"localhost", NotAnAddress},
        {"127.1", NotAnAddress},
        {"127.000.0.1", NotAnAddress},
        {"127.0.0.256", NotAnAddress},
        {"127.0.0.1:80", NotAnAddress},
        {"[::1]", NotAnAddress},
        {"::1%lo", NotAnAddress},
        {"::1%1", NotAnAddress},
        {std::string("127.0.0.1\0", 10), NotAnAddress},
        {"", NotAnAddress},
        {"::ffff:127.0.0.1", NotLoopback, "::ffff:127.0.0.1"},
        {"0.0.0.0", NotLoopback, "0.0.0.0"},
        {"::", NotLoopback, "::"},
        {"192.0.2.1", NotLoopback, "192.0.2.1"},
        {"2001:DB8::1", NotLoopback, "2001:db8::1"},
        {"128.0.0.1", NotLoopback, "128.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        auto parsed = parse_bind_address(c.text);
        switch (c.verdict) {
            case Accepted:
                ASSERT_TRUE(parsed.ok()) << parsed.error().describe();
                EXPECT_TRUE(parsed->is_loopback());
                // What the parser accepts must also pass the separate loopback check.
                EXPECT_TRUE(require_loopback(*parsed).ok());
                break;
            case NotAnAddress:
                // The streamed part is evaluated only when the assertion fails, that is, when
                // there is a parsed address to show.
                ASSERT_FALSE(parsed.ok()) << parsed->to_string();
                // The text exactly as the caller passed it.
                EXPECT_EQ(parsed.error(), CoreError::protocol("bad bind address " + c.text));
                break;
            case NotLoopback:
                ASSERT_FALSE(parsed.ok()) << parsed->to_string();
                EXPECT_EQ(parsed.error(), CoreError::protocol(c.shown + " is not a loopback address"));
                break;
        }
    }
}

TEST(BindAddress, ParsedAddressKeepsItsValue) {
    auto v4 = parse_bind_address("127.1.2.3");
    ASSERT_TRUE(v4.ok());
    EXPECT_EQ(*v4, boost::asio::ip::make_address("127.1.2.3"));
    auto v6 = parse_bind_address("0:0:0:0:0:0:0:1");
    ASSERT_TRUE(v6.ok());
    EXPECT_TRUE(v6->is_v6());
    // The long spelling is the same address, printed in its short form.
    EXPECT_EQ(v6->to_string(), "::1");
}

}  // namespace
}  // namespace pelmora
