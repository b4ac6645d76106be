/*
 * Checks how control frames are turned into compact JSON and back, and how they travel on a byte
 * stream as a 4-byte big-endian length followed by the body. The body tests call frame_to_json and
 * parse_frame directly. The stream tests put a ScriptedReader behind read_frame or a
 * RecordingWriter behind write_frame and run the coroutine under a time limit. The reader counts
 * the bytes taken, so a test can tell whether read_frame touched more than its own frame. The
 * writer keeps write boundaries and can fail at a chosen write.
 */
#include "protocol/control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "runtime/byte_stream.h"
#include "support/async_test.h"

namespace pelmora {
namespace {

using boost::asio::awaitable;
using test::kPatience;
using Bytes = std::vector<uint8_t>;

// Gives one string for either outcome, so a comparison with expected JSON prints the parse error
// when reading failed and no failed result is dereferenced.
std::string describe(const Result<Frame>& r) { return r.ok() ? frame_to_json(*r) : r.error().describe(); }

// ---- Body JSON ----

struct WriteCase {
    // Starting point of the write check and, through its JSON, the value the round trip must lead
    // back to.
    Frame frame;
    // Compared as exact bytes, so member order, the lack of blanks and the choice of escapes are
    // all part of the expectation.
    std::string json;
};

// Pins the written form byte for byte, then parses the expected text and writes it again. The
// second half catches a reader and a writer that disagree about a form.
TEST(FrameJsonTest, WritesEveryCaseCompactWithTheTagFirst) {
    // The modes of a Hello keep the order they were given in: Share before Session stays that way
    // in the text. A Ready without credentials writes an explicit null and does not leave the
    // member out.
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
    // The missing credentials count here: `{"t":"ready","rdp":null}` is 24 bytes, while leaving
    // `rdp` out would give 13.
    EXPECT_EQ(frame_to_json(Frame::Ready{}).size(), 24u);
    // A default Hello is version 1, no password and no modes. With a two-digit version or one mode
    // the size would no longer be 47.
    EXPECT_EQ(frame_to_json(Frame::Hello{}).size(), 47u);
}

// Checks that hard texts come back unchanged without saying how they are escaped on the way; the
// exact escapes are pinned in the test above.
TEST(FrameJsonTest, TextsSurviveAWriteAndARead) {
    // The text with a NUL is built with its length, 10. From the bare literal the string would end
    // at the NUL and the case would test just "nul".
    const std::vector<std::string> texts = {
        "quote \" backslash \\ line\nfeed",
        "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x94\x91",
        std::string("nul\0inside", 10),
        "\x7f del and \x1b escape",
    };
    for (const std::string& text : texts) {
        // The password differs from the user by one character, so a reader or writer that swapped
        // the two members would fail the comparison.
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

// Lists what the reader tolerates: members in any order, blanks around tokens, an escaped tag, and
// members the frame does not know. An unknown member may even come twice, while a known one given
// twice is refused in the next test.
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
        // Stops the test before the dereference below, which needs a successful result.
        ASSERT_TRUE(read.ok()) << c.name << ": " << read.error().describe();
        EXPECT_EQ(*read, c.expected) << c.name;
    }
}

struct RefuseCase {
    const char* name;
    std::string body;
    std::string fault;  // the start of the Protocol text; the position follows it
};

// Each body must fail with kind Protocol and with the exact wording of its fault, so a change of a
// message in the parser shows up here.
TEST(FrameJsonTest, RefusesEveryMalformedBodyAsProtocol) {
    // Shared by the cases with an unknown tag. The names stand in a fixed order, so adding or
    // moving a frame case changes this text.
    const std::string tags = "expected one of `client-hello`, `hello`, `pake`, `confirm`, `ready`, `deny`";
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
        {"version 1.0", R"({"t":"client-hello","v":1.0})", "invalid type: floating point `1.0`, expected u8"},
        {"version 1e0", R"({"t":"client-hello","v":1e0})", "invalid type: floating point `1e0`, expected u8"},
        {"version as a string", R"({"t":"client-hello","v":"1"})",
         R"(invalid type: string "1", expected u8)"},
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
        // Adding " at line " pins the end of the message as well as its start: a fault of
        // "expected value" would not match "expected value or something". The line and column
        // numbers after it stay open.
        EXPECT_TRUE(read.error().text().starts_with(c.fault + " at line "))
            << c.name << ": " << read.error().text();
    }
}

// ---- Frames on a stream ----

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Builds a frame whose length prefix is given apart from the body, so a test can announce a size
// that does not match what follows. For 16385, which is 0x4001, the prefix is 00 00 40 01.
Bytes prefixed(uint32_t length, std::string_view body) {
    Bytes out(4 + body.size());
    // The shifts run 24, 16, 8, 0, which puts the most significant byte first. The cast keeps the
    // low eight bits of each shifted value.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(length >> (24 - 8 * i));
    std::copy(body.begin(), body.end(), out.begin() + 4);
    return out;
}

// The honest form: the prefix states the real size of the body.
Bytes framed(std::string_view body) { return prefixed(static_cast<uint32_t>(body.size()), body); }

// A stream whose bytes are given up front, handed out at most `chunk` at a time. After the
// last byte it reports the end of the stream, or a break when `breaks` is set. It counts
// what was taken, so a test sees whether the reader read ahead.
class ScriptedReader final : public ByteReader {
public:
    // `chunk` must be at least 1. With 0 a read would return zero bytes while data is left, which
    // a caller takes for the end of the stream.
    ScriptedReader(Bytes bytes, size_t chunk, bool breaks = false)
        : bytes_(std::move(bytes)), chunk_(chunk), breaks_(breaks) {}

