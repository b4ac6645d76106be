// The values of the call boundary in their golden byte forms, the errors read from status
// buffers made by the core, and the values' equality.

#include <gtest/gtest.h>

#include <QSet>

#include <functional>
#include <string>

#include "PelmoraCore/boundary_call.h"
#include "PelmoraCore/wire.h"
#include "support/boundary_bytes.h"

namespace PelmoraCore {
namespace {

using detail::liftValue;
using detail::lowerValue;
using testing::Bytes;
using testing::count32;
using testing::counted;
using testing::join;
using testing::toBytes;

// Reads one value that has to fill `bytes` exactly; bytes left over count as a failure, just as
// missing ones do.
template <typename T>
T lift(const Bytes& bytes) {
    return liftValue<T>(std::span(bytes.data(), bytes.size()));
}

// The BindingInternalError `run` raises; fails the test when it raises none.
std::string bindingFailure(const std::function<void()>& run) {
    // The expected type is caught first, so that other standard exceptions reach the second
    // handler and are reported with their text instead of ending the test.
    try {
        run();
    } catch (const BindingInternalError& failure) {
        return failure.what();
    } catch (const std::exception& other) {
        ADD_FAILURE() << "another exception: " << other.what();
        // The failure is already recorded, so an empty text just lets the caller's comparison go
        // on to its next case.
        return {};
    }
    ADD_FAILURE() << "no BindingInternalError";
    return {};
}

// The case number of CoreError::Io in its four-byte form, without the text that has to follow it.
const Bytes kIo = {0, 0, 0, 8};

// Takes each error both ways: written to bytes, and thrown by checkStatus out of a status buffer
// that holds those bytes.
TEST(WireFormsTest, CoreErrorCasesFromGoldenStatusBuffers) {
    struct Case {
        Bytes bytes;
        CoreError error;
        CoreError::Kind kind;
    };
    // Case numbers run from 1 to 11, four bytes each with the highest first. Cases with a text add
    // its count and bytes, even when the text is empty, as in number 9; the others end after the
    // number.
    const Case cases[] = {
        {{0, 0, 0, 1}, CoreError::IceTimeout(), CoreError::Kind::IceTimeout},
        {join({{0, 0, 0, 2}, counted("no pair")}), CoreError::Ice("no pair"), CoreError::Kind::Ice},
        {{0, 0, 0, 3}, CoreError::PeerAuth(), CoreError::Kind::PeerAuth},
        {{0, 0, 0, 4}, CoreError::BadPassword(), CoreError::Kind::BadPassword},
        {{0, 0, 0, 5}, CoreError::Locked(), CoreError::Kind::Locked},
        {join({{0, 0, 0, 6}, counted("rate-limited")}), CoreError::Rejected("rate-limited"),
         CoreError::Kind::Rejected},
        {join({{0, 0, 0, 7}, counted("offline")}), CoreError::Signaling("offline"),
         CoreError::Kind::Signaling},
        {join({kIo, counted("x")}), CoreError::Io("x"), CoreError::Kind::Io},
        {join({{0, 0, 0, 9}, counted("")}), CoreError::Protocol(""), CoreError::Kind::Protocol},
        {{0, 0, 0, 10}, CoreError::Closed(), CoreError::Kind::Closed},
        {{0, 0, 0, 11}, CoreError::HostBusy(), CoreError::Kind::HostBusy},
    };
    for (const auto& c : cases) {
        // Names the error in the failures reported below, which would otherwise look alike for all
        // cases.
        SCOPED_TRACE(c.error.what());
        EXPECT_EQ(toBytes(lowerValue(c.error)), c.bytes);
        CallStatus status{PELMORA_CORE_CALL_ERROR, testing::coreBuffer(c.bytes)};
        try {
            detail::checkStatus(status, detail::Throws::coreError);
            // Reached when checkStatus returns normally; without it a swallowed error would pass
            // unnoticed.
            ADD_FAILURE() << "nothing thrown";
        } catch (const CoreError& thrown) {
            EXPECT_EQ(thrown, c.error);
            // Checked apart from equality, so that the kind seen by callers is tied to the number
            // on the wire as well.
            EXPECT_EQ(thrown.kind(), c.kind);
        }
    }
    // The two forms spelled out byte for byte.
    EXPECT_EQ(toBytes(lowerValue(CoreError::Io("x"))), (Bytes{0, 0, 0, 8, 0, 0, 0, 1, 0x78}));
    // Written without join and counted, so a mistake in those helpers cannot hide one in the form
    // itself.
    EXPECT_EQ(toBytes(lowerValue(CoreError::Locked())), (Bytes{0, 0, 0, 5}));
}

// Bytes that do not form a CoreError have to raise BindingInternalError, so that callers do not
// take a broken boundary for an ordinary failure of the operation.
TEST(WireFormsTest, MalformedCoreErrorsAreBrokenContracts) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::string message;
    };
    // The message shows how far reading came. In the fourth case the number 8 and the count 5 are
    // read, then five bytes are wanted and one is left. The numbers 0 and 12 lie just outside the
    // known range of 1 to 11.
    const Case cases[] = {
        {"case 0", {0, 0, 0, 0}, "no CoreError case numbered 0"},
        {"case 12", {0, 0, 0, 12}, "no CoreError case numbered 12"},
        {"a text case without its text", kIo, "read past the end of a buffer: 4 bytes wanted, 0 left"},
        {"a text longer than the buffer", join({kIo, count32(5), {'a'}}),
         "read past the end of a buffer: 5 bytes wanted, 1 left"},
        {"a byte after a case without text", {0, 0, 0, 5, 0}, "1 bytes left over after the value"},
        {"empty", {}, "read past the end of a buffer: 4 bytes wanted, 0 left"},
    };
    for (const auto& c : cases) {
        CallStatus status{PELMORA_CORE_CALL_ERROR, testing::coreBuffer(c.bytes)};
        EXPECT_EQ(bindingFailure([&] { detail::checkStatus(status, detail::Throws::coreError); }), c.message)
            << c.what;
    }
}

