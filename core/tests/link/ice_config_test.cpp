/*
 * Checks how TURN server records are read from JSON and what an IceConfig holds before it is
 * changed. A local helper chains the JSON parser and the record reader, and a table drives it with
 * good and faulty input. The second test pins the defaults, the path names with their numbers, and
 * the ice_err shorthand.
 */
#include "link/ice/peer.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace pelmora {
namespace {

// Runs both stages and passes on the first error, moved out of the failed result. The list is
// returned only after read_json succeeds, so a half-filled list does not reach the caller.
Result<std::vector<TurnServer>> read_servers(std::string_view text) {
    auto value = parse_json(text);
    if (!value) return std::move(value).error();
    std::vector<TurnServer> servers;
    auto read = read_json(*value, servers);
    if (!read) return std::move(read).error();
    return servers;
}

TEST(IceConfigTest, ReadsTurnServersStrictly) {
    struct Case {
        const char* json;
        bool ok;
        const char* fault;  // a part of the fault text
    };
    const Case cases[] = {
        {R"([{"url":"turn:t.example:3478","username":"u","credential":"c"}])", true, ""},
        {R"([{"credential":"c","extra":[1,{"x":null}],"username":"u","url":"turn:t.example:3478"}])", true,
         ""},
        {R"([])", true, ""},
        {R"([{"url":"turn:t.example:3478","username":"u"}])", false, "missing field `credential`"},
        {R"([{"username":"u","credential":"c"}])", false, "missing field `url`"},
        {R"([{"url":"turn:a","url":"turn:b","username":"u","credential":"c"}])", false,
         "duplicate field `url`"},
        {R"([{"url":null,"username":"u","credential":"c"}])", false, "invalid type"},
        {R"([{"url":"turn:a","username":7,"credential":"c"}])", false, "invalid type"},
        {R"(["turn:a"])", false, "TurnServer"},
        {R"({"url":"turn:a","username":"u","credential":"c"})", false, "sequence"},
    };
    for (const auto& c : cases) {
        auto servers = read_servers(c.json);
        EXPECT_EQ(servers.ok(), c.ok) << c.json;
        // The fault text is compared only when failure was both expected and seen. A mismatch is
        // already recorded above, and error() is not asked of a success.
        if (!c.ok && !servers.ok()) {
            EXPECT_EQ(servers.error().kind(), CoreError::Kind::Protocol) << c.json;
            EXPECT_NE(servers.error().text().find(c.fault), std::string::npos)
                << c.json << ": " << servers.error().text();
        }
    }
    // The keys come in the reverse of the struct's order with an unknown one between them, so this
    // shows that values are placed by name.
    auto servers =
        read_servers(R"([{"credential":"c","extra":1,"username":"u","url":"turn:t.example:3478"}])");
    ASSERT_TRUE(servers);
    ASSERT_EQ(servers->size(), 1u);
    EXPECT_EQ((*servers)[0], (TurnServer{"turn:t.example:3478", "u", "c"}));
}

TEST(IceConfigTest, DefaultsAndPathNames) {
    IceConfig config = IceConfig::defaults();
    ASSERT_EQ(config.stun.size(), 1u);
    auto url = config.stun.front();
    EXPECT_EQ(url.rfind("stun:", 0), 0u);
    EXPECT_NE(url.find(":3478"), std::string::npos);
    EXPECT_TRUE(config.turn.empty());
    EXPECT_FALSE(config.host_only);
    EXPECT_FALSE(config.relay_only);
    EXPECT_TRUE(config.local_addresses.empty());
    EXPECT_FALSE(config.drop_all_datagrams);

    EXPECT_STREQ(path_kind_name(PathKind::Lan), "lan");
    EXPECT_STREQ(path_kind_name(PathKind::Direct), "direct");
    EXPECT_STREQ(path_kind_name(PathKind::Relay), "relay");
    // Fixes the numbers as well as the names, so reordering the enumerators makes this test fail.
    EXPECT_EQ(static_cast<int>(PathKind::Lan), 0);
    EXPECT_EQ(static_cast<int>(PathKind::Direct), 1);
    EXPECT_EQ(static_cast<int>(PathKind::Relay), 2);
    EXPECT_EQ(ice_err("boom"), CoreError::ice("boom"));
}

}  // namespace
}  // namespace pelmora
