/*
 * Runs parse_service_frame over a table of literal texts and compares each outcome with the
 * entry's expectation. An entry without a frame demands an error; one with a frame demands a
 * successful parse and an equal value. The entries do not depend on each other, so a new one can
 * go anywhere in the table.
 */
#include "service/service_frames.h"

#include <gtest/gtest.h>

#include "protocol/messages.h"

namespace pelmora {
namespace {

struct Case {
    const char* text;
    std::optional<ServiceFrame> frame;  // none: unreadable
};

TEST(ServiceFrames, ReadsEachFrameStrictly) {
    using Frame = ServiceFrame;
    // Unknown fields are passed over, even a "devices" of the wrong type in a welcome, which has
    // no use for it. Known fields are strict: a repeated "id" or "type" key fails. A ttl must be
    // an integer that fits 32 bits, so 4294967295 is read while 4294967296, -1 and 1.0 are
    // refused. Whitespace may surround the object; other text after it may not.
    const std::vector<Case> cases = {
        {R"({"type":"welcome"})", Frame(Frame::Welcome{})},
        {R"({"type":"welcome","server":"x","devices":"not a list"})", Frame(Frame::Welcome{})},
        {R"({"type":"presence","devices":[]})", Frame(Frame::Presence{})},
        {R"({"devices":[{"id":"a","online":true,"x":{}},{"online":false,"id":"b"}],"type":"presence"})",
         Frame(Frame::Presence{{{"a", true}, {"b", false}}})},
        {R"({"type":"presence","devices":[{"id":"a","online":"true"}]})", std::nullopt},
        {R"({"type":"presence","devices":[{"id":"a","online":1}]})", std::nullopt},
        {R"({"type":"presence","devices":[{"id":"a"}]})", std::nullopt},
        {R"({"type":"presence","devices":[{"id":"a","online":true,"id":"a"}]})", std::nullopt},
        {R"({"type":"presence"})", std::nullopt},
        {R"({"type":"ice-servers","stun":[],"turn":[],"ttl":0})", Frame(IceServers{})},
        {R"({"type":"ice-servers","stun":["stun:127.0.0.1:3478"],"turn":[{"url":"turn:127.0.0.1:3478","username":"u","credential":"c","extra":1}],"ttl":4294967295,"region":"eu"})",
         Frame(IceServers{{"stun:127.0.0.1:3478"}, {{"turn:127.0.0.1:3478", "u", "c"}}, 4294967295u})},
        {R"({"type":"ice-servers","stun":[],"turn":[],"ttl":4294967296})", std::nullopt},
        {R"({"type":"ice-servers","stun":[],"turn":[],"ttl":-1})", std::nullopt},
        {R"({"type":"ice-servers","stun":[],"turn":[],"ttl":1.0})", std::nullopt},
        {R"({"type":"ice-servers","stun":[],"turn":[]})", std::nullopt},
        {R"({"type":"ice-servers","stun":[],"turn":[{"url":"turn:h","username":"u"}],"ttl":1})",
         std::nullopt},
        {R"({"type":"ice-servers","stun":[1],"turn":[],"ttl":1})", std::nullopt},
        {R"({"type":"error","code":"unknown-device"})", Frame(Frame::Error{"unknown-device"})},
        {R"({"type":"error"})", std::nullopt},
        {R"({"type":"error","code":null})", std::nullopt},
        {R"({"type":"Welcome"})", std::nullopt},
        {R"({"type":"welcome","type":"welcome"})", std::nullopt},
        {R"({"type":1})", std::nullopt},
        {R"({"kind":"welcome"})", std::nullopt},
        {R"({"type":"offer"})", std::nullopt},
        {R"({"type":"relay-grant","sid":"s","url":"u","token":"t","ttl":1})", std::nullopt},
        {R"(["welcome"])", std::nullopt},
        {R"({"type":"welcome"} x)", std::nullopt},
        {R"({"type":"welcome"}{})", std::nullopt},
        {" \r\n{\"type\":\"welcome\"}\t \n", Frame(Frame::Welcome{})},
        {"", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        // Names the failing text in the report, since the entries share the assertions below.
        SCOPED_TRACE(c.text);
        auto frame = parse_service_frame(c.text);
        if (!c.frame) {
            EXPECT_FALSE(frame.ok());
            // Goes on before the comparison, which would dereference the empty optional.
            continue;
        }
        // Ends the test on a parse error, because the next line reads the parsed value.
        ASSERT_TRUE(frame.ok()) << frame.error().text();
        EXPECT_EQ(*frame, *c.frame);
    }
}

}  // namespace
}  // namespace pelmora