    // A result of zero bytes for a non-empty buffer means the end of the stream. Data still left
    // is handed out before the end or the break is reported, so `breaks` has no effect until the
    // last byte is gone.
    awaitable<Result<size_t>> read_some(std::span<uint8_t> buffer) override {
        // Comes before the end check, so that asking for nothing after the last byte gives zero
        // and not a broken connection.
        if (buffer.empty()) co_return size_t{0};
        if (taken_ == bytes_.size()) {
            if (breaks_) co_return CoreError::io("connection lost");
            co_return size_t{0};
        }
        // The smallest of three bounds: the room in the buffer, the chunk and what is left. With
        // 26 bytes left, a chunk of 7 and a large enough buffer, successive reads give 7, 7, 7 and
        // 5.
        const size_t n = std::min({buffer.size(), chunk_, bytes_.size() - taken_});
        std::memcpy(buffer.data(), bytes_.data() + taken_, n);
        taken_ += n;
        co_return n;
    }

    // Comparing this with the length of a frame shows whether the reader stopped exactly at the
    // frame's end.
    [[nodiscard]] size_t taken() const { return taken_; }

private:
    Bytes bytes_;
    size_t chunk_;
    bool breaks_;
    size_t taken_ = 0;
};

// Keeps every write as it came; fails the write numbered `fail_at` (from 0) with `error`.
class RecordingWriter final : public ByteWriter {
public:
    // Without `fail_at` no write fails. The error defaults to closed and is returned as it is, so
    // a test can see what write_frame makes of it.
    explicit RecordingWriter(std::optional<size_t> fail_at = std::nullopt,
                             CoreError error = CoreError::closed())
        : fail_at_(fail_at), error_(std::move(error)) {}

    awaitable<Result<void>> write_all(std::span<const uint8_t> data) override {
        // The number of stored writes is the number of the current one, because a failed write is
        // not stored. With `fail_at` 1 the first write is kept and the second fails; a retry would
        // again be number 1 and fail again.
        if (fail_at_ && writes.size() == *fail_at_) co_return error_;
        writes.emplace_back(data.begin(), data.end());
        co_return success();
    }
    // Just notes the call, so a test can check that writing a frame leaves the stream open.
    awaitable<Result<void>> finish() override {
        finished = true;
        co_return success();
    }

