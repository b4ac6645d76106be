// The control channel's frames: parse_frame with read_json of the sign-in, unb64, and
// read_frame / write_frame over the in-memory duplex.
//
// The input ends in a control byte: its low three bits give how many bytes before it are
// chunk sizes (each byte is one less than its chunk; none means one byte at a time), bit 3
// ends the stream by dropping the writer instead of finishing it, bits 4 and 5 are one less
// than the duplex's capacity. Everything before the chunk sizes is at once one frame body and
// a stream of frames. Properties:
//  - parse_frame accepts a body exactly when a reference reader written here from the record
//    rules of util/json.h does, reads the same frame, and refuses with the fault the reference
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
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "control.h"
#include "support/check.h"
#include "support/idle_run.h"
#include "util/byte_stream.h"
#include "util/codec.h"
#include "util/json.h"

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

CoreError fault_at(JsonPosition at, const std::string& message) {
    return CoreError::protocol(message + " at line " + std::to_string(at.line) + " column " +
                               std::to_string(at.column));
}

CoreError type_fault(const JsonValue& value, std::string_view expected) {
    return fault_at(value.position(),
                    "invalid type: " + value.describe() + ", expected " + std::string(expected));
}

enum class Kind { U8, Flag, Modes, Text, Credentials };

struct Rule {
    std::string_view name;
    Kind kind;
    bool required;
};

// The fields of each case, in declared order, by the index of its tag.
constexpr std::array<std::string_view, 6> kTags = {
    "client-hello", "hello", "pake", "confirm", "ready", "deny",
};
const std::vector<Rule> kCaseRules[kTags.size()] = {
    {{"v", Kind::U8, true}},
    {{"v", Kind::U8, true}, {"password", Kind::Flag, true}, {"modes", Kind::Modes, true}},
    {{"msg", Kind::Text, true}},
    {{"mac", Kind::Text, true}},
    {{"rdp", Kind::Credentials, false}},
    {{"reason", Kind::Text, true}},
};
const std::vector<Rule> kCredentialRules = {{"user", Kind::Text, true}, {"pass", Kind::Text, true}};

using Value = std::variant<uint8_t, bool, std::vector<Mode>, std::string, std::optional<RdpCredentials>>;
using Record = std::map<std::string_view, Value>;

Result<Record> reference_record(const JsonValue& value, std::string_view record,
                                const std::vector<Rule>& rules);

Result<Value> reference_value(const JsonValue& value, Kind kind) {
    switch (kind) {
        case Kind::U8: {
            if (value.kind() != JsonValue::Kind::Integer) return type_fault(value, "u8");
            const auto number = value.as_u64();
            if (!number || *number > 255) {
                return fault_at(value.position(), "invalid value: " + value.describe() + ", expected u8");
            }
            return Value(static_cast<uint8_t>(*number));
        }
        case Kind::Flag: {
            const auto flag = value.as_bool();
            if (!flag) return type_fault(value, "a boolean");
            return Value(*flag);
        }
        case Kind::Text: {
            const std::string* text = value.as_string();
            if (text == nullptr) return type_fault(value, "a string");
            return Value(*text);
        }
        case Kind::Modes: {
            const auto* items = value.as_array();
            if (items == nullptr) return type_fault(value, "a sequence");
            std::vector<Mode> modes;
            for (const JsonValue& item : *items) {
                const std::string* name = item.as_string();
                if (name == nullptr) return type_fault(item, "variant identifier");
                if (*name != "session" && *name != "share") {
                    return fault_at(item.position(),
                                    "unknown variant `" + *name + "`, expected `session` or `share`");
                }
                modes.push_back(*name == "session" ? Mode::Session : Mode::Share);
            }
            return Value(std::move(modes));
        }
        case Kind::Credentials: {
            if (value.is_null()) return Value(std::optional<RdpCredentials>());
            auto record = reference_record(value, "RdpCredentials", kCredentialRules);
            if (!record) return std::move(record).error();
            return Value(std::optional<RdpCredentials>(RdpCredentials{
                std::get<std::string>(record->at("user")), std::get<std::string>(record->at("pass"))}));
        }
    }
    return type_fault(value, "nothing");
}

