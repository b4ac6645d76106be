// The control channel's frames: parse_frame with read_json of the sign-in, unb64, and
// read_frame / write_frame over the in-memory duplex.
//
// The input ends in a control byte: its low three bits give how many bytes before it are
// chunk sizes (each byte is one less than its chunk; none means one byte at a time), bit 3
// ends the stream by dropping the writer instead of finishing it, bits 4 and 5 are one less
// than the duplex's capacity. Everything before the chunk sizes is at once one frame body and
// a stream of frames. Properties:
//  - parse_frame accepts a body exactly when the reference reading of the record rules
//    (support/json_rules) does, reads the same frame, and refuses with the fault the reference
//    meets first (Protocol, same text, same position); a body that is no JSON gets the fault
//    of parse_json;
//  - read_json of RdpCredentials agrees with the reference on the same tree;
//  - an accepted frame is written by write_frame as two writes, the 4-byte big-endian length
//    and frame_to_json (compact, "t" first); read_frame reads those bytes back as the same
//    frame, taking all of them, and writing that again gives the same bytes;
//  - unb64 of the body and of each pake message and confirm MAC agrees with a strict base64url
//    reader written here: a refusal is Protocol with the bare "{kind} at {offset}", and what it
//    gives encodes back to the text;
//  - read_frame, called until it fails, over the stream fed whole and fed in the chunk sizes,
//    gives the same results, each the reference's: Closed for a stream cut short (finished or
//    broken off alike), "control frame too large" for a length over MAX_FRAME_LEN with only
//    the prefix taken and no buffer of that length made, else parse_frame of the body; after
//    each read exactly the bytes of the frames read so far are taken;
//  - every read ends: the io_context runs until nothing is ready, and a task that is still
//    waiting then is a hang.
#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/json.h"
#include "protocol/control.h"
#include "runtime/byte_stream.h"
#include "support/check.h"
#include "support/idle_run.h"
#include "support/json_rules.h"

namespace pelmora::fuzz {
namespace {

using boost::asio::awaitable;
using Bytes = std::vector<uint8_t>;

// ---- The largest allocation while a read runs ----

bool watching = false;
size_t largest_allocation = 0;

void on_allocation(const volatile void*, size_t size) {
    if (watching) largest_allocation = std::max(largest_allocation, size);
}
void on_release(const volatile void*) {}

// ---- Outcomes ----

bool same(const Result<Frame>& a, const Result<Frame>& b) {
    if (a.ok() != b.ok()) return false;
    return a.ok() ? *a == *b : a.error() == b.error();
}

std::string describe(const Result<Frame>& r) { return r.ok() ? frame_to_json(*r) : r.error().describe(); }

// ---- The reference body reader, from the record rules ----

using Kind = Rule::Kind;

const Rule kU8{Kind::U8};
const Rule kBool{Kind::Bool};
const Rule kText{Kind::Text};
constexpr std::array<std::string_view, 2> kModeNames = {"session", "share"};
const Rule kModeName{Kind::Name, kModeNames};
const Rule kModes{Kind::List, {}, &kModeName};
const FieldRule kCredentialFields[] = {{"user", &kText}, {"pass", &kText}};
const Rule kCredentials{Kind::Record, {}, nullptr, "RdpCredentials", kCredentialFields};

// The cases by the index of their tag, each with its fields in declared order.
constexpr std::array<std::string_view, 6> kTags = {
    "client-hello", "hello", "pake", "confirm", "ready", "deny",
};
const FieldRule kClientHelloFields[] = {{"v", &kU8}};
const FieldRule kHelloFields[] = {{"v", &kU8}, {"password", &kBool}, {"modes", &kModes}};
const FieldRule kPakeFields[] = {{"msg", &kText}};
const FieldRule kConfirmFields[] = {{"mac", &kText}};
const FieldRule kReadyFields[] = {{"rdp", &kCredentials, true}};
const FieldRule kDenyFields[] = {{"reason", &kText}};
const std::array<Rule, kTags.size()> kCases = {{
    {Kind::Record, {}, nullptr, "ClientHello", kClientHelloFields},
    {Kind::Record, {}, nullptr, "Hello", kHelloFields},
    {Kind::Record, {}, nullptr, "Pake", kPakeFields},
    {Kind::Record, {}, nullptr, "Confirm", kConfirmFields},
    {Kind::Record, {}, nullptr, "Ready", kReadyFields},
    {Kind::Record, {}, nullptr, "Deny", kDenyFields},
}};

std::string text(const Taken& taken, std::string_view name) { return *taken.at(name)->as_string(); }

// The credentials of a record that the rules accept.
RdpCredentials credentials(const JsonValue& value) {
    const Taken t = taken_members(value, kCredentials);
    return {text(t, "user"), text(t, "pass")};
}

Result<Frame> reference_frame(const JsonValue& value) {
    const auto tag = reference_tag(value, "t", kTags, "Frame");
    if (const auto* refusal = std::get_if<Refusal>(&tag)) return refusal_error(*refusal);
    const Rule& rule = kCases[std::get<size_t>(tag)];
    if (const auto fault = first_fault(value, rule)) return refusal_error(*fault);
    const Taken t = taken_members(value, rule);
    const auto version = [&] { return static_cast<uint8_t>(*t.at("v")->as_u64()); };
    switch (std::get<size_t>(tag)) {
        case 0: return Frame(Frame::ClientHello{version()});
        case 1: {
            std::vector<Mode> modes;
            for (const JsonValue& item : *t.at("modes")->as_array()) {
                modes.push_back(name_index(item, kModeName) == 0 ? Mode::Session : Mode::Share);
            }
            return Frame(Frame::Hello{version(), *t.at("password")->as_bool(), std::move(modes)});
        }
        case 2: return Frame(Frame::Pake{text(t, "msg")});
        case 3: return Frame(Frame::Confirm{text(t, "mac")});
        case 4: {
            const auto rdp = t.find("rdp");
            if (rdp == t.end()) return Frame(Frame::Ready{});
            return Frame(Frame::Ready{credentials(*rdp->second)});
        }
        default: return Frame(Frame::Deny{text(t, "reason")});
    }
}

// ---- Strict base64url, from the alphabet ----

int symbol_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

Result<Bytes> reference_unb64(std::string_view text) {
    const auto fault = [](std::string_view kind, size_t at) {
        return CoreError::protocol(std::string(kind) + " at " + std::to_string(at));
    };
    if (text.size() % 4 == 1) return fault("invalid length", text.size() - 1);
    for (size_t i = 0; i < text.size(); ++i) {
        if (symbol_value(text[i]) < 0) return fault("invalid symbol", i);
    }
    Bytes out;
    uint32_t bits = 0;
    int held = 0;
    for (char c : text) {
        bits = (bits << 6) | static_cast<uint32_t>(symbol_value(c));
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<uint8_t>(bits >> held));
        }
        bits &= (1u << held) - 1;
    }
    // The bits of the last symbol past the last whole byte.
    if (bits != 0) return fault("non-zero trailing bits", text.size() - 1);
    return out;
}