    // Joins the writes in order and so loses their boundaries. Use `writes` where the boundaries
    // matter.
    [[nodiscard]] Bytes all() const {
        Bytes out;
        for (const Bytes& w : writes) out.insert(out.end(), w.begin(), w.end());
        return out;
    }

    std::vector<Bytes> writes;
    bool finished = false;

private:
    std::optional<size_t> fail_at_;
    CoreError error_;
};

// `results` ends with the error if one occurred, so its size can be smaller than the number of
// frames asked for.
struct ReadOutcome {
    std::vector<Result<Frame>> results;
    size_t taken = 0;
};

// Reads `count` frames (stopping at the first error) from `bytes` handed out `chunk` at a time.
ReadOutcome read_frames(Bytes bytes, size_t chunk, size_t count, bool breaks = false) {
    // The lambda captures nothing and takes its values as parameters. Parameters are kept in the
    // coroutine frame, whereas captures live in the lambda object, which a suspended coroutine
    // does not keep alive.
    auto outcome = test::run_for(
        kPatience, [](Bytes bytes, size_t chunk, size_t count, bool breaks) -> awaitable<ReadOutcome> {
            ScriptedReader reader(std::move(bytes), chunk, breaks);
            ReadOutcome out;
            for (size_t i = 0; i < count; ++i) {
                out.results.push_back(co_await read_frame(reader));
                // The error has already been stored at this point. Reading on after it would make
                // no sense, since the position in the stream is no longer known to be the start of
                // a frame.
                if (!out.results.back()) break;
            }
            // Read after the loop, so it covers a failed frame too and shows how far the reader
            // got before refusing it.
            out.taken = reader.taken();
            co_return out;
        }(std::move(bytes), chunk, count, breaks));
    // On a time-out the failure is recorded here and an empty outcome goes back. The size check in
    // the calling test then stops it before it looks at a missing result.
    if (!outcome) ADD_FAILURE() << "reading frames did not end";
    return outcome.value_or(ReadOutcome{});
}

// Sizes 1 to 3 cut the 4-byte prefix, 4 ends exactly behind it and 5 crosses into the body. The
// largest exceeds the streams used here, so the chunk sets no bound at all.
const size_t kChunkSizes[] = {1, 2, 3, 4, 5, 7, 13, 64, 100000};

// Puts one frame of each kind on a single stream and reads them back, whatever the cuts. The texts
// include non-ASCII characters and ones that need escapes, so lengths must be counted in bytes as
// written.
TEST(FrameStreamTest, ReadsBackToBackFramesExactlyInAnyChunkSize) {
    const std::vector<Frame> frames = {
        Frame::ClientHello{.v = 1},
        Frame::Hello{.v = 1, .password = true, .modes = {Mode::Session, Mode::Share}},
        Frame::Pake{.msg = std::string(44, 'A')},
        Frame::Confirm{.mac = std::string(43, '_')},
        Frame::Ready{RdpCredentials{.user = "\xc3\xa9mile", .pass = "p\"\\\n"}},
        Frame::Deny{.reason = "declined"},
    };
    Bytes stream;
    for (const Frame& f : frames) {
        const Bytes one = framed(frame_to_json(f));
        stream.insert(stream.end(), one.begin(), one.end());
    }
    // Must be taken before the tail is added: it marks the end of the last frame that will be
    // asked for.
    const size_t frames_len = stream.size();
    // Bytes after the last frame belong to whoever reads next.
    const Bytes tail = framed(R"({"t":"ready"})");
    stream.insert(stream.end(), tail.begin(), tail.end());

    for (size_t chunk : kChunkSizes) {
        // Asks for the frames but not for the tail, which stays available to a reader that takes
        // too much.
        ReadOutcome out = read_frames(stream, chunk, frames.size());
        ASSERT_EQ(out.results.size(), frames.size()) << "chunk " << chunk;
        for (size_t i = 0; i < frames.size(); ++i) {
            ASSERT_TRUE(out.results[i].ok())
                << "chunk " << chunk << ": " << out.results[i].error().describe();
            EXPECT_EQ(*out.results[i], frames[i]) << "chunk " << chunk << ", frame " << i;
        }
        // A reader that buffered ahead would return the right frames and still fail here, because
        // the tail would be partly consumed.
        EXPECT_EQ(out.taken, frames_len) << "chunk " << chunk << ": read past the last frame";
    }
}

// A body of the limit passes and one byte more is refused from the prefix alone, before any of the
// body is taken or waited for.
TEST(FrameStreamTest, TheLengthLimitIsCheckedBeforeTheBody) {
    // A body of exactly the limit: a Deny whose reason fills it up.
    const std::string shell = frame_to_json(Frame::Deny{});
    // An `r` needs no escape, so each one adds a single byte. The empty Deny takes 24 bytes, which
    // leaves 16384 - 24 = 16360 for the reason.
    const std::string full = frame_to_json(Frame::Deny{std::string(MAX_FRAME_LEN - shell.size(), 'r')});
    // Guards the arithmetic above. If the written form of a Deny changed in a way the sum misses,
    // the limit cases would no longer sit on the limit.
    ASSERT_EQ(full.size(), MAX_FRAME_LEN);
    const std::string over = frame_to_json(Frame::Deny{std::string(MAX_FRAME_LEN + 1 - shell.size(), 'r')});

    struct Case {
        const char* name;
        Bytes stream;
        std::optional<CoreError> error;  // none: reads as a frame
        // For a refused prefix this is 4, even where a full body stands behind it.
        size_t taken;
    };
    const Case cases[] = {
        {"body of exactly 16384 bytes", framed(full), std::nullopt, 4 + MAX_FRAME_LEN},
        {"prefix of 16385", framed(over), CoreError::protocol("control frame too large"), 4},
        {"prefix of 16385 with no body behind it", prefixed(16385, ""),
         CoreError::protocol("control frame too large"), 4},
        {"largest prefix", prefixed(0xffffffffu, "{}"), CoreError::protocol("control frame too large"), 4},
    };
    for (const Case& c : cases) {
        for (size_t chunk : kChunkSizes) {
            ReadOutcome out = read_frames(c.stream, chunk, 1);
            ASSERT_EQ(out.results.size(), 1u);
            if (c.error) {
                ASSERT_FALSE(out.results[0].ok()) << c.name;
                // Compares the whole error, not just its start: the refusal comes from the length
                // check and carries no line or column.
                EXPECT_EQ(out.results[0].error(), *c.error) << c.name;
            } else {
                ASSERT_TRUE(out.results[0].ok()) << c.name << ": " << out.results[0].error().describe();
                EXPECT_EQ(frame_to_json(*out.results[0]), full);
            }
            // Checked for refused and accepted frames alike. Taking a single byte behind an
            // oversized prefix fails here.
            EXPECT_EQ(out.taken, c.taken) << c.name << ", chunk " << chunk;
        }
    }
}

// Separates two kinds of failure. Running out of bytes inside a frame is Closed, wherever it
// happens; a frame that arrived in full but cannot be parsed is Protocol.
TEST(FrameStreamTest, AStreamThatStopsShortIsClosedAndABadBodyIsProtocol) {
    const Bytes hello = framed(frame_to_json(Frame::ClientHello{}));  // 4 + 26 bytes
    // Keeps the first `n` bytes of the 30-byte frame. Cutting at 17 leaves the prefix and 13 body
    // bytes, and cutting at 29 lacks just the closing brace.
    auto cut = [&](size_t n) { return Bytes(hello.begin(), hello.begin() + static_cast<long>(n)); };
    struct Case {
        const char* name;
        Bytes stream;
        CoreError::Kind kind;
        // Empty for the Closed cases, which accepts any text, because the kind is what counts
        // there.
        std::string text_start;
    };
    const Case cases[] = {
        {"nothing at all", {}, CoreError::Kind::Closed, ""},
        {"one prefix byte", cut(1), CoreError::Kind::Closed, ""},
        {"two prefix bytes", cut(2), CoreError::Kind::Closed, ""},
        {"three prefix bytes", cut(3), CoreError::Kind::Closed, ""},
        {"prefix only", cut(4), CoreError::Kind::Closed, ""},
        {"inside the body", cut(17), CoreError::Kind::Closed, ""},
        {"one body byte short", cut(29), CoreError::Kind::Closed, ""},
        {"prefix of 0", prefixed(0, ""), CoreError::Kind::Protocol, "unexpected end of text, expected value"},
        {"body that is not JSON", framed("hello"), CoreError::Kind::Protocol, "expected value"},
        {"body of an unknown case", framed(R"({"t":"bye"})"), CoreError::Kind::Protocol,
         "unknown variant `bye`"},
    };
    for (const Case& c : cases) {
        // A stream that ends and one that breaks must give the same kind. The Protocol bodies are
        // complete, so for them the way the stream stops must not show.
        for (bool breaks : {false, true}) {
            for (size_t chunk : {size_t{1}, size_t{3}, size_t{64}}) {
                ReadOutcome out = read_frames(c.stream, chunk, 1, breaks);
                ASSERT_EQ(out.results.size(), 1u);
                ASSERT_FALSE(out.results[0].ok()) << c.name;
                const CoreError& e = out.results[0].error();
                EXPECT_EQ(e.kind(), c.kind) << c.name << (breaks ? ", broken" : ", finished");
                EXPECT_TRUE(e.text().starts_with(c.text_start)) << c.name << ": " << e.describe();
            }
        }
    }
}

// Runs one write to its end. The writer and the frame are passed on by reference, so both must
// live until this returns.
Result<void> write_with(RecordingWriter& writer, const Frame& frame) {
    auto done = test::run_for(kPatience, write_frame(writer, frame));
    // A time-out becomes an ordinary failed result, so the tests report it through their normal
    // checks. Its text differs from the errors they expect.
    if (!done) return CoreError::io("write_frame did not end");
    return std::move(*done);
}

// Pins the split into a prefix write and a body write. AFailedWriteIsIoWithTheStreamsText relies
// on that split when it numbers the writes.
TEST(FrameStreamTest, WritesThePrefixAndTheBodyAsTwoWrites) {
    struct Case {
        Frame frame;
        // Spelled out by hand, independent of prefixed(), so a shared mistake in byte order cannot
        // hide. For the large body 70042 is 0x1119a: 41 bytes of JSON around 70000 and 1
        // characters.
        Bytes prefix;
        size_t body_len;
    };
    const Case cases[] = {
        {Frame::ClientHello{.v = 1}, {0x00, 0x00, 0x00, 0x1a}, 26},
        {Frame::Ready{}, {0x00, 0x00, 0x00, 0x18}, 24},
        {Frame::Hello{.v = 1, .password = false, .modes = {}}, {0x00, 0x00, 0x00, 0x2f}, 47},
        // Over the limit: the writer sends it anyway; refusing it is the reader's business.
        {Frame::Ready{RdpCredentials{.user = std::string(70000, 'u'), .pass = "p"}},
         {0x00, 0x01, 0x11, 0x9a},
         70042},
    };
    for (const Case& c : cases) {
        RecordingWriter writer;
        ASSERT_TRUE(write_with(writer, c.frame).ok());
        // Must hold before the two elements are indexed below.
        ASSERT_EQ(writer.writes.size(), 2u);
        EXPECT_EQ(writer.writes[0], c.prefix);
        EXPECT_EQ(writer.writes[1], bytes_of(frame_to_json(c.frame)));
        EXPECT_EQ(writer.writes[1].size(), c.body_len);
        EXPECT_FALSE(writer.finished) << "a frame never finishes the stream";
    }
    // The worked example, byte for byte.
    RecordingWriter writer;
    // Write 0 and write 1 joined must equal what the reader tests feed in, which ties both
    // directions to the same format.
    ASSERT_TRUE(write_with(writer, Frame::ClientHello{.v = 1}).ok());
    EXPECT_EQ(writer.all(), framed(R"({"t":"client-hello","v":1})"));
}

// Whatever kind the stream reports, write_frame returns Io and keeps the text. A closed stream has
// the text "stream closed", and a Protocol error of the stream must not look like a fault in a
// frame.
TEST(FrameStreamTest, AFailedWriteIsIoWithTheStreamsText) {
    struct Case {
        size_t fail_at;
        CoreError stream_error;
        CoreError expected;
        // Failing at write 0 leaves nothing stored; failing at write 1 leaves the prefix stored
        // without its body.
        size_t writes_done;
    };
    const Case cases[] = {
        {0, CoreError::io("stream stopped by peer"), CoreError::io("stream stopped by peer"), 0},
        {1, CoreError::io("connection lost"), CoreError::io("connection lost"), 1},
        {0, CoreError::closed(), CoreError::io("stream closed"), 0},
        {1, CoreError::protocol("flow control"), CoreError::io("flow control"), 1},
    };
    for (const Case& c : cases) {
        RecordingWriter writer(c.fail_at, c.stream_error);
        Result<void> written = write_with(writer, Frame::Deny{"busy"});
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(written.error(), c.expected);
        EXPECT_EQ(writer.writes.size(), c.writes_done) << "no retry";
    }
}

// Runs writer and reader against the real in-memory stream, where the oversized frame is sent
// without complaint and refused at the other end.
TEST(FrameStreamTest, FramesCrossAnInMemoryDuplexAndAnOversizedOneIsRefused) {
    // Checks inside the coroutine use EXPECT, because the ASSERT macros contain a plain return,
    // which a coroutine does not allow. The ASSERT checks follow after the run.
    auto outcome = test::run_for(kPatience, []() -> awaitable<std::vector<Result<Frame>>> {
        // Each write is awaited to its end before the matching read starts, so the duplex has to
        // take a whole frame with nobody reading yet.
        auto [a, b] = memory_duplex(4);
        // Frames are named objects: see the note on GCC 12 in control.cpp.
        const Frame small = Frame::Pake{"abc"};
        // The user name alone has the size of the limit, so the JSON around it pushes the body
        // over.
        const Frame big = Frame::Ready{RdpCredentials{.user = std::string(MAX_FRAME_LEN, 'u'), .pass = ""}};
        std::vector<Result<Frame>> read;
        Result<void> sent = co_await write_frame(*a.writer, small);
        EXPECT_TRUE(sent.ok());
        read.push_back(co_await read_frame(*b.reader));
        sent = co_await write_frame(*a.writer, big);
        EXPECT_TRUE(sent.ok());
        // Refused after the prefix, so the body stays unread in the duplex. Another read_frame
        // here would take body bytes for a prefix.
        read.push_back(co_await read_frame(*b.reader));
        // Once the reading end is gone, a write fails.
        b.reader.reset();
        Result<void> after = co_await write_frame(*a.writer, small);
        // If the write succeeded there is no error to look at, so closed() stands in; it differs
        // from the expected Io error and makes the check fail.
        EXPECT_EQ(after.ok() ? CoreError::closed() : after.error(), CoreError::io("stream closed"));
        co_return read;
    }());
    ASSERT_TRUE(outcome.has_value());
    ASSERT_EQ(outcome->size(), 2u);
    ASSERT_TRUE((*outcome)[0].ok());
    EXPECT_EQ(*(*outcome)[0], Frame(Frame::Pake{"abc"}));
    ASSERT_FALSE((*outcome)[1].ok());
    EXPECT_EQ((*outcome)[1].error(), CoreError::protocol("control frame too large"));
}

}  // namespace
}  // namespace pelmora