// Members in document order: a field's value is read where it stands, a field given twice is
// refused at its second key, other members are skipped; then the first missing required field.
Result<Record> reference_record(const JsonValue& value, std::string_view record,
                                const std::vector<Rule>& rules) {
    const auto* members = value.as_object();
    if (members == nullptr) return type_fault(value, "struct " + std::string(record));
    Record found;
    for (const JsonValue::Member& member : *members) {
        const auto rule =
            std::find_if(rules.begin(), rules.end(), [&](const Rule& r) { return r.name == member.key; });
        if (rule == rules.end()) continue;
        if (found.contains(rule->name)) {
            return fault_at(member.key_position, "duplicate field `" + member.key + "`");
        }
        auto read = reference_value(member.value, rule->kind);
        if (!read) return std::move(read).error();
        found.emplace(rule->name, std::move(*read));
    }
    for (const Rule& rule : rules) {
        if (rule.required && !found.contains(rule.name)) {
            return fault_at(value.end_position(), "missing field `" + std::string(rule.name) + "`");
        }
    }
    return found;
}

Result<size_t> reference_tag(const JsonValue& value) {
    const auto* members = value.as_object();
    if (members == nullptr) return type_fault(value, "internally tagged enum Frame");
    std::optional<size_t> tag;
    for (const JsonValue::Member& member : *members) {
        if (member.key != "t") continue;
        if (tag) return fault_at(member.key_position, "duplicate field `t`");
        const std::string* name = member.value.as_string();
        if (name == nullptr) return type_fault(member.value, "variant identifier");
        const auto known = std::find(kTags.begin(), kTags.end(), *name);
        if (known == kTags.end()) {
            return fault_at(
                member.value.position(),
                "unknown variant `" + *name +
                    "`, expected one of `client-hello`, `hello`, `pake`, `confirm`, `ready`, `deny`");
        }
        tag = static_cast<size_t>(known - kTags.begin());
    }
    if (!tag) return fault_at(value.end_position(), "missing field `t`");
    return *tag;
}

Result<Frame> reference_frame(const JsonValue& value) {
    const auto tag = reference_tag(value);
    if (!tag) return tag.error();
    auto read = reference_record(value, kTags[*tag], kCaseRules[*tag]);
    if (!read) return std::move(read).error();
    Record& f = *read;
    const auto text = [&](std::string_view name) { return std::get<std::string>(f.at(name)); };
    switch (*tag) {
        case 0: return Frame(Frame::ClientHello{std::get<uint8_t>(f.at("v"))});
        case 1:
            return Frame(Frame::Hello{std::get<uint8_t>(f.at("v")), std::get<bool>(f.at("password")),
                                      std::get<std::vector<Mode>>(f.at("modes"))});
        case 2: return Frame(Frame::Pake{text("msg")});
        case 3: return Frame(Frame::Confirm{text("mac")});
        case 4: {
            const auto rdp = f.find("rdp");
            if (rdp == f.end()) return Frame(Frame::Ready{});
            return Frame(Frame::Ready{std::get<std::optional<RdpCredentials>>(rdp->second)});
        }
        default: return Frame(Frame::Deny{text("reason")});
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

    RdpCredentials credentials;
    const auto read = read_json(*tree, credentials);
    const auto wanted = reference_record(*tree, "RdpCredentials", kCredentialRules);
    FUZZ_REQUIRE(read.ok() == wanted.ok(), std::string("read_json of RdpCredentials ") +
                                               (read ? "took it" : "refused: " + read.error().text()));
    if (read) {
        FUZZ_REQUIRE(credentials.user == std::get<std::string>(wanted->at("user")) &&
                         credentials.pass == std::get<std::string>(wanted->at("pass")),
                     "read_json of RdpCredentials read other texts");
    } else {
        FUZZ_REQUIRE(read.error() == wanted.error(),
                     read.error().describe() + ", wanted " + wanted.error().describe());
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