// Covers the codes that give no CoreError. `throws` says whether the operation declares one, and
// the result depends on it.
TEST(WireFormsTest, StatusCodesOtherThanADeclaredError) {
    struct Case {
        const char* what;
        int8_t code;
        Bytes buffer;
        detail::Throws throws;
        std::string message;
    };
    // In the third case the buffer holds a well-formed Locked error, yet it is refused because the
    // operation declares no error. An internal failure passes its text on unchanged, and an empty
    // text is replaced by a fixed sentence.
    const Case cases[] = {
        {"internal failure with its message", PELMORA_CORE_CALL_INTERNAL,
         testing::ascii("argument mode: no Mode case 3"), detail::Throws::coreError,
         "argument mode: no Mode case 3"},
        {"internal failure without a message",
         PELMORA_CORE_CALL_INTERNAL,
         {},
         detail::Throws::nothing,
         "the core failed internally and gave no reason"},
        {"an error from an operation that declares none",
         PELMORA_CORE_CALL_ERROR,
         {0, 0, 0, 5},
         detail::Throws::nothing,
         "the core reported an error for an operation that declares none"},
        {"an unknown code", 4, {}, detail::Throws::coreError, "the core answered with status code 4"},
        {"a negative code", -1, {}, detail::Throws::coreError, "the core answered with status code -1"},
    };
    for (const auto& c : cases) {
        // The two unknown codes come with an empty null buffer, so no core memory is involved; the
        // other cases carry a real buffer made by the core.
        CallStatus status{
            c.code, c.code == 4 || c.code == -1 ? CoreBuffer{0, 0, nullptr} : testing::coreBuffer(c.buffer)};
        EXPECT_EQ(bindingFailure([&] { detail::checkStatus(status, c.throws); }), c.message) << c.what;
    }
    // The counterpart to the failures: success does not throw, even for an operation that declares
    // an error.
    CallStatus success{PELMORA_CORE_CALL_SUCCESS, CoreBuffer{0, 0, nullptr}};
    EXPECT_NO_THROW(detail::checkStatus(success, detail::Throws::coreError));
}

// A cancelled completion is not turned into an exception a caller could catch: the process ends,
// and its error output has to contain the text below.
TEST(WireFormsDeathTest, ACancelledCompletionStopsTheProcess) {
    // Kept in a lambda because the preprocessor would split the commas inside the braces into
    // separate arguments of EXPECT_DEATH.
    const auto completeCancelled = [] {
        CallStatus status{PELMORA_CORE_CALL_CANCELLED, CoreBuffer{0, 0, nullptr}};
        detail::checkStatus(status, detail::Throws::coreError);
    };
    EXPECT_DEATH(completeCancelled(), "completed as cancelled");
}

