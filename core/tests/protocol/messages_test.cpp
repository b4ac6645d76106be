/*
 * Checks the signal messages from both sides: what the writer puts out, byte for byte, and what
 * the reader accepts or refuses, with the fault text it gives. Most tests are tables of text or
 * bytes and the expected result, walked by one loop, so a new case is usually a new row. Signals
 * go through signal_to_json and come back through parse_signal, or through parse_json and
 * read_signal; the mode tests do the same for names, JSON arrays and binary buffers. Fault texts
 * are part of what is checked, so rewording one in the library breaks rows here.
 */
#include "protocol/messages.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace pelmora {
namespace {

using Bytes = std::vector<uint8_t>;

// These three ids are also spelled out in the literal text of the byte-for-byte offer test, so a
// change here has to be made there too.
constexpr const char* kSid = "00112233445566778899aabbccddeeff";
constexpr const char* kClient = "clientdeviceidexample23456";
constexpr const char* kHost = "hostdeviceidexample2345672";

IceParams example_ice() {
    return IceParams{
        .ufrag = "exampleUfrag",
        .pwd = "\xe2\x80\xa6",
        .cands = {"1 1 udp 2130706431 192.0.2.10 50000 typ host",
                  "2 1 udp 1694498815 198.51.100.7 61000 typ srflx raddr 192.0.2.10 rport 50000"},
    };
}

// The two calls differ in nothing but fallback, so any difference in the written text comes from
// that member alone.
Signal::Offer example_offer(bool fallback) {
    return Signal::Offer{
        .v = 1,
        .sid = kSid,
        .from = kClient,
        .to = kHost,
        .mode = Mode::Session,
        .ice = example_ice(),
        .relay = false,
        .fallback = fallback,
    };
}

// Gives assertion messages something readable either way: a signal that parsed is written back as
// JSON, a failure gives its error text.
std::string describe(const Result<Signal>& r) { return r.ok() ? signal_to_json(*r) : r.error().describe(); }

// ---- Writing ----

TEST(SignalWriteTest, WritesTheExampleOfferByteForByte) {
    // The password sits in an ordinary literal between raw ones because a raw string would keep
    // \xe2 as four characters instead of one byte. The compiler joins the adjacent pieces into one
    // text without blanks or line breaks.
    const std::string with_fallback =
        R"({"type":"offer","v":1,"sid":"00112233445566778899aabbccddeeff",)"
        R"("from":"clientdeviceidexample23456","to":"hostdeviceidexample2345672","mode":"session",)"
        R"("ice":{"ufrag":"exampleUfrag","pwd":")"
        "\xe2\x80\xa6"
        R"(","cands":[)"
        R"("1 1 udp 2130706431 192.0.2.10 50000 typ host",)"
        R"("2 1 udp 1694498815 198.51.100.7 61000 typ srflx raddr 192.0.2.10 rport 50000"]},)"
        R"("relay":false,"fallback":true})";
    EXPECT_EQ(signal_to_json(example_offer(true)), with_fallback);

    // Without the fallback the member is left out and the text ends after "relay".
    const std::string without = with_fallback.substr(0, with_fallback.size() - 17) + "}";
    // The cut of 17 characters is the length of ,"fallback":true} with its comma and closing
    // brace, and the brace is then put back. This assertion guards that count: if the end of the
    // text above changes, it fails here instead of giving a puzzling mismatch below.
    ASSERT_TRUE(without.ends_with(R"("relay":false})"));
    EXPECT_EQ(signal_to_json(example_offer(false)), without);
}

// One signal and the exact text it must be written as.
struct WriteCase {
    Signal signal;
    std::string json;
};