void check_unb64(std::string_view text) {
    const auto decoded = unb64(text);
    const auto expected = reference_unb64(text);
    FUZZ_REQUIRE(decoded.ok() == expected.ok(),
                 "unb64 " + std::string(decoded ? "took " : "refused ") + hex_preview(bytes_of(text)));
    if (!decoded) {
        FUZZ_REQUIRE(decoded.error() == expected.error(),
                     decoded.error().describe() + ", wanted " + expected.error().describe());
        return;
    }
    FUZZ_REQUIRE(*decoded == *expected, "unb64 gave other bytes for " + hex_preview(bytes_of(text)));
    FUZZ_REQUIRE(base64url_encode(*decoded) == text, "unb64 took a text its encoder does not write");
}

// ---- Streams ----

// Keeps every write as it came.
class RecordingWriter final : public ByteWriter {
public:
    awaitable<Result<void>> write_all(std::span<const uint8_t> data) override {
        writes.emplace_back(data.begin(), data.end());
        co_return success();
    }
    awaitable<Result<void>> finish() override {
        finished = true;
        co_return success();
    }

    std::vector<Bytes> writes;
    bool finished = false;
};

// Counts the bytes the reader it wraps hands out.
class CountingReader final : public ByteReader {
public:
    explicit CountingReader(ByteReader& inner) : inner_(inner) {}

    awaitable<Result<size_t>> read_some(std::span<uint8_t> buffer) override {
        Result<size_t> got = co_await inner_.read_some(buffer);
        if (got) taken += *got;
        co_return got;
    }

    size_t taken = 0;

private:
    ByteReader& inner_;
};

// How the stream reaches the reader.
struct Feed {
    std::span<const uint8_t> chunk_sizes;  // one less than each chunk, cycled; none: single bytes
    bool whole = false;                    // everything in one write instead
    bool breaks = false;                   // the writer goes away without finishing
    size_t capacity = 1;                   // writes the duplex holds unread

    [[nodiscard]] size_t chunk(size_t index, size_t left) const {
        if (whole) return left;
        if (chunk_sizes.empty()) return 1;
        return std::min(left, size_t{chunk_sizes[index % chunk_sizes.size()]} + 1);
    }
};

struct StreamRead {
    std::vector<Result<Frame>> results;  // up to and with the first failure
    std::vector<size_t> taken;           // bytes taken from the stream after each read
    std::vector<size_t> largest;         // the largest allocation during each read
};