// One value's golden form: written as these bytes, and read back from them as the value.
template <typename T>
void expectGolden(const char* what, const T& value, const Bytes& bytes) {
    // Both directions are held against bytes written by hand. A plain round trip would miss a
    // mistake that writer and reader share.
    EXPECT_EQ(toBytes(lowerValue(value)), bytes) << what;
    EXPECT_EQ(lift<T>(bytes), value) << what;
}

// An optional is a tag byte, 0 or 1, followed by the value if there is one. Lists, texts and byte
// strings begin with a four-byte count, and an enumeration is a four-byte number starting at 1.
TEST(WireFormsTest, GoldenFormsOfOptionalsListsEnumerationsAndScalars) {
    expectGolden("absent text", std::optional<QString>(), {0});
    expectGolden("present text", std::optional<QString>("ab"), {1, 0, 0, 0, 2, 'a', 'b'});
    // Present but empty takes five bytes, the tag and a zero count, and so stays distinct from
    // absent, which is the tag 0 alone.
    expectGolden("present empty text", std::optional<QString>(""), {1, 0, 0, 0, 0});
    expectGolden("absent modes", std::optional<QList<Mode>>(), {0});
    // The same distinction for lists: an empty list of modes is not the same as none given.
    expectGolden("no modes", std::optional<QList<Mode>>(QList<Mode>{}), {1, 0, 0, 0, 0});
    expectGolden("empty list", QList<Mode>{}, {0, 0, 0, 0});
    // The count 2, then share as 2 and session as 1. The list's order is kept and not sorted.
    expectGolden("share then session", QList<Mode>{Mode::share, Mode::session},
                 {0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1});
    expectGolden("relay", PathKind::relay, {0, 0, 0, 3});
    expectGolden("lan", PathKind::lan, {0, 0, 0, 1});
    expectGolden("share", Mode::share, {0, 0, 0, 2});
    // The length is given because the first byte is zero, which would otherwise end the literal as
    // an empty string.
    expectGolden("bytes", QByteArray("\x00\xff", 2), {0, 0, 0, 2, 0x00, 0xff});
    // The count is in UTF-8 bytes, not characters: this single letter takes two.
    expectGolden("non-ASCII text", QString::fromUtf8("é"), {0, 0, 0, 2, 0xc3, 0xa9});
    expectGolden("absent time", std::optional<int64_t>(), {0});
    // Times are signed 64-bit numbers in two's complement, so -2 is seven bytes of 0xff and then
    // 0xfe.
    expectGolden("a time before 1970", std::optional<int64_t>(-2),
                 {1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe});
    expectGolden("true", true, {1});
    expectGolden("false", false, {0});
    // Any byte other than 0 reads as true.
    EXPECT_TRUE(lift<bool>({7}));
}

// Fields follow each other in a fixed order with no names, padding or total length. Swapping two
// fields of one type would still read without an error, and these expected bytes are what shows
// it.
TEST(WireFormsTest, GoldenFormsOfRecords) {
    // Two counters of eight bytes and a time of four make 20 bytes; 0x0102 ends its eight bytes
    // with 1, 2.
    expectGolden("stats", TunnelStats{.bytesUp = 0x0102, .bytesDown = 3, .rttMs = 0x11223344},
                 {0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 3, 0x11, 0x22, 0x33, 0x44});
    // The empty device id still takes its four zero count bytes.
    expectGolden("signed in", SignedIn{.token = "t", .accountId = "ac", .deviceId = ""},
                 join({counted("t"), counted("ac"), counted("")}));
    // After the platform comes a 0 for the absent edition. The first count32(1) is the number of
    // modes and the second is Mode::session itself; then come online as 1 and a 0 for the absent
    // last sighting.
    expectGolden("device without edition or last sighting",
                 DeviceInfo{.id = "id",
                            .publicKey = "pk",
                            .name = "PC",
                            .platform = "windows",
                            .modes = {Mode::session},
                            .online = true},
                 join({counted("id"),
                       counted("pk"),
                       counted("PC"),
                       counted("windows"),
                       {0},
                       count32(1),
                       count32(1),
                       {1},
                       {0}}));
    // Here both optional fields have the tag 1. The empty mode list is just its zero count, and
    // the last sighting of 1000 ends in 0x03, 0xe8.
    expectGolden("device with both",
                 DeviceInfo{.id = "i",
                            .publicKey = "k",
                            .name = "n",
                            .platform = "linux",
                            .edition = "Pro",
                            .modes = {},
                            .online = false,
                            .lastSeenAt = 1000},
                 join({counted("i"),
                       counted("k"),
                       counted("n"),
                       counted("linux"),
                       {1},
                       counted("Pro"),
                       count32(0),
                       {0},
                       {1, 0, 0, 0, 0, 0, 0, 0x03, 0xe8}}));
    // A record inside a list has no frame of its own: the three texts of the TURN server come
    // straight after the count, and the two flags follow the last of them.
    expectGolden("ice config",
                 IceConfig{.stun = {"stun:a"},
                           .turn = {TurnServer{.url = "turn:b", .username = "u", .credential = "c"}},
                           .hostOnly = true,
                           .relayOnly = false},
                 join({count32(1),
                       counted("stun:a"),
                       count32(1),
                       counted("turn:b"),
                       counted("u"),
                       counted("c"),
                       {1},
                       {0}}));
}

