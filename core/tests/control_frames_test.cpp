#include "control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmora {
namespace {

std::string describe(const Result<Frame>& r) {
    return r.ok() ? frame_to_json(*r) : r.error().describe();
}

// ---- Body JSON ----

struct WriteCase {
    Frame frame;
    std::string json;
};

TEST(FrameJsonTest, WritesEveryCaseCompactWithTheTagFirst) {
    const WriteCase cases[] = {
        {Frame::ClientHello{.v = 1}, R"({"t":"client-hello","v":1})"},
        {Frame::Hello{.v = 1, .password = false, .modes = {}},
         R"({"t":"hello","v":1,"password":false,"modes":[]})"},
        {Frame::Hello{.v = 255, .password = true, .modes = {Mode::Share, Mode::Session}},
         R"({"t":"hello","v":255,"password":true,"modes":["share","session"]})"},
        {Frame::Pake{.msg = "QUJD"}, R"({"t":"pake","msg":"QUJD"})"},
        {Frame::Confirm{.mac = "bWFj"}, R"({"t":"confirm","mac":"bWFj"})"},
        {Frame::Ready{}, R"({"t":"ready","rdp":null})"},
        {Frame::Ready{RdpCredentials{.user = "u", .pass = "p"}},
         R"({"t":"ready","rdp":{"user":"u","pass":"p"}})"},
        {Frame::Deny{.reason = ""}, R"({"t":"deny","reason":""})"},
        // Short escapes, \u00xx for other control characters, solidus and non-ASCII raw.
        {Frame::Deny{.reason = "a\"b\\c\n\r\t\b\f\x01\x1f/\xc3\xa9\xe2\x82\xac"},
         "{\"t\":\"deny\",\"reason\":\"a\\\"b\\\\c\\n\\r\\t\\b\\f\\u0001\\u001f/\xc3\xa9\xe2\x82\xac\"}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(frame_to_json(c.frame), c.json);
        EXPECT_EQ(describe(parse_frame(c.json)), c.json) << "round trip";
    }
    // The sizes the wire examples give.
    EXPECT_EQ(frame_to_json(Frame::ClientHello{}).size(), 26u);
    EXPECT_EQ(frame_to_json(Frame::Ready{}).size(), 24u);
    EXPECT_EQ(frame_to_json(Frame::Hello{}).size(), 47u);
}

TEST(FrameJsonTest, TextsSurviveAWriteAndARead) {
    const std::vector<std::string> texts = {
        "quote \" backslash \\ line\nfeed", "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x94\x91",
        std::string("nul\0inside", 10), "\x7f del and \x1b escape",
    };
    for (const std::string& text : texts) {
        const Frame frame = Frame::Ready{RdpCredentials{.user = text, .pass = text + "!"}};
        auto back = parse_frame(frame_to_json(frame));
        ASSERT_TRUE(back.ok()) << back.error().describe();
        EXPECT_EQ(*back, frame);
    }
}

struct ReadCase {
    const char* name;
    std::string body;
    Frame expected;
};

TEST(FrameJsonTest, ReadsTheFormsAPeerMaySend) {
    const ReadCase cases[] = {
        {"tag last", R"({"v":1,"t":"client-hello"})", Frame::ClientHello{.v = 1}},
        {"blanks between tokens and after the value",
         " \n\t{ \"v\" :\r\n 1 ,\n \"t\" : \"client-hello\" } \r\n\t ", Frame::ClientHello{.v = 1}},
        {"tag given through escapes", R"({"t":"client\u002dhello","v":1})", Frame::ClientHello{.v = 1}},
        {"smallest and largest version", R"({"t":"hello","v":0,"password":true,"modes":["session"]})",
         Frame::Hello{.v = 0, .password = true, .modes = {Mode::Session}}},
        {"largest version", R"({"t":"client-hello","v":255})", Frame::ClientHello{.v = 255}},
        {"empty modes", R"({"t":"hello","modes":[],"password":false,"v":1})", Frame::Hello{}},
        {"unknown member holding an array", R"({"t":"pake","x":[1,{"a":null},"s"],"msg":"abc"})",
         Frame::Pake{.msg = "abc"}},
        {"unknown member given twice", R"({"t":"deny","y":1,"reason":"busy","y":2})",
         Frame::Deny{.reason = "busy"}},
        {"ready without rdp", R"({"t":"ready"})", Frame::Ready{}},
        {"ready with rdp null", R"({"t":"ready","rdp":null})", Frame::Ready{}},
        {"credentials with other members", R"({"t":"ready","rdp":{"pass":"p","domain":7,"user":"u"}})",
         Frame::Ready{RdpCredentials{.user = "u", .pass = "p"}}},
        {"members of other cases are ignored", R"({"t":"confirm","msg":"m","mac":"c","v":9})",
         Frame::Confirm{.mac = "c"}},
    };
    for (const auto& c : cases) {
        auto read = parse_frame(c.body);
        ASSERT_TRUE(read.ok()) << c.name << ": " << read.error().describe();
        EXPECT_EQ(*read, c.expected) << c.name;
    }
}

struct RefuseCase {
    const char* name;
    std::string body;
    std::string fault;  // the start of the Protocol text; the position follows it
};

TEST(FrameJsonTest, RefusesEveryMalformedBodyAsProtocol) {
    const std::string tags =
        "expected one of `client-hello`, `hello`, `pake`, `confirm`, `ready`, `deny`";
    const RefuseCase cases[] = {
        {"empty body", "", "unexpected end of text, expected value"},
        {"blanks only", " \n ", "unexpected end of text, expected value"},
        {"a string", R"("client-hello")",
         R"(invalid type: string "client-hello", expected internally tagged enum Frame)"},
        {"a number", "1", "invalid type: integer `1`, expected internally tagged enum Frame"},
        {"a boolean", "true", "invalid type: boolean `true`, expected internally tagged enum Frame"},
        {"null", "null", "invalid type: null, expected internally tagged enum Frame"},
        {"an array", R"(["client-hello",1])",
         "invalid type: sequence, expected internally tagged enum Frame"},
        {"tag not a string", R"({"t":1,"v":1})", "invalid type: integer `1`, expected variant identifier"},
        {"tag null", R"({"t":null})", "invalid type: null, expected variant identifier"},
        {"tag in another letter case", R"({"t":"Hello","v":1,"password":false,"modes":[]})",
         "unknown variant `Hello`, " + tags},
        {"tag of a signal", R"({"t":"bye"})", "unknown variant `bye`, " + tags},
        {"no tag", R"({"v":1})", "missing field `t`"},
        {"tag twice", R"({"t":"client-hello","v":1,"t":"client-hello"})", "duplicate field `t`"},
        {"version 256", R"({"t":"client-hello","v":256})", "invalid value: integer `256`, expected u8"},
        {"version -1", R"({"t":"client-hello","v":-1})", "invalid value: integer `-1`, expected u8"},
        {"version 1.0", R"({"t":"client-hello","v":1.0})",
         "invalid type: floating point `1.0`, expected u8"},
        {"version 1e0", R"({"t":"client-hello","v":1e0})",
         "invalid type: floating point `1e0`, expected u8"},
        {"version as a string", R"({"t":"client-hello","v":"1"})", R"(invalid type: string "1", expected u8)"},
        {"version twice", R"({"t":"client-hello","v":1,"v":1})", "duplicate field `v`"},
        {"password as a string", R"({"t":"hello","v":1,"password":"false","modes":[]})",
         R"(invalid type: string "false", expected a boolean)"},
        {"password as a number", R"({"t":"hello","v":1,"password":0,"modes":[]})",
         "invalid type: integer `0`, expected a boolean"},
        {"one unknown mode", R"({"t":"hello","v":1,"password":false,"modes":["session","desktop"]})",
         "unknown variant `desktop`, expected `session` or `share`"},
        {"modes not an array", R"({"t":"hello","v":1,"password":false,"modes":"session"})",
         R"(invalid type: string "session", expected a sequence)"},
        {"hello without modes", R"({"t":"hello","v":1,"password":false})", "missing field `modes`"},
        {"missing fields reported in field order", R"({"t":"hello"})", "missing field `v`"},
        {"hello without password", R"({"t":"hello","modes":[],"v":1})", "missing field `password`"},
        {"pake without msg", R"({"t":"pake"})", "missing field `msg`"},
        {"msg not a string", R"({"t":"pake","msg":["a"]})", "invalid type: sequence, expected a string"},
        {"confirm without mac", R"({"t":"confirm","msg":"x"})", "missing field `mac`"},
        {"mac null", R"({"t":"confirm","mac":null})", "invalid type: null, expected a string"},
        {"deny without reason", R"({"t":"deny"})", "missing field `reason`"},
        {"client-hello without v", R"({"t":"client-hello"})", "missing field `v`"},
        {"credentials without pass", R"({"t":"ready","rdp":{"user":"u"}})", "missing field `pass`"},
        {"credentials without user", R"({"t":"ready","rdp":{"pass":"p"}})", "missing field `user`"},
        {"credentials user twice", R"({"t":"ready","rdp":{"user":"u","pass":"p","user":"v"}})",
         "duplicate field `user`"},
        {"credentials as a string", R"({"t":"ready","rdp":"u:p"})",
         R"(invalid type: string "u:p", expected struct RdpCredentials)"},
        {"credentials as a number", R"({"t":"ready","rdp":0})",
         "invalid type: integer `0`, expected struct RdpCredentials"},
        {"credentials as a boolean", R"({"t":"ready","rdp":false})",
         "invalid type: boolean `false`, expected struct RdpCredentials"},
        {"rdp twice", R"({"t":"ready","rdp":null,"rdp":null})", "duplicate field `rdp`"},
        {"two frames in one body", R"({"t":"ready"}{"t":"ready"})", "trailing characters"},
        {"trailing garbage", R"({"t":"client-hello","v":1} x)", "trailing characters"},
        {"unknown member that is not JSON", R"({"t":"pake","msg":"m","x":[1,]})", "expected value"},
        {"cut short", R"({"t":"pake","msg":"m")", "unexpected end of text, expected `,` or `}`"},
        {"invalid UTF-8 in a text", "{\"t\":\"deny\",\"reason\":\"\xff\"}", "invalid UTF-8 in string"},
    };
    for (const auto& c : cases) {
        auto read = parse_frame(c.body);
        ASSERT_FALSE(read.ok()) << c.name << " was read as " << describe(read);
        EXPECT_EQ(read.error().kind(), CoreError::Kind::Protocol) << c.name;
        EXPECT_TRUE(read.error().text().starts_with(c.fault + " at line "))
            << c.name << ": " << read.error().text();
    }
}

}  // namespace
}  // namespace pelmora
