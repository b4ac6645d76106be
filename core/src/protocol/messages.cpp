/*
 * Turns signals, modes and reject reasons into JSON and back, and reads modes from binary call
 * buffers. A signal's position in the variant ties everything together: it picks the tag when
 * writing, and the tag's position picks the reader when reading. Each case then has its own
 * read_case and write_case overload, chosen by type. Failures travel back as Result errors, while
 * an enum value outside its known range, met when writing a name, goes to fatal.
 */
#include "protocol/messages.h"

#include <array>

namespace pelmora {

namespace {

// In the order of the cases of `Signal::Case`.
constexpr std::array<std::string_view, 7> kSignalTags = {
    "offer", "answer", "reject", "bye", "relay-socket", "relay-grant", "error",
};
// Positions here are 0 and 1, but the Mode numbers are 1 and 2, so a position must be mapped to a
// Mode and never cast.
constexpr std::array<std::string_view, 2> kModeNames = {"session", "share"};
// Must follow the order of RejectReason, which counts from 0: names are found by casting the enum
// to an index, and reasons by casting the index back.
constexpr std::array<std::string_view, 5> kRejectReasonNames = {
    "unknown-device", "busy", "mode-unavailable", "declined", "locked",
};

using F = JsonField;

// ---- Reading, one function per case ----

Result<void> read_case(const JsonValue& value, Signal::Offer& out) {
    // Each field binds a JSON key to a member of `out`. A missing "relay" is an error although the
    // struct has a default for it; a missing "fallback" is accepted and leaves false, which
    // matches the writer omitting it.
    return read_record(value, "Offer",
                       {
                           F::required("v", out.v),
                           F::required("sid", out.sid),
                           F::required("from", out.from),
                           F::required("to", out.to),
                           F::required("mode", out.mode),
                           F::required("ice", out.ice),
                           F::required("relay", out.relay),
                           F::defaulted("fallback", out.fallback),
                       });
}

Result<void> read_case(const JsonValue& value, Signal::Answer& out) {
    return read_record(value, "Answer",
                       {
                           F::required("v", out.v),
                           F::required("sid", out.sid),
                           F::required("from", out.from),
                           F::required("to", out.to),
                           F::required("ice", out.ice),
                       });
}

Result<void> read_case(const JsonValue& value, Signal::Reject& out) {
    return read_record(value, "Reject",
                       {
                           F::required("v", out.v),
                           F::required("sid", out.sid),
                           F::required("from", out.from),
                           F::required("to", out.to),
                           F::required("reason", out.reason),
                       });
}

Result<void> read_case(const JsonValue& value, Signal::Bye& out) {
    return read_record(value, "Bye",
                       {
                           F::required("v", out.v),
                           F::required("sid", out.sid),
                           F::required("from", out.from),
                           F::required("to", out.to),
                       });
}

Result<void> read_case(const JsonValue& value, Signal::RelaySocket& out) {
    return read_record(value, "RelaySocket",
                       {
                           F::required("sid", out.sid),
                           F::required("to", out.to),
                       });
}

Result<void> read_case(const JsonValue& value, Signal::RelayGrant& out) {
    return read_record(value, "RelayGrant",
                       {
                           F::required("sid", out.sid),
                           F::required("url", out.url),
                           F::required("token", out.token),
                           F::required("ttl", out.ttl),
                       });
}

Result<void> read_case(const JsonValue& value, Signal::Error& out) {
    // "sid" may be missing here, unlike in the other cases; it then stays empty, meaning that the
    // error belongs to no session.
    return read_record(value, "Error",
                       {
                           F::defaulted("sid", out.sid),
                           F::required("code", out.code),
                       });
}

// Gives the reader of every case the same signature, so that read_signal can keep them in one
// table. The case is wrapped in a Signal only after its record was read completely; a failed read
// drops the partly filled value.
template <typename Case>
Result<Signal> read_as(const JsonValue& value) {
    Case result;
    if (auto read = read_case(value, result); !read) return std::move(read).error();
    return Signal(std::move(result));
}

// ---- Writing, one function per case ----

void write_ice(JsonWriter& w, const IceParams& ice) {
    w.begin_object();
    w.key("ufrag").string(ice.ufrag);
    w.key("pwd").string(ice.pwd);
    w.key("cands").strings(ice.cands);
    w.end_object();
}

// The members shared by offer, answer, reject and bye, written first and in this order. The relay
// and error cases carry no version or sender and write their own members instead.
void write_peer_header(JsonWriter& w, uint8_t v, const std::string& sid, const std::string& from,
                       const std::string& to) {
    w.key("v").integer(v);
    w.key("sid").string(sid);
    w.key("from").string(from);
    w.key("to").string(to);
}

void write_case(JsonWriter& w, const Signal::Offer& s) {
    write_peer_header(w, s.v, s.sid, s.from, s.to);
    w.key("mode").string(mode_name(s.mode));
    w.key("ice");
    write_ice(w, s.ice);
    w.key("relay").boolean(s.relay);
    // Written only when true: an offer without fallback has no such key, and reading it back
    // yields false again.
    if (s.fallback) w.key("fallback").boolean(true);
}

void write_case(JsonWriter& w, const Signal::Answer& s) {
    write_peer_header(w, s.v, s.sid, s.from, s.to);
    w.key("ice");
    write_ice(w, s.ice);
}

void write_case(JsonWriter& w, const Signal::Reject& s) {
    write_peer_header(w, s.v, s.sid, s.from, s.to);
    w.key("reason").string(reject_reason_name(s.reason));
}

void write_case(JsonWriter& w, const Signal::Bye& s) { write_peer_header(w, s.v, s.sid, s.from, s.to); }

void write_case(JsonWriter& w, const Signal::RelaySocket& s) {
    w.key("sid").string(s.sid);
    w.key("to").string(s.to);
}

void write_case(JsonWriter& w, const Signal::RelayGrant& s) {
    w.key("sid").string(s.sid);
    w.key("url").string(s.url);
    w.key("token").string(s.token);
    w.key("ttl").integer(s.ttl);
}

void write_case(JsonWriter& w, const Signal::Error& s) {
    // Written even when empty, so the key is present in the output although the reader does not
    // insist on it.
    w.key("sid").string(s.sid);
    w.key("code").string(s.code);
}

CoreError invalid_mode(int32_t number) {
    return CoreError::protocol("Invalid Mode enum value: " + std::to_string(number));
}

}  // namespace

// ---- Signal ----

const std::string& Signal::sid() const {
    // The lambda names its reference return type on purpose. Without it the lambda would return a
    // copy, and the function would hand out a reference to a destroyed string. The result stays
    // valid only as long as this signal holds the same case.
    return std::visit([](const auto& s) -> const std::string& { return s.sid; }, value);
}

std::string_view Signal::type() const { return kSignalTags[value.index()]; }

std::string signal_to_json(const Signal& signal) {
    JsonWriter w(256);
    w.begin_object();
    w.key("type").string(signal.type());
    // Overload resolution picks the writer for the held case, so a new case without a write_case
    // does not compile.
    std::visit([&w](const auto& s) { write_case(w, s); }, signal.value);
    w.end_object();
    return std::move(w).take();
}

Result<Signal> read_signal(const JsonValue& value) {
    using Reader = Result<Signal> (*)(const JsonValue&);
    // Same order as kSignalTags and Signal::Case: "bye" is position 3 in all three. A new case
    // needs its entry at the same position in each.
    static constexpr std::array<Reader, kSignalTags.size()> kReaders = {
        read_as<Signal::Offer>, read_as<Signal::Answer>,      read_as<Signal::Reject>,
        read_as<Signal::Bye>,   read_as<Signal::RelaySocket>, read_as<Signal::RelayGrant>,
        read_as<Signal::Error>,
    };
    // Compares only the counts. Two swapped entries, or a reader missing at the end of the table
    // (a null pointer), would still compile.
    static_assert(std::variant_size_v<Signal::Case> == kSignalTags.size());
    auto tag = read_tag(value, "type", kSignalTags, "Signal");
    if (!tag) return std::move(tag).error();
    return kReaders[*tag](value);
}

Result<Signal> parse_signal(std::string_view text) {
    auto value = parse_json(text);
    if (!value) return std::move(value).error();
    return read_signal(*value);
}

// ---- Names ----

std::string_view mode_name(Mode mode) {
    switch (mode) {
        case Mode::Session: return kModeNames[0];
        case Mode::Share: return kModeNames[1];
    }
    // Reached only by a value cast from a number other than 1 or 2.
    fatal("mode");
}

Result<Mode> mode_from_name(std::string_view name) {
    if (name == kModeNames[0]) return Mode::Session;
    if (name == kModeNames[1]) return Mode::Share;
    return CoreError::protocol("unknown variant `" + std::string(name) + "`, expected `session` or `share`");
}

std::string_view reject_reason_name(RejectReason reason) {
    const auto index = static_cast<size_t>(reason);
    // Checked before the lookup, since an enum can hold a number beyond its named values; 5 is the
    // first one refused.
    if (index >= kRejectReasonNames.size()) fatal("reject reason");
    return kRejectReasonNames[index];
}

Result<RejectReason> reject_reason_from_name(std::string_view name) {
    for (size_t i = 0; i < kRejectReasonNames.size(); ++i) {
        if (kRejectReasonNames[i] == name) return static_cast<RejectReason>(i);
    }
    // Builds the list for the fault text from the table, so new names appear by themselves:
    // "`unknown-device`, `busy`, …".
    std::string expected;
    for (size_t i = 0; i < kRejectReasonNames.size(); ++i) {
        expected += (i == 0 ? "`" : ", `") + std::string(kRejectReasonNames[i]) + "`";
    }
    return CoreError::protocol("unknown variant `" + std::string(name) + "`, expected one of " + expected);
}

std::string modes_to_json(std::span<const Mode> modes) {
    JsonWriter w(32);
    w.begin_array();
    for (Mode mode : modes) w.string(mode_name(mode));
    w.end_array();
    return std::move(w).take();
}

Result<std::vector<Mode>> modes_from_json(const JsonValue& value) {
    std::vector<Mode> modes;
    if (auto read = read_json(value, modes); !read) return std::move(read).error();
    return modes;
}

Result<void> read_json(const JsonValue& value, Mode& out) {
    auto index = read_name(value, kModeNames);
    if (!index) return std::move(index).error();
    // `out` is assigned only after the name was recognized, so a failed read leaves it unchanged.
    out = *index == 0 ? Mode::Session : Mode::Share;
    return success();
}

Result<void> read_json(const JsonValue& value, RejectReason& out) {
    auto index = read_name(value, kRejectReasonNames);
    if (!index) return std::move(index).error();
    out = static_cast<RejectReason>(*index);
    return success();
}

Result<void> read_json(const JsonValue& value, IceParams& out) {
    return read_record(value, "IceParams",
                       {
                           F::required("ufrag", out.ufrag),
                           F::required("pwd", out.pwd),
                           F::required("cands", out.cands),
                       });
}

// ---- Call boundary ----

Result<Mode> read_mode(BufferReader& reader) {
    // Takes one number and leaves the reader behind it, so calls can follow one another. 0, 3 or a
    // negative number fails, for example with "Invalid Mode enum value: 3".
    auto number = reader.read_i32();
    if (!number) return std::move(number).error();
    if (*number == 1) return Mode::Session;
    if (*number == 2) return Mode::Share;
    return invalid_mode(*number);
}

Result<Mode> mode_from_buffer(std::span<const uint8_t> buffer) {
    BufferReader reader(buffer);
    auto mode = read_mode(reader);
    if (!mode) return mode;
    // Bytes left after the mode make the whole argument invalid, even though the mode itself was
    // read correctly.
    if (auto done = reader.finish(); !done) return std::move(done).error();
    return mode;
}

Result<std::vector<Mode>> read_modes(BufferReader& reader) {
    auto count = reader.read_count();
    if (!count) return std::move(count).error();
    std::vector<Mode> modes;
    // The count comes from outside: grow as elements actually arrive, at most what fits.
    modes.reserve(std::min(*count, reader.remaining() / 4));
    // The loop trusts the elements, not the count: with a count of 1000 and 8 bytes left, room for
    // 2 modes is reserved and the third read fails. One bad mode discards those already read.
    for (size_t i = 0; i < *count; ++i) {
        auto mode = read_mode(reader);
        if (!mode) return std::move(mode).error();
        modes.push_back(*mode);
    }
    return modes;
}

Result<std::vector<Mode>> modes_from_buffer(std::span<const uint8_t> buffer) {
    BufferReader reader(buffer);
    auto modes = read_modes(reader);
    if (!modes) return modes;
    // The end is checked here and not in read_modes, which must also work in the middle of a
    // larger argument.
    if (auto done = reader.finish(); !done) return std::move(done).error();
    return modes;
}

}  // namespace pelmora