TEST(WireFormsTest, ValuesThatBreakTheirFormAreRefused) {
    // Starts from a correctly written value and changes its length by one byte each way, so that
    // nothing but the length is wrong.
    const Bytes stats = toBytes(lowerValue(TunnelStats{1, 2, 3}));
    // The two sizes named in the cases below, 21 and 19, rest on this one.
    ASSERT_EQ(stats.size(), 20u);
    Bytes longer = stats;
    longer.push_back(0);
    // Two counters use up 16 of the 19 bytes, so the last field wants four and finds three.
    const Bytes shorter(stats.begin(), stats.end() - 1);
    struct Case {
        const char* what;
        // A function rather than bytes, because each case reads a type of its own.
        std::function<void()> read;
        std::string message;
    };
    // Counts are read as signed: four bytes of 0xff are -1, and 0x80 followed by zeros is
    // -2147483648. The list count 0x7f000000 is positive and so accepted, and reading then fails
    // at the first item, which wants four bytes where none are left. The device ends after its id,
    // at the count of the next text.
    const Case cases[] = {
        {"Mode 3",
         [] {
             (void)lift<Mode>({0, 0, 0, 3});
         },
         "no Mode case numbered 3"},
        {"Mode 0",
         [] {
             (void)lift<Mode>({0, 0, 0, 0});
         },
         "no Mode case numbered 0"},
        {"PathKind 4",
         [] {
             (void)lift<PathKind>({0, 0, 0, 4});
         },
         "no PathKind case numbered 4"},
        {"Mode 3 in a list",
         [] {
             (void)lift<QList<Mode>>({0, 0, 0, 1, 0, 0, 0, 3});
         },
         "no Mode case numbered 3"},
        {"option tag 2", [] { (void)lift<std::optional<QString>>({2}); }, "option tag 2 is neither 0 nor 1"},
        {"stats of 21 bytes", [&] { (void)lift<TunnelStats>(longer); }, "1 bytes left over after the value"},
        {"stats of 19 bytes", [&] { (void)lift<TunnelStats>(shorter); },
         "read past the end of a buffer: 4 bytes wanted, 3 left"},
        {"a negative list count",
         [] {
             (void)lift<QList<QString>>({0xff, 0xff, 0xff, 0xff});
         },
         "negative list count -1"},
        {"a list longer than the buffer",
         [] {
             (void)lift<QList<Mode>>({0x7f, 0, 0, 0});
         },
         "read past the end of a buffer: 4 bytes wanted, 0 left"},
        {"a negative text count",
         [] {
             (void)lift<QString>({0x80, 0, 0, 0});
         },
         "negative byte count -2147483648"},
        {"a device cut short", [] { (void)lift<DeviceInfo>(counted("id")); },
         "read past the end of a buffer: 4 bytes wanted, 0 left"},
    };
    for (const auto& c : cases) EXPECT_EQ(bindingFailure(c.read), c.message) << c.what;
}

TEST(WireFormsTest, BuffersThatBreakTheBufferInvariantAreRefusedAndNotReleased) {
    // Handing either of these to the core's release would be refused there, which stops the
    // process: the owner must neither read nor release them.
    uint8_t byte = 0;
    struct Case {
        const char* what;
        CoreBuffer buffer;
        std::string message;
    };
    // Each case breaks one rule alone. In the first the length fits the capacity but the pointer
    // is null; in the second the pointer is real but the length is 2 with a capacity of 1.
    const Case cases[] = {
        {"a null pointer holding bytes", CoreBuffer{4, 3, nullptr},
         "the core handed out a null buffer pointer with a non-zero capacity or length "
         "(capacity 4, length 3)"},
        {"a length above the capacity", CoreBuffer{1, 2, &byte},
         "the core handed out a buffer length above its capacity (capacity 1, length 2)"},
    };
    for (const auto& c : cases) {
        // Taking ownership and reading are both inside the checked call, so the refusal may come
        // from either step.
        EXPECT_EQ(bindingFailure([&] { (void)detail::liftText(detail::OwnedCoreBuffer(c.buffer)); }),
                  c.message)
            << c.what;
    }
}

