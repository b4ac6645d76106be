// The value forms of the call boundary, against bytes written out by hand.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ffi/records.h"
#include "ffi/wire.h"

namespace pelmora::ffi {
namespace {

using Bytes = std::vector<uint8_t>;

// Lowers one value and copies the resulting bytes out, so that they can be compared after the
// owning buffer is gone. Being a template over lower_top, it picks the encoding by the argument's
// static type, which is why the tables below spell types such as uint16_t or std::optional
// explicitly.
template <typename T>
Bytes lowered(const T& value) {
    OwnedBuffer buffer = lower_top(value);
    auto bytes = buffer.bytes();
    EXPECT_TRUE(bytes.ok());
    return Bytes(bytes->begin(), bytes->end());
}

// Writes through Wire<CoreError> into a WireWriter instead of lower_top, so the error's encoding
// is checked on its own. finish() turns what was written into the owned buffer that the bytes are
// copied from.
Bytes error_bytes(const CoreError& error) {
    WireWriter out;
    Wire<CoreError>::write(out, error);
    OwnedBuffer buffer = out.finish();
    return Bytes(buffer.bytes()->begin(), buffer.bytes()->end());
}

// One row of a table: actual is already lowered when the table is built, and what names the row in
// a failure.
struct Golden {
    const char* what;
    Bytes actual;
    Bytes expected;
};

// EXPECT_EQ rather than an assertion, so one run reports each row that differs and not just the
// first.
void expect_golden(const std::vector<Golden>& cases) {
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
}

// An error is a four-byte big-endian case number, counted from 1, followed by a text only in the
// cases that carry one. The numbers are part of the call boundary: reordering the cases would
// change the meaning of bytes for the other side.
TEST(FfiWireTest, CoreErrorCasesAndTexts) {
    struct Case {
        CoreError error;
        Bytes bytes;
    };
    // The text's count is in bytes, not characters: the single character c3 a9 gives the count 2.
    // An empty text still writes its four zero count bytes, so signaling("") takes eight bytes
    // where closed() takes four.
    const Case cases[] = {
        {CoreError::ice_timeout(), {0, 0, 0, 1}},
        {CoreError::ice("a"), {0, 0, 0, 2, 0, 0, 0, 1, 'a'}},
        {CoreError::peer_auth(), {0, 0, 0, 3}},
        {CoreError::bad_password(), {0, 0, 0, 4}},
        {CoreError::locked(), {0, 0, 0, 5}},
        {CoreError::rejected("no"), {0, 0, 0, 6, 0, 0, 0, 2, 'n', 'o'}},
        {CoreError::signaling(""), {0, 0, 0, 7, 0, 0, 0, 0}},
        {CoreError::io("x"), {0, 0, 0, 8, 0, 0, 0, 1, 0x78}},
        {CoreError::protocol("\xc3\xa9"), {0, 0, 0, 9, 0, 0, 0, 2, 0xc3, 0xa9}},
        {CoreError::closed(), {0, 0, 0, 10}},
        {CoreError::host_busy(), {0, 0, 0, 11}},
    };
    // Each row is checked in both directions, first written against the bytes, then read back from
    // them.
    for (const auto& c : cases) {
        EXPECT_EQ(error_bytes(c.error), c.bytes) << c.error.describe();
        BufferReader in(c.bytes);
        // read_core_error fills an existing object, so one has to be made first. Its starting
        // value is overwritten by a successful read, which the comparison shows for the rows other
        // than closed().
        CoreError read = CoreError::closed();
        ASSERT_TRUE(read_core_error(in, read).ok()) << c.error.describe();
        EXPECT_EQ(read, c.error);
        // Nothing may be left over: a reader that stopped early would shift whatever follows the
        // error in a larger buffer.
        EXPECT_EQ(in.remaining(), 0u);
    }
}

// A reader fault comes back as a protocol error with an exact text, so these strings are compared
// in full.
TEST(FfiWireTest, CoreErrorReaderRefusesUnknownCasesAndMissingTexts) {
    struct Case {
        Bytes bytes;
        std::string fault;
    };
    // 0 and 12 lie just outside the valid range 1 to 11. The case number is read as signed, so
    // four ff bytes are reported as -1. In the shortage faults the first number is what remains
    // and the second what is needed: case 8 without a text has 0 of the 4 count bytes, and case 9
    // counts 2 bytes but holds 1.
    const Case cases[] = {
        {{0, 0, 0, 0}, "Invalid CoreError enum value: 0"},
        {{0, 0, 0, 12}, "Invalid CoreError enum value: 12"},
        {{0xff, 0xff, 0xff, 0xff}, "Invalid CoreError enum value: -1"},
        {{0, 0, 0, 8}, "not enough bytes remaining in buffer (0 < 4)"},
        {{0, 0, 0, 9, 0, 0, 0, 2, 'x'}, "not enough bytes remaining in buffer (1 < 2)"},
        {{0, 0}, "not enough bytes remaining in buffer (2 < 4)"},
    };
    for (const auto& c : cases) {
        BufferReader in(c.bytes);
        CoreError read = CoreError::closed();
        auto outcome = read_core_error(in, read);
        ASSERT_FALSE(outcome.ok()) << c.fault;
        EXPECT_EQ(outcome.error(), CoreError::protocol(c.fault));
    }
}

TEST(FfiWireTest, OptionalsListsAndEnumerations) {
    using Text = std::optional<std::string>;
    // An optional is a tag byte, 0 or 1, with the value after it only for 1; a list is a four-byte
    // count and then its elements. So absent is {0} while present but empty is {1, 0, 0, 0, 0},
    // and the two must not be confused. Enumerations take four bytes and start at 1, and integers
    // are big-endian two's complement: -2 as 64 bits is seven ff bytes and fe.
    expect_golden({
        {"absent optional text", lowered(Text()), {0}},
        {"present optional text", lowered(Text("ab")), {1, 0, 0, 0, 2, 'a', 'b'}},
        {"present empty text", lowered(Text("")), {1, 0, 0, 0, 0}},
        {"empty list", lowered(std::vector<std::string>{}), {0, 0, 0, 0}},
        {"list of texts",
         lowered(std::vector<std::string>{"a", "bc"}),
         {0, 0, 0, 2, 0, 0, 0, 1, 'a', 0, 0, 0, 2, 'b', 'c'}},
        {"list of modes",
         lowered(std::vector<Mode>{Mode::Share, Mode::Session}),
         {0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1}},
        {"absent list of modes", lowered(std::optional<std::vector<Mode>>()), {0}},
        {"present empty list of modes",
         lowered(std::optional<std::vector<Mode>>(std::vector<Mode>{})),
         {1, 0, 0, 0, 0}},
        {"mode session", lowered(Mode::Session), {0, 0, 0, 1}},
        {"mode share", lowered(Mode::Share), {0, 0, 0, 2}},
        {"path lan", lowered(PathKind::Lan), {0, 0, 0, 1}},
        {"path direct", lowered(PathKind::Direct), {0, 0, 0, 2}},
        {"path relay", lowered(PathKind::Relay), {0, 0, 0, 3}},
        {"true", lowered(true), {1}},
        {"false", lowered(false), {0}},
        {"optional i64",
         lowered(std::optional<int64_t>(-2)),
         {1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}},
        {"u16", lowered(uint16_t{0x1234}), {0x12, 0x34}},
        {"u32", lowered(uint32_t{0xdeadbeef}), {0xde, 0xad, 0xbe, 0xef}},
        {"i8", lowered(int8_t{-1}), {0xff}},
    });
}

TEST(FfiWireTest, TopLevelTextIsItsBareBytesAndBytesAreCounted) {
    // A text on its own needs no count, as the buffer's length already gives it: three bytes for h
    // and c3 a9. Byte strings keep their count even at the top level, and SecretBytes has the same
    // form as a plain byte vector.
    expect_golden({
        {"text", lowered(std::string("h\xc3\xa9")), {'h', 0xc3, 0xa9}},
        {"empty text", lowered(std::string()), {}},
        {"bytes", lowered(std::vector<uint8_t>{1, 2, 3}), {0, 0, 0, 3, 1, 2, 3}},
        {"secret bytes", lowered(SecretBytes(Bytes{9, 8})), {0, 0, 0, 2, 9, 8}},
        {"empty bytes", lowered(std::vector<uint8_t>{}), {0, 0, 0, 0}},
    });
    // An empty result is an empty buffer with a placeholder pointer, never null.
    OwnedBuffer empty = lower_top(std::string());
    // The raw fields are looked at here because lowered() returns a vector, in which a null and a
    // non-null empty buffer look alike.
    const CoreBuffer raw = empty.release();
    EXPECT_EQ(raw.capacity, 0u);
    EXPECT_EQ(raw.length, 0u);
    EXPECT_NE(raw.data, nullptr);

    // A top-level text is taken as it comes; inside a buffer a text must be UTF-8.
    const Bytes invalid = {'a', 0xff};
    EXPECT_EQ(*lift_top<std::string>(invalid), std::string("a\xff"));
    // Tag 1, count 2, then the two bytes: the lengths are right, so the refusal can only come from
    // ff, a byte that never occurs in UTF-8.
    EXPECT_EQ(lift_top<std::optional<std::string>>(Bytes{1, 0, 0, 0, 2, 'a', 0xff}).error(),
              CoreError::protocol("invalid UTF-8 in text"));
}

// A record is its fields one after another, with no names, padding or total length. Both sides
// must therefore agree on the field order; a field added, dropped or moved changes the meaning of
// all bytes after it.
TEST(FfiWireTest, RecordsInFieldOrder) {
    // The first counter has eight different bytes, so a wrong byte order shows. The second is two
    // below 2 to the power 64 and would fail if it passed through a narrower type. 1234 is 0x04d2.
    const TunnelStats stats{0x0102030405060708u, 0xfffffffffffffffeu, 1234};
    // The two devices complement each other: this one has a last-seen time and a mode but no
    // edition, the next has an edition but neither of the others. Each optional field is thus seen
    // both present and absent.
    const DeviceInfo host{"d1", "pk", "Nm", "linux", std::nullopt, {Mode::Session}, true, 1700000000000};
    const DeviceInfo phone{"d2", "k", "", "ios", "Pro", {}, false, std::nullopt};
    // The two flags differ, so swapping hostOnly and relayOnly would be noticed.
    const IceConfig ice{{"stun:1.2.3.4:3478"}, {TurnServer{"turn:x", "u", "c"}}, true, false};
    expect_golden({
        {"tunnel stats", lowered(stats), {1,    2,    3,    4,    5,    6,    7, 8, 0xff, 0xff,
                                          0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0, 0, 0x04, 0xd2}},
        {"device with last-seen time",
         lowered(host),
         {0, 0, 0, 2,    'd',  '1',                                               // id
          0, 0, 0, 2,    'p',  'k',                                               // publicKey
          0, 0, 0, 2,    'N',  'm',                                               // name
          0, 0, 0, 5,    'l',  'i',  'n',  'u',  'x',                             // platform
          0,                                                                      // edition absent
          0, 0, 0, 1,    0,    0,    0,    1,                                     // modes [session]
          1,                                                                      // online
          1, 0, 0, 0x01, 0x8b, 0xcf, 0xe5, 0x68, 0x00}},                          // lastSeenAt 1700000000000
        {"device with edition", lowered(phone), {0, 0, 0, 2, 'd', '2',            // id
                                                 0, 0, 0, 1, 'k',                 // publicKey
                                                 0, 0, 0, 0,                      // name
                                                 0, 0, 0, 3, 'i', 'o', 's',       // platform
                                                 1, 0, 0, 0, 3,   'P', 'r', 'o',  // edition
                                                 0, 0, 0, 0,                      // modes []
                                                 0,                               // offline
                                                 0}},                             // lastSeenAt absent
        {"signed in",
         lowered(SignedIn{"t", "acc", "dev"}),
         {0, 0, 0, 1, 't', 0, 0, 0, 3, 'a', 'c', 'c', 0, 0, 0, 3, 'd', 'e', 'v'}},
        {"turn server", lowered(TurnServer{"turn:x", "u", "c"}), {0, 0, 0, 6, 't', 'u', 'r', 'n', ':', 'x',
                                                                  0, 0, 0, 1, 'u', 0,   0,   0,   1,   'c'}},
        {"ice config", lowered(ice), {0,   0,   0,   1,  // stun: 1
                                      0,   0,   0,   17,  's', 't', 'u', 'n', ':', '1', '.',
                                      '2', '.', '3', '.', '4', ':', '3', '4', '7', '8',  //
                                      0,   0,   0,   1,                                  // turn: 1
                                      0,   0,   0,   6,   't', 'u', 'r', 'n', ':', 'x', 0,
                                      0,   0,   1,   'u', 0,   0,   0,   1,   'c',  //
                                      1,                                            // hostOnly
                                      0}},                                          // relayOnly
    });
    // Two eight-byte counters and one four-byte number: 8 + 8 + 4 = 20, which the 19-byte and
    // 21-byte faults further down rely on.
    EXPECT_EQ(lowered(stats).size(), 20u);
}

TEST(FfiWireTest, RecordReadersTakeTheGoldenBytes) {
    // The end of these bytes is the part that differs from the phone above: one mode with value 2
    // (Share), the online byte 7, and tag 0 for the absent time.
    const Bytes device = {0,   0,   0, 2, 'd', '2', 0, 0,   0,   1,   'k', 0, 0, 0, 0, 0, 0, 0, 3, 'i',
                          'o', 's', 1, 0, 0,   0,   3, 'P', 'r', 'o', 0,   0, 0, 1, 0, 0, 0, 2, 7, 0};
    auto info = lift_top<DeviceInfo>(device);
    ASSERT_TRUE(info.ok()) << info.error().describe();
    // Any non-zero Boolean byte reads as true.
    EXPECT_EQ(*info, (DeviceInfo{"d2", "k", "", "ios", "Pro", {Mode::Share}, true, std::nullopt}));

    auto signed_in =
        lift_top<SignedIn>(Bytes{0, 0, 0, 1, 't', 0, 0, 0, 3, 'a', 'c', 'c', 0, 0, 0, 3, 'd', 'e', 'v'});
    ASSERT_TRUE(signed_in.ok());
    EXPECT_EQ(*signed_in, (SignedIn{"t", "acc", "dev"}));

    // 22 bytes: no STUN entry, one TURN server made of three empty texts (4 + 4 + 12), then the
    // two flags 0 and 1. Empty texts still count as a server, so the list has one element.
    auto ice = lift_top<IceConfig>(Bytes{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    ASSERT_TRUE(ice.ok());
    EXPECT_EQ(*ice, (IceConfig{{}, {TurnServer{"", "", ""}}, false, true}));

    // The counters end in 9 and in 1, 0, so they read as 9 and 256; the last four bytes give 40.
    auto stats = lift_top<TunnelStats>(Bytes{0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 40});
    ASSERT_TRUE(stats.ok());
    EXPECT_EQ(*stats, (TunnelStats{9, 256, 40}));
}

// lift_top must use up the whole buffer: too few bytes are a fault, and so are bytes left over
// after a complete value.
TEST(FfiWireTest, WholeBufferReadsRefuseFaults) {
    struct Case {
        const char* what;
        Result<void> outcome;
        std::string fault;
    };
    // The table holds results of many value types, so each is reduced to Result<void>: the value
    // is dropped and the error kept. A lift that wrongly succeeds becomes success() and fails the
    // check in the loop.
    auto fault_of = [](auto result) -> Result<void> {
        if (result.ok()) return success();
        return result.error();
    };
    // After the two counters (16 bytes) 3 bytes remain for a number that needs 4; with 21 bytes, 1
    // remains after it.
    const Bytes stats19(19, 0);
    const Bytes stats21(21, 0);
    // Unlike a Boolean, an optional's tag is strict, so 2 is refused. A count of four ff bytes is
    // -1 and fails its conversion before any element is read. The count 0x7fffffff is valid in
    // itself: the reader takes the one element that is there and fails at the next, hence 0 < 1.
    const Case cases[] = {
        {"19-byte stats", fault_of(lift_top<TunnelStats>(stats19)),
         "not enough bytes remaining in buffer (3 < 4)"},
        {"21-byte stats", fault_of(lift_top<TunnelStats>(stats21)),
         "junk data left in buffer after lifting (count: 1)"},
        {"mode 3", fault_of(lift_top<Mode>(Bytes{0, 0, 0, 3})), "Invalid Mode enum value: 3"},
        {"mode 0", fault_of(lift_top<Mode>(Bytes{0, 0, 0, 0})), "Invalid Mode enum value: 0"},
        {"mode list holding 3", fault_of(lift_top<std::vector<Mode>>(Bytes{0, 0, 0, 1, 0, 0, 0, 3})),
         "Invalid Mode enum value: 3"},
        {"path 4", fault_of(lift_top<PathKind>(Bytes{0, 0, 0, 4})), "Invalid PathKind enum value: 4"},
        {"option tag 2", fault_of(lift_top<std::optional<std::string>>(Bytes{2})),
         "unexpected tag byte for optional value: 2"},
        {"optional list tag 2", fault_of(lift_top<std::optional<std::vector<Mode>>>(Bytes{2, 0, 0, 0, 0})),
         "unexpected tag byte for optional value: 2"},
        {"present option without value", fault_of(lift_top<std::optional<std::string>>(Bytes{1})),
         "not enough bytes remaining in buffer (0 < 4)"},
        {"bytes left after an absent option", fault_of(lift_top<std::optional<std::string>>(Bytes{0, 0})),
         "junk data left in buffer after lifting (count: 1)"},
        {"bytes counting 32 holding 31", fault_of(lift_top<SecretBytes>([] {
             // resize sets the total length: 4 count bytes and 31 bytes of content make 35, one
             // short of the 32 announced.
             Bytes b{0, 0, 0, 32};
             b.resize(35, 7);
             return b;
         }())),
         "not enough bytes remaining in buffer (31 < 32)"},
        {"negative count", fault_of(lift_top<std::vector<std::string>>(Bytes{0xff, 0xff, 0xff, 0xff})),
         "out of range integral type conversion attempted"},
        {"list longer than its bytes",
         fault_of(lift_top<std::vector<bool>>(Bytes{0x7f, 0xff, 0xff, 0xff, 1})),
         "not enough bytes remaining in buffer (0 < 1)"},
        {"empty buffer for a mode", fault_of(lift_top<Mode>(Bytes{})),
         "not enough bytes remaining in buffer (0 < 4)"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.outcome.ok()) << c.what;
        EXPECT_EQ(c.outcome.error(), CoreError::protocol(c.fault)) << c.what;
    }
}

TEST(FfiWireTest, WriterRefusesCountsBeyondSigned32Bits) {
    WireWriter out;
    // 2147483647 is the largest count the signed 32-bit field can hold, and it is accepted. No
    // elements have to follow for this check.
    out.put_count(static_cast<size_t>(std::numeric_limits<int32_t>::max()));
    EXPECT_THROW(out.put_count(static_cast<size_t>(std::numeric_limits<int32_t>::max()) + 1),
                 std::length_error);
    // Still the four bytes of the first count: a refused count throws without having written
    // anything.
    EXPECT_EQ(out.size(), 4u);
}

TEST(FfiWireTest, WriterGrowsPastItsFirstAllocation) {
    WireWriter out;
    std::vector<std::string> texts;
    // The list's count; each one-letter text then adds four count bytes and its letter, 4 + 100 *
    // 5 = 504 bytes in all.
    Bytes expected = {0, 0, 0, 100};
    for (int i = 0; i < 100; ++i) {
        texts.push_back(std::string(1, static_cast<char>('a' + i % 26)));
        // The letters repeat after z (text 26 is a again), and the expected bytes are built by
        // hand beside the texts, without using the writer.
        expected.insert(expected.end(), {0, 0, 0, 1, static_cast<uint8_t>('a' + i % 26)});
    }
    EXPECT_EQ(lowered(texts), expected);
}

}  // namespace
}  // namespace pelmora::ffi