awaitable<void> feed_stream(std::unique_ptr<ByteWriter> writer, std::span<const uint8_t> stream, Feed feed) {
    size_t at = 0;
    for (size_t i = 0; at < stream.size(); ++i) {
        const size_t n = feed.chunk(i, stream.size() - at);
        Result<void> sent = co_await writer->write_all(stream.subspan(at, n));
        if (!sent) co_return;  // the reader has gone
        at += n;
    }
    // Dropping the writer unfinished breaks the stream off after what was written.
    if (!feed.breaks) (void)co_await writer->finish();
}

awaitable<void> read_stream(std::unique_ptr<ByteReader> stream, size_t reads, StreamRead& out) {
    CountingReader reader(*stream);
    for (size_t i = 0; i < reads; ++i) {
        largest_allocation = 0;
        watching = true;
        Result<Frame> frame = co_await read_frame(reader);
        watching = false;
        out.largest.push_back(largest_allocation);
        out.taken.push_back(reader.taken);
        out.results.push_back(std::move(frame));
        if (!out.results.back()) break;
    }
}

StreamRead read_frames(std::span<const uint8_t> stream, const Feed& feed) {
    boost::asio::io_context context;
    auto [near, far] = memory_duplex(feed.capacity);
    StreamRead out;
    bool fed = false;
    bool read = false;
    // Each frame takes at least its prefix, so the read after these fails.
    const size_t reads = stream.size() / 4 + 1;
    start(context, feed_stream(std::move(near.writer), stream, feed), fed);
    start(context, read_stream(std::move(far.reader), reads, out), read);
    run_until_idle(context);
    FUZZ_REQUIRE(read, "read_frame still waits on a stream that has ended, " + hex_preview(stream));
    FUZZ_REQUIRE(fed, "the writer still waits after the reader has gone");
    return out;
}

awaitable<void> write_one(ByteWriter& writer, const Frame& frame, Result<void>& sent) {
    sent = co_await write_frame(writer, frame);
}

// What write_frame writes for `frame`, checked to be the length and then the body.
Bytes written(const Frame& frame) {
    boost::asio::io_context context;
    RecordingWriter writer;
    Result<void> sent = CoreError::closed();
    bool done = false;
    start(context, write_one(writer, frame, sent), done);
    run_until_idle(context);
    FUZZ_REQUIRE(done && sent.ok(), "write_frame did not end or failed");
    FUZZ_REQUIRE(!writer.finished, "write_frame finished the stream");
    const std::string body = frame_to_json(frame);
    const auto length = static_cast<uint32_t>(body.size());
    const Bytes prefix = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                          static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    FUZZ_REQUIRE(writer.writes.size() == 2 && writer.writes[0] == prefix &&
                     writer.writes[1] == Bytes(body.begin(), body.end()),
                 "write_frame did not write the length and the body of " + body);
    Bytes all = writer.writes[0];
    all.insert(all.end(), writer.writes[1].begin(), writer.writes[1].end());
    return all;
}

// A frame as it is written, read back, and written again.
void check_written(const Frame& frame) {
    const std::string body = frame_to_json(frame);
    FUZZ_REQUIRE(body.starts_with("{\"t\":\"" + std::string(frame.tag()) + "\""), body);
    FUZZ_REQUIRE(nlohmann::ordered_json::parse(body).dump() == body, "not compact: " + body);
    const auto again = parse_frame(body);
    FUZZ_REQUIRE(again.ok() && *again == frame, "its own body reads as " + describe(again));
    FUZZ_REQUIRE(frame_to_json(*again) == body, "writing is not stable: " + body);

    const Bytes bytes = written(frame);
    const StreamRead back = read_frames(bytes, Feed{.whole = true});
    FUZZ_REQUIRE(!back.results.empty(), "nothing read back");
    const Result<Frame>& first = back.results.front();
    if (body.size() > MAX_FRAME_LEN) {
        FUZZ_REQUIRE(!first && first.error() == CoreError::protocol("control frame too large"),
                     "a body of " + std::to_string(body.size()) + " bytes read back as " + describe(first));
        return;
    }
    FUZZ_REQUIRE(first.ok() && *first == frame, "read back as " + describe(first) + ", written " + body);
    FUZZ_REQUIRE(back.taken.front() == bytes.size(), "read back without taking the whole frame");
    FUZZ_REQUIRE(written(*first) == bytes, "written again differently: " + body);
}