TEST(WireFormsTest, InvalidUtf8IsReplacedNotRefused) {
    // The byte 0xff does not occur in UTF-8 and becomes U+FFFD, whose own bytes are ef bf bd,
    // while its neighbours stay. The expected literal is split because the final b would otherwise
    // be read as part of the hex escape.
    EXPECT_EQ(lift<QString>({0, 0, 0, 3, 'a', 0xff, 'b'}), QString::fromUtf8("a\xef\xbf\xbd"
                                                                             "b"));
    // 0xc3 opens a two-byte character that never gets its second byte, which gives one replacement
    // character. liftText takes the whole buffer as text, so there is no count in front.
    EXPECT_EQ(detail::liftText(detail::OwnedCoreBuffer(testing::coreBuffer({0xc3}))), QString(QChar(0xfffd)));
    EXPECT_EQ(detail::liftText(detail::OwnedCoreBuffer(testing::coreBuffer({}))), QString(""));
}

// Absent values have to stay distinct from zero and empty ones in comparisons, and sets have to
// follow the same rule.
TEST(WireFormsTest, EqualityTakesEveryFieldAndHashingFollowsIt) {
    const DeviceInfo device{.id = "id",
                            .publicKey = "pk",
                            .name = "PC",
                            .platform = "windows",
                            .modes = {Mode::share},
                            .online = false};
    // Fields left out of the initialiser are absent. The copies below set them to 0 and to an
    // empty text, the values most easily confused with absent.
    EXPECT_EQ(device.edition, std::nullopt);
    EXPECT_EQ(device.lastSeenAt, std::nullopt);
    DeviceInfo seen = device;
    seen.lastSeenAt = 0;
    DeviceInfo edition = device;
    edition.edition = "";
    EXPECT_NE(device, seen);
    EXPECT_NE(device, edition);
    // Four entries go in, `device` twice, and three remain.
    EXPECT_EQ(QSet<DeviceInfo>({device, seen, edition, device}).size(), 3);

    struct Pair {
        CoreError a;
        CoreError b;
        bool equal;
    };
    // Among the unequal pairs are one kind with different texts, different kinds with one text,
    // and two kinds without a text, so neither part can be left out of the comparison.
    const Pair pairs[] = {
        {CoreError::Io("x"), CoreError::Io("x"), true},
        {CoreError::Io("x"), CoreError::Io("y"), false},
        {CoreError::Io("x"), CoreError::Protocol("x"), false},
        {CoreError::Rejected(""), CoreError::Signaling(""), false},
        {CoreError::Closed(), CoreError::Closed(), true},
        {CoreError::Closed(), CoreError::HostBusy(), false},
    };
    for (const auto& p : pairs) {
        EXPECT_EQ(p.a == p.b, p.equal) << p.a.what() << " vs " << p.b.what();
        if (p.equal) {
            // Checked for equal pairs alone, since unequal values are allowed to share a hash.
            EXPECT_EQ(qHash(p.a), qHash(p.b));
        }
    }
    // The repeated Io("x") is dropped, which takes a matching hash as well as equality.
    EXPECT_EQ(QSet<CoreError>({CoreError::Io("x"), CoreError::Io("x"), CoreError::Io("y")}).size(), 2);
}

// The text is quoted with its special characters escaped, so a description stays on one line; a
// case without text has no brackets.
TEST(WireFormsTest, DescriptionNamesTheTypeTheCaseAndTheText) {
    EXPECT_EQ(CoreError::Io("broken \"pipe\"").description(),
              QString(R"(PelmoraCore::CoreError::Io("broken \"pipe\""))"));
    EXPECT_STREQ(CoreError::Locked().what(), "PelmoraCore::CoreError::Locked");
    // The expected text is a raw literal: the line break in the error appears as a backslash and
    // the letter n.
    EXPECT_STREQ(CoreError::Protocol("a\nb").what(), R"(PelmoraCore::CoreError::Protocol("a\nb"))");
}

}  // namespace
}  // namespace PelmoraCore