TEST(SignalWriteTest, WritesEveryCaseWithTypeFirstAndFixedOrder) {
    // An empty candidate list must still be written, as "cands":[], and not be left out.
    const IceParams empty_ice{.ufrag = "u", .pwd = "p", .cands = {}};
    // Several rows sit on a limit: v is 255, the largest u8, in the bye, and ttl is 4294967295,
    // the largest u32, in the grant. The grant's url and token also show that a slash is written
    // without a backslash. The error row keeps its empty sid in the text, unlike a false fallback,
    // which is omitted. The last offer doesn't set fallback, so it also relies on the default
    // being false.
    const WriteCase cases[] = {
        {Signal::Answer{.v = 1, .sid = "s", .from = "h", .to = "c", .ice = empty_ice},
         R"({"type":"answer","v":1,"sid":"s","from":"h","to":"c","ice":{"ufrag":"u","pwd":"p","cands":[]}})"},
        {Signal::Reject{.v = 1, .sid = "s", .from = "h", .to = "c", .reason = RejectReason::ModeUnavailable},
         R"({"type":"reject","v":1,"sid":"s","from":"h","to":"c","reason":"mode-unavailable"})"},
        {Signal::Bye{.v = 255, .sid = "s", .from = "c", .to = "h"},
         R"({"type":"bye","v":255,"sid":"s","from":"c","to":"h"})"},
        {Signal::RelaySocket{.sid = "s", .to = "h"}, R"({"type":"relay-socket","sid":"s","to":"h"})"},
        {Signal::RelayGrant{.sid = "s", .url = "wss://relay.example/r", .token = "t/k", .ttl = 4294967295u},
         R"({"type":"relay-grant","sid":"s","url":"wss://relay.example/r","token":"t/k","ttl":4294967295})"},
        {Signal::Error{.sid = "", .code = "no-such-device"},
         R"({"type":"error","sid":"","code":"no-such-device"})"},
        {Signal::Offer{.v = 0,
                       .sid = "s",
                       .from = "c",
                       .to = "h",
                       .mode = Mode::Share,
                       .ice = empty_ice,
                       .relay = true},
         R"({"type":"offer","v":0,"sid":"s","from":"c","to":"h","mode":"share","ice":{"ufrag":"u","pwd":"p","cands":[]},"relay":true})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(signal_to_json(c.signal), c.json);
        // type() and sid() are compared with the expected text, not with the written one, so an
        // accessor and the writer can't be wrong together unnoticed.
        EXPECT_EQ(c.signal.type(), nlohmann::json::parse(c.json)["type"].get<std::string>());
        EXPECT_EQ(c.signal.sid(), nlohmann::json::parse(c.json)["sid"].get<std::string>());
    }
}

// ---- Round trips ----

TEST(SignalRoundTripTest, ReadsBackWhatItWroteForEveryCase) {
    // Texts that need escaping or are not ASCII, empty texts and the integer limits.
    const std::string odd = "q\"b\\s/n\nt\tc\x01 \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
    // The same awkward text is used as a fragment and as a candidate, next to an empty candidate,
    // so escaping is tested inside arrays as well as in plain members.
    const IceParams ice{.ufrag = odd, .pwd = "", .cands = {"", odd, "1 1 udp 1 198.51.100.1 1 typ host"}};
    // All five reject reasons and both modes appear, because each name has its own way out and
    // back. The offers cover fallback both written and omitted; an omitted one must come back as
    // false for the comparison to hold.
    const std::vector<Signal> signals = {
        example_offer(true),
        example_offer(false),
        Signal::Offer{.v = 255,
                      .sid = odd,
                      .from = "",
                      .to = odd,
                      .mode = Mode::Share,
                      .ice = {},
                      .relay = true,
                      .fallback = true},
        Signal::Answer{.v = 1, .sid = kSid, .from = kHost, .to = kClient, .ice = ice},
        Signal::Answer{.v = 0, .sid = "", .from = "", .to = "", .ice = {}},
        Signal::Reject{
            .v = 1, .sid = kSid, .from = kHost, .to = kClient, .reason = RejectReason::UnknownDevice},
        Signal::Reject{.v = 1, .sid = kSid, .from = kHost, .to = kClient, .reason = RejectReason::Busy},
        Signal::Reject{
            .v = 1, .sid = kSid, .from = kHost, .to = kClient, .reason = RejectReason::ModeUnavailable},
        Signal::Reject{.v = 1, .sid = kSid, .from = kHost, .to = kClient, .reason = RejectReason::Declined},
        Signal::Reject{.v = 2, .sid = odd, .from = odd, .to = odd, .reason = RejectReason::Locked},
        Signal::Bye{.v = 1, .sid = kSid, .from = kClient, .to = kHost},
        Signal::RelaySocket{.sid = kSid, .to = odd},
        Signal::RelayGrant{.sid = kSid, .url = "wss://r.example/v1/relay", .token = odd, .ttl = 0},
        Signal::RelayGrant{.sid = kSid, .url = "", .token = "", .ttl = 4294967295u},
        Signal::Error{.sid = kSid, .code = odd},
        Signal::Error{.sid = "", .code = ""},
    };
    for (const Signal& signal : signals) {
        // The ordered parser keeps members in the order it met them, where the plain
        // nlohmann::json would sort them by name. Dumping its result therefore gives the same text
        // only if order, spacing and escapes all agree.
        const std::string json = signal_to_json(signal);
        // Compact, in the order written, escaped as the common JSON writers do.
        EXPECT_EQ(nlohmann::ordered_json::parse(json).dump(), json);
        // ASSERT rather than EXPECT, since the next line dereferences the result and a failed one
        // holds no signal.
        auto back = parse_signal(json);
        ASSERT_TRUE(back.ok()) << json << ": " << back.error().describe();
        EXPECT_EQ(*back, signal) << json;
        // The same value read through the parsed form.
        auto value = parse_json(json);
        ASSERT_TRUE(value.ok());
        // parse_signal starts from text and read_signal from an already parsed value. Both must
        // give the same signal, so a rule added to one path has to hold on the other.
        EXPECT_EQ(*read_signal(*value), signal);
    }
}

// ---- Reading ----

struct ReadCase {
    // Need not be the text the writer would produce: blanks, member order and unknown members may
    // differ.
    std::string json;
    // Compared as a whole, so a member the reader failed to fill shows up as a difference.
    Signal expected;
};

TEST(SignalReadTest, AcceptsWhatPeersAndTheServiceMaySend) {
    const IceParams ice{.ufrag = "u", .pwd = "p", .cands = {"c"}};
    // fallback is left unset, so this value is what an offer without that member, or with it set
    // to false, must compare equal to.
    const Signal::Offer offer{
        .v = 1, .sid = "s", .from = "c", .to = "h", .mode = Mode::Session, .ice = ice, .relay = true};
    Signal::Offer offer_fallback = offer;
    offer_fallback.fallback = true;
    // Has no braces, no "type" and no "fallback", so that a row can place those before or after
    // it. Each row must supply the braces and the commas at the joins.
    const std::string offer_members =
        R"("v":1,"sid":"s","from":"c","to":"h","mode":"session","ice":{"ufrag":"u","pwd":"p","cands":["c"]},"relay":true)";
    // In the answer row, mode, relay and reason carry values that would be refused where those
    // members belong. It passes because the tag decides which members are known, and what an
    // answer doesn't use is skipped without a check of its type.
    const ReadCase cases[] = {
        // "fallback" absent or false is false.
        {R"({"type":"offer",)" + offer_members + "}", offer},
        {R"({"type":"offer",)" + offer_members + R"(,"fallback":false})", offer},
        {R"({"type":"offer",)" + offer_members + R"(,"fallback":true})", offer_fallback},
        // "type" may stand anywhere; members in any order.
        {"{" + offer_members + R"(,"type":"offer"})", offer},
        {R"({"relay":true,"ice":{"cands":["c"],"pwd":"p","ufrag":"u"},"mode":"session","to":"h","from":"c","sid":"s","v":1,"type":"offer"})",
         offer},
        // Blanks and line breaks around and between the tokens.
        {"\r\n\t {\n  \"type\" : \"offer\" ,\n" + offer_members + "\n}\n\t \r\n", offer},
        // Unknown members are skipped, at the top and inside "ice", whatever their value.
        {R"({"type":"answer","v":1,"sid":"s","from":"h","to":"c","mode":"bogus","relay":"x","reason":5,)"
         R"("ice":{"ufrag":"u","pwd":"p","cands":["c"],"extra":[1,{"a":null}]},"added":{"by":"service"}})",
         Signal::Answer{.v = 1, .sid = "s", .from = "h", .to = "c", .ice = ice}},
        // Only "type" and "code": an error tied to no session.
        {R"({"type":"error","code":"offline"})", Signal::Error{.sid = "", .code = "offline"}},
        {R"({"code":"offline","sid":"s","type":"error"})", Signal::Error{.sid = "s", .code = "offline"}},
        // The version is not checked here; an empty candidate list is fine.
        {R"({"type":"bye","v":2,"sid":"s","from":"c","to":"h"})",
         Signal::Bye{.v = 2, .sid = "s", .from = "c", .to = "h"}},
        {R"({"type":"bye","v":0,"sid":"","from":"","to":""})",
         Signal::Bye{.v = 0, .sid = "", .from = "", .to = ""}},
        {R"({"type":"answer","v":1,"sid":"s","from":"h","to":"c","ice":{"ufrag":"","pwd":"","cands":[]}})",
         Signal::Answer{.v = 1, .sid = "s", .from = "h", .to = "c", .ice = {}}},
        {R"({"type":"relay-grant","sid":"s","url":"u","token":"t","ttl":4294967295})",
         Signal::RelayGrant{.sid = "s", .url = "u", .token = "t", .ttl = 4294967295u}},
        {R"({"type":"relay-socket","sid":"s","to":"h","from":"c"})",
         Signal::RelaySocket{.sid = "s", .to = "h"}},
        // Escapes are decoded before comparing, "type" included.
        {R"({"type":"by\u0065","v":1,"sid":"\u00e9","from":"c","to":"h"})",
         Signal::Bye{.v = 1, .sid = "\xc3\xa9", .from = "c", .to = "h"}},
    };
    for (const auto& c : cases) {
        // The signal is compared with the expected value, not with rewritten text, because the
        // writer would normalise order and spacing and hide how the input looked.
        auto signal = parse_signal(c.json);
        ASSERT_TRUE(signal.ok()) << c.json << ": " << signal.error().describe();
        EXPECT_EQ(*signal, c.expected) << c.json;
    }
    // The error read without "sid" is written back with the empty sid between type and code.
    EXPECT_EQ(signal_to_json(*parse_signal(R"({"type":"error","code":"offline"})")),
              R"({"type":"error","sid":"","code":"offline"})");
}

// An input that must be refused. The text is matched by a fragment because the full fault also
// ends with a position, which would tie each row to its exact column.
struct RefuseCase {
    std::string json;
    std::string part;  // what the fault text must contain
};

TEST(SignalReadTest, RefusesWhatIsNotASignalWithTheFirstFaultMet) {
    // Ends with the closing brace, so text followed by this tail is a finished object, and
    // whatever a row appends after it counts as trailing characters.
    const std::string bye_tail = R"("sid":"s","from":"c","to":"h"})";
    // Unlike the bye tail this has no closing brace, so rows can add a member such as "fallback"
    // before closing the object.
    const std::string offer_members =
        R"("sid":"s","from":"c","to":"h","mode":"session","ice":{"ufrag":"u","pwd":"p","cands":[]},"relay":false)";
    // Two rows cut the shared offer text. Dropping the last 14 characters removes ,"relay":false
    // so that the relay of 0 placed earlier isn't a duplicate. Starting at "ice" drops the valid
    // mode, leaving the misspelt one alone. The number rows separate kind from range: 256 is an
    // integer outside u8 and gives "invalid value", while 1.0 is refused as "invalid type"
    // although it is whole.
    const RefuseCase cases[] = {
        // Null never stands for an absent member.
        {R"({"type":"offer","v":1,)" + offer_members + R"(,"fallback":null})",
         "invalid type: null, expected a boolean"},
        {R"({"type":"error","sid":null,"code":"x"})", "invalid type: null, expected a string"},
        {R"({"type":"bye","v":null,)" + bye_tail, "invalid type: null, expected u8"},
        {R"({"type":"offer","v":1,)" + offer_members + R"(,"fallback":"true"})", "expected a boolean"},
        {R"({"type":"offer","v":1,"relay":0,)" + offer_members.substr(0, offer_members.size() - 14) + "}",
         "invalid type: integer `0`, expected a boolean"},
        // The version's range and type.
        {R"({"type":"bye","v":256,)" + bye_tail, "invalid value: integer `256`, expected u8"},
        {R"({"type":"bye","v":-1,)" + bye_tail, "invalid value: integer `-1`, expected u8"},
        {R"({"type":"bye","v":1.5,)" + bye_tail, "invalid type: floating point `1.5`, expected u8"},
        {R"({"type":"bye","v":1.0,)" + bye_tail, "invalid type: floating point `1.0`, expected u8"},
        {R"({"type":"bye","v":"1",)" + bye_tail, R"(invalid type: string "1", expected u8)"},
        {R"({"type":"relay-grant","sid":"s","url":"u","token":"t","ttl":4294967296})", "expected u32"},
        {R"({"type":"relay-grant","sid":"s","url":"u","token":"t","ttl":-1})", "expected u32"},
        // Names are exact.
        {R"({"type":"offer","v":1,"mode":"Session",)" + offer_members.substr(offer_members.find(R"("ice")")) +
             R"(,"sid":"s","from":"c","to":"h"})",
         "unknown variant `Session`, expected `session` or `share`"},
        {R"({"type":"reject","v":1,"sid":"s","from":"h","to":"c","reason":"Busy"})",
         "unknown variant `Busy`, expected one of `unknown-device`, `busy`, `mode-unavailable`, `declined`, "
         "`locked`"},
        {R"({"type":"reject","v":1,"sid":"s","from":"h","to":"c","reason":{"busy":null}})",
         "invalid type: map, expected variant identifier"},
        // Candidates must all be strings.
        {R"({"type":"answer","v":1,"sid":"s","from":"h","to":"c","ice":{"ufrag":"u","pwd":"p","cands":["a",1]}})",
         "invalid type: integer `1`, expected a string"},
        {R"({"type":"answer","v":1,"sid":"s","from":"h","to":"c","ice":{"ufrag":"u","pwd":"p","cands":"a"}})",
         "expected a sequence"},
        {R"({"type":"answer","v":1,"sid":"s","from":"h","to":"c","ice":{"ufrag":"u","pwd":"p"}})",
         "missing field `cands`"},
        {R"({"type":"answer","v":1,"sid":"s","from":"h","to":"c","ice":["u","p",[]]})",
         "expected struct IceParams"},
        // The tag.
        {R"({"v":1,)" + bye_tail, "missing field `type`"},
        {R"({"type":"Offer","v":1,)" + bye_tail,
         "unknown variant `Offer`, expected one of `offer`, `answer`, `reject`, `bye`, `relay-socket`, "
         "`relay-grant`, `error`"},
        {R"({"type":"hello","v":1,)" + bye_tail, "unknown variant `hello`"},
        {R"({"type":1,"v":1,)" + bye_tail, "invalid type: integer `1`, expected variant identifier"},
        {R"({"type":null,"v":1,)" + bye_tail, "expected variant identifier"},
        {R"({"type":"bye","type":"bye","v":1,)" + bye_tail, "duplicate field `type`"},
        {R"({"TYPE":"bye","v":1,)" + bye_tail, "missing field `type`"},
        // Tag faults come before value faults that stand earlier in the text.
        {R"({"v":"x","sid":null,"type":"nope"})", "unknown variant `nope`"},
        {R"({"v":"x","type":"bye","sid":"s","type":"bye"})", "duplicate field `type`"},
        // Then values and duplicates in document order, then the first missing field.
        {R"({"type":"bye","sid":"s","sid":"t","v":300})", "duplicate field `sid`"},
        {R"({"type":"bye","v":300,"sid":"s","sid":"t"})", "expected u8"},
        {R"({"type":"bye","to":5})", "invalid type: integer `5`, expected a string"},
        {R"({"type":"bye","to":"h"})", "missing field `v`"},
        {R"({"type":"offer","v":1,"from":"c","to":"h","mode":"share","relay":true})", "missing field `sid`"},
        {R"({"type":"offer","v":1,"sid":"s","from":"c","to":"h","mode":"share","relay":true})",
         "missing field `ice`"},
        {R"({"type":"error","sid":"s"})", "missing field `code`"},
        {R"({"type":"relay-grant","sid":"s","url":"u","token":"t"})", "missing field `ttl`"},
        // Exactly one object.
        {R"({"type":"bye","v":1,)" + bye_tail + R"({"type":"bye","v":1,)" + bye_tail, "trailing characters"},
        {R"({"type":"bye","v":1,)" + bye_tail + " x", "trailing characters"},
        {R"({"type":"bye","v":1,)" + bye_tail + "\n,", "trailing characters"},
        {R"(["bye",1,"s","c","h"])", "invalid type: sequence, expected internally tagged enum Signal"},
        {R"("bye")", "expected internally tagged enum Signal"},
        {"", "expected value"},
        {R"({"type":"bye","v":1,"sid":"s","from":"c","to":"h")", "unexpected end of text"},
        {"{\"type\":\"bye\",\"v\":1,\"sid\":\"\xff\",\"from\":\"c\",\"to\":\"h\"}", "invalid UTF-8"},
    };
    for (const auto& c : cases) {
        auto signal = parse_signal(c.json);
        ASSERT_FALSE(signal.ok()) << c.json << " read as " << describe(signal);
        // Bad JSON, a wrong type and a missing member all come out as the same kind, so a caller
        // can tell them apart by the text alone.
        EXPECT_EQ(signal.error().kind(), CoreError::Kind::Protocol);
        const std::string& text = signal.error().text();
        EXPECT_NE(text.find(c.part), std::string::npos) << "text: " << text << "\njson: " << c.json;
        // A position is required for each refusal, including empty input and faults found only
        // when the object ends.
        EXPECT_NE(text.find(" at line "), std::string::npos) << text;
    }
}

TEST(SignalReadTest, NamesWhereTheFaultWasMet) {
    // The text is broken into lines to show that columns restart. The third line is a blank, the
    // five characters of "sid", a colon and then the 7, so the bad value itself stands at column
    // 8.
    auto signal = parse_signal("{\"type\":\"bye\",\n \"v\":1,\n \"sid\":7,\"from\":\"c\",\"to\":\"h\"}");
    ASSERT_FALSE(signal.ok());
    EXPECT_EQ(signal.error().text(), "invalid type: integer `7`, expected a string at line 3 column 8");
    signal = parse_signal("{\"type\":\"bye\",\"v\":1,\"sid\":\"s\",\"to\":\"h\"\n}");
    ASSERT_FALSE(signal.ok());
    EXPECT_EQ(signal.error().text(), "missing field `from` at line 2 column 1");
}

// ---- Names and mode lists ----

TEST(ModeTest, ConvertsNamesBothWays) {
    // Goes from value to name and back. This alone would pass if two names were swapped, so the
    // exact names are checked after the loop.
    for (Mode mode : {Mode::Session, Mode::Share}) {
        EXPECT_EQ(*mode_from_name(mode_name(mode)), mode);
    }
    EXPECT_EQ(mode_name(Mode::Session), "session");
    EXPECT_EQ(mode_name(Mode::Share), "share");
    // Matching is exact: no folding of letter case, no trimming of the trailing blank in "share ",
    // and no default for an empty name.
    for (std::string_view bad : {"", "Session", "SHARE", "share ", "screen"}) {
        EXPECT_FALSE(mode_from_name(bad).ok()) << bad;
    }
    // Listed in the numeric order of the enumerators, because the loop casts the index to a
    // RejectReason. Index 2, for instance, must be mode-unavailable. Reordering the enum or adding
    // a reason in the middle means changing this list.
    const std::string_view reasons[] = {"unknown-device", "busy", "mode-unavailable", "declined", "locked"};
    for (size_t i = 0; i < 5; ++i) {
        const auto reason = static_cast<RejectReason>(i);
        EXPECT_EQ(reject_reason_name(reason), reasons[i]);
        EXPECT_EQ(*reject_reason_from_name(reasons[i]), reason);
    }
    EXPECT_FALSE(reject_reason_from_name("Busy").ok());
    // The hyphen is part of the name, and an underscore in its place is not accepted.
    EXPECT_FALSE(reject_reason_from_name("unknown_device").ok());
}

TEST(ModeTest, WritesAndReadsModeArrays) {
    // The list is written as given: order is kept and a repeated mode is not merged.
    EXPECT_EQ(modes_to_json(std::vector<Mode>{}), "[]");
    EXPECT_EQ(modes_to_json(std::vector<Mode>{Mode::Share, Mode::Session}), R"(["share","session"])");
    EXPECT_EQ(modes_to_json(std::vector<Mode>{Mode::Session, Mode::Session}), R"(["session","session"])");

    struct Case {
        std::string json;
        // One bad item refuses the whole list; the modes read before it are not returned.
        std::optional<std::vector<Mode>> modes;  // none: refused
    };
    const Case cases[] = {
        {"[]", std::vector<Mode>{}},
        {R"(["share","session"])", std::vector<Mode>{Mode::Share, Mode::Session}},
        {R"(["session"])", std::vector<Mode>{Mode::Session}},
        {R"(["session","desktop"])", std::nullopt},
        {R"(["Share"])", std::nullopt},
        {R"(["session",1])", std::nullopt},
        {R"(["session",null])", std::nullopt},
        {R"("session")", std::nullopt},
        {"null", std::nullopt},
        {R"({"session":null})", std::nullopt},
    };
    for (const auto& c : cases) {
        // Every row is valid JSON, even null and the bare string, so this step must succeed. A
        // refusal can then come from modes_from_json and not from the parser.
        auto value = parse_json(c.json);
        ASSERT_TRUE(value.ok()) << c.json;
        auto modes = modes_from_json(*value);
        if (c.modes) {
            ASSERT_TRUE(modes.ok()) << c.json << ": " << modes.error().describe();
            EXPECT_EQ(*modes, *c.modes) << c.json;
        } else {
            EXPECT_FALSE(modes.ok()) << c.json;
        }
    }
}

// ---- Call boundary ----

struct ModeBufferCase {
    // The raw bytes of one mode, a signed 32-bit number with the highest byte first, where 1 is
    // Session and 2 is Share.
    Bytes buffer;
    std::optional<Mode> mode;
    // The complete error text when mode is empty, and unused otherwise.
    std::string fault;
};

TEST(ModeBoundaryTest, ReadsOneModeFillingTheBuffer) {
    // The row 1, 0, 0, 1 is 1 * 16777216 + 1 = 16777217. Its last byte alone would pass for
    // Session, so it proves that all four bytes are read. The rows starting with 0xff and 0x80
    // prove that the number is signed. Eight bytes holding two valid modes are refused too, with 4
    // bytes left over.
    const ModeBufferCase cases[] = {
        {{0, 0, 0, 1}, Mode::Session, ""},
        {{0, 0, 0, 2}, Mode::Share, ""},
        {{0, 0, 0, 0}, std::nullopt, "Invalid Mode enum value: 0"},
        {{0, 0, 0, 3}, std::nullopt, "Invalid Mode enum value: 3"},
        {{0xff, 0xff, 0xff, 0xff}, std::nullopt, "Invalid Mode enum value: -1"},
        {{0x80, 0, 0, 0}, std::nullopt, "Invalid Mode enum value: -2147483648"},
        {{1, 0, 0, 1}, std::nullopt, "Invalid Mode enum value: 16777217"},
        {{}, std::nullopt, "not enough bytes remaining in buffer (0 < 4)"},
        {{0, 0, 1}, std::nullopt, "not enough bytes remaining in buffer (3 < 4)"},
        {{0, 0, 0, 1, 0}, std::nullopt, "junk data left in buffer after lifting (count: 1)"},
        {{0, 0, 0, 2, 0, 0, 0, 2}, std::nullopt, "junk data left in buffer after lifting (count: 4)"},
        // A bad number is reported before the bytes left over.
        {{0, 0, 0, 9, 0}, std::nullopt, "Invalid Mode enum value: 9"},
    };
    for (const auto& c : cases) {
        auto mode = mode_from_buffer(c.buffer);
        if (c.mode) {
            ASSERT_TRUE(mode.ok()) << mode.error().describe();
            EXPECT_EQ(*mode, *c.mode);
        } else {
            ASSERT_FALSE(mode.ok()) << c.fault;
            // Compares the whole error, kind and text, unlike the JSON rows, which look for a
            // fragment. These faults carry no position, so the full text is stable.
            EXPECT_EQ(mode.error(), CoreError::protocol(c.fault));
        }
    }
}

struct ModeListCase {
    // A signed 32-bit count, highest byte first, followed by that many modes of four bytes each.
    Bytes buffer;
    std::optional<std::vector<Mode>> modes;
    std::string fault;
};

TEST(ModeBoundaryTest, ReadsModeListsFillingTheBuffer) {
    // Items are read one at a time and the first fault ends the reading. With count 2, one Session
    // and two more bytes, the second item fails with "2 < 4". With items 0 and 9 the error names
    // 0, and 9 is never reached. A count with the top bit set is negative and is refused before
    // any item is read, even when item bytes follow.
    const ModeListCase cases[] = {
        {{0, 0, 0, 0}, std::vector<Mode>{}, ""},
        {{0, 0, 0, 1, 0, 0, 0, 2}, std::vector<Mode>{Mode::Share}, ""},
        {{0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2},
         std::vector<Mode>{Mode::Share, Mode::Session, Mode::Share},
         ""},
        {{}, std::nullopt, "not enough bytes remaining in buffer (0 < 4)"},
        {{0, 0}, std::nullopt, "not enough bytes remaining in buffer (2 < 4)"},
        {{0xff, 0xff, 0xff, 0xff}, std::nullopt, "out of range integral type conversion attempted"},
        {{0x80, 0, 0, 0, 0, 0, 0, 1}, std::nullopt, "out of range integral type conversion attempted"},
        {{0, 0, 0, 2, 0, 0, 0, 1}, std::nullopt, "not enough bytes remaining in buffer (0 < 4)"},
        {{0, 0, 0, 2, 0, 0, 0, 1, 0, 0}, std::nullopt, "not enough bytes remaining in buffer (2 < 4)"},
        {{0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 3}, std::nullopt, "Invalid Mode enum value: 3"},
        {{0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 9}, std::nullopt, "Invalid Mode enum value: 0"},
        // A huge count with few bytes behind it fails on the bytes, without reserving for it.
        {{0x7f, 0xff, 0xff, 0xff, 0, 0, 0, 1}, std::nullopt, "not enough bytes remaining in buffer (0 < 4)"},
        {{0, 0, 0, 0, 0}, std::nullopt, "junk data left in buffer after lifting (count: 1)"},
        {{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1},
         std::nullopt,
         "junk data left in buffer after lifting (count: 4)"},
    };
    for (const auto& c : cases) {
        // Like mode_from_buffer, this needs the buffer to hold exactly one value. Reading a list
        // from a longer buffer is the job of read_modes.
        auto modes = modes_from_buffer(c.buffer);
        if (c.modes) {
            ASSERT_TRUE(modes.ok()) << modes.error().describe();
            EXPECT_EQ(*modes, *c.modes);
        } else {
            ASSERT_FALSE(modes.ok()) << c.fault;
            EXPECT_EQ(modes.error(), CoreError::protocol(c.fault));
        }
    }
}

TEST(ModeBoundaryTest, ReadsAModeListInsideALargerArgument) {
    // An optional list of modes followed by an optional text, as an account update carries.
    const Bytes buffer = {1, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 1, 0, 0, 0, 2, 'h', 'i'};
    // The reader keeps its place between calls, so the calls below must follow the layout: a tag
    // byte, the list, a second tag byte, then a text with its length in front.
    BufferReader reader(buffer);
    ASSERT_TRUE(*reader.read_option_tag());
    // Must stop right after its last item and leave the rest alone, where modes_from_buffer would
    // report leftover bytes.
    auto modes = read_modes(reader);
    ASSERT_TRUE(modes.ok()) << modes.error().describe();
    EXPECT_EQ(*modes, (std::vector<Mode>{Mode::Share, Mode::Session}));
    // Of the 20 bytes, the tag took 1 and the list 12: a count and two modes of 4 bytes each. The
    // 7 left are the second tag, a 4-byte length and the two letters.
    EXPECT_EQ(reader.remaining(), 7u);
    ASSERT_TRUE(*reader.read_option_tag());
    EXPECT_EQ(*reader.read_string(), "hi");
    // Succeeds here because the text ended exactly at the last byte. This is the check for
    // leftover bytes that the single reads leave to their caller.
    EXPECT_TRUE(reader.finish().ok());

    // The extra byte is no fault for read_mode, which takes its four bytes and leaves one behind.
    const Bytes one = {0, 0, 0, 2, 0xaa};
    BufferReader single(one);
    EXPECT_EQ(*read_mode(single), Mode::Share);
    EXPECT_EQ(single.remaining(), 1u);
}

}  // namespace
}  // namespace pelmora