void check_body(std::string_view body) {
    const auto frame = parse_frame(body);
    const auto tree = parse_json(body);
    if (!tree) {
        FUZZ_REQUIRE(!frame && frame.error() == tree.error(),
                     "a body that is no JSON read as " + describe(frame));
        return;
    }
    const auto expected = reference_frame(*tree);
    FUZZ_REQUIRE(same(frame, expected),
                 "parse_frame gave " + describe(frame) + ", wanted " + describe(expected));

    RdpCredentials read_credentials;
    const auto read = read_json(*tree, read_credentials);
    const auto fault = first_fault(*tree, kCredentials);
    FUZZ_REQUIRE(read.ok() == !fault, std::string("read_json of RdpCredentials ") +
                                          (read ? "took it" : "refused: " + read.error().text()));
    if (read) {
        const RdpCredentials wanted = credentials(*tree);
        FUZZ_REQUIRE(read_credentials.user == wanted.user && read_credentials.pass == wanted.pass,
                     "read_json of RdpCredentials read other texts");
    } else {
        FUZZ_REQUIRE(read.error() == refusal_error(*fault),
                     read.error().describe() + ", wanted " + refusal_error(*fault).describe());
    }

    if (!frame) return;
    check_written(*frame);
    if (const auto* pake = frame->get_if<Frame::Pake>()) check_unb64(pake->msg);
    if (const auto* confirm = frame->get_if<Frame::Confirm>()) check_unb64(confirm->mac);
}

// ---- The reference stream reader ----

struct ReferenceRead {
    StreamRead read;                         // results and bytes taken; no allocations
    std::vector<std::string_view> bodies;    // of the frames whose body was read
    std::optional<uint32_t> refused_length;  // the length over the limit, if one stops it
};

ReferenceRead reference_stream(std::span<const uint8_t> stream) {
    ReferenceRead out;
    const auto stop = [&](CoreError error, size_t taken) {
        out.read.results.emplace_back(std::move(error));
        out.read.taken.push_back(taken);
        return out;
    };
    size_t at = 0;
    while (true) {
        if (stream.size() - at < 4) return stop(CoreError::closed(), stream.size());
        const uint32_t length = (uint32_t{stream[at]} << 24) | (uint32_t{stream[at + 1]} << 16) |
                                (uint32_t{stream[at + 2]} << 8) | uint32_t{stream[at + 3]};
        if (length > MAX_FRAME_LEN) {
            out.refused_length = length;
            return stop(CoreError::protocol("control frame too large"), at + 4);
        }
        if (stream.size() - at - 4 < length) return stop(CoreError::closed(), stream.size());
        const std::string_view body(reinterpret_cast<const char*>(stream.data() + at + 4), length);
        at += 4 + length;
        out.bodies.push_back(body);
        out.read.results.push_back(parse_frame(body));
        out.read.taken.push_back(at);
        if (!out.read.results.back()) return out;
    }
}

void check_stream(std::span<const uint8_t> stream, const Feed& chunked) {
    const ReferenceRead reference = reference_stream(stream);
    for (std::string_view body : reference.bodies) check_body(body);
    const StreamRead& expected = reference.read;
    Feed whole = chunked;
    whole.whole = true;
    for (const Feed& feed : {whole, chunked}) {
        const StreamRead got = read_frames(stream, feed);
        const std::string how = feed.whole ? "fed whole" : "fed in chunks";
        FUZZ_REQUIRE(got.results.size() == expected.results.size(),
                     how + ": " + std::to_string(got.results.size()) + " reads, wanted " +
                         std::to_string(expected.results.size()) + " from " + hex_preview(stream));
        for (size_t i = 0; i < got.results.size(); ++i) {
            const std::string which = how + ", read " + std::to_string(i);
            FUZZ_REQUIRE(
                same(got.results[i], expected.results[i]),
                which + " gave " + describe(got.results[i]) + ", wanted " + describe(expected.results[i]));
            FUZZ_REQUIRE(got.taken[i] == expected.taken[i], which + " left " + std::to_string(got.taken[i]) +
                                                                " bytes taken, wanted " +
                                                                std::to_string(expected.taken[i]));
        }
        // A refused length: its body's buffer was never made. Every other allocation during
        // the read is a chunk of the stream or smaller.
        if (reference.refused_length && *reference.refused_length > stream.size()) {
            FUZZ_REQUIRE(got.largest.back() < *reference.refused_length,
                         how + ": an allocation of " + std::to_string(got.largest.back()) +
                             " bytes for a refused length of " + std::to_string(*reference.refused_length));
        }
    }
}

}  // namespace
}  // namespace pelmora::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    __sanitizer_install_malloc_and_free_hooks(pelmora::fuzz::on_allocation, pelmora::fuzz::on_release);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace pelmora::fuzz;
    if (size == 0) return 0;
    const uint8_t control = data[size - 1];
    const size_t count = std::min<size_t>(control & 0x07, size - 1);
    const std::span<const uint8_t> stream(data, size - 1 - count);
    const Feed feed{.chunk_sizes = {data + stream.size(), count},
                    .breaks = (control & 0x08) != 0,
                    .capacity = size_t{1} + ((control >> 4) & 0x03)};

    const std::string_view text = text_of(stream.data(), stream.size());
    check_body(text);
    check_unb64(text);
    check_stream(stream, feed);
    return 0;
}
