// The peer signal reader (parse_signal, read_signal) and the mode list reader
// (modes_from_json), against a reference reader written here from the field tables.
//
// Properties:
//  - a signal is accepted exactly when the reference accepts it: one object, one "type" naming
//    a case, each field of the case at most once and of its type, every required field there,
//    anything else skipped; and the values read are the reference's;
//  - a refusal is Protocol with the position where the fault was met;
//  - parse_signal and read_signal over the parsed tree give the same result;
//  - what signal_to_json writes is compact, has "type" first, and reads back as the same
//    signal, and writing that again gives the same bytes;
//  - modes_from_json takes exactly arrays of mode names, and modes_to_json writes them back.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <optional>

#include "protocol/messages.h"
#include "support/check.h"

namespace pelmora::fuzz {
namespace {

// Mode and Reason are texts limited to a fixed list, and Ice is a nested object with a field table
// of its own. A new value here needs its branch in well_typed, which otherwise falls through to
// false and refuses the field.
enum class Type { Text, TextList, U8, U32, Bool, Mode, Reason, Ice };

// The required flag governs absence alone. An optional field that is present must still have its
// type and appear once, so an offer with "fallback":"yes" is refused, while one without "fallback"
// is read.
struct FieldSpec {
    std::string_view name;
    Type type;
    bool required;
};

// The order of the fields carries no meaning, since find_fields matches them by name.
struct CaseSpec {
    std::string_view tag;
    std::vector<FieldSpec> fields;
};

// A row's position is its case number in the switch of reference_signal, so rows and switch
// branches must move together: "offer" is 0 and "error" is 6, which the default branch takes.
const std::array<CaseSpec, 7> kCases = {{
    {"offer",
     {{"v", Type::U8, true},
      {"sid", Type::Text, true},
      {"from", Type::Text, true},
      {"to", Type::Text, true},
      {"mode", Type::Mode, true},
      {"ice", Type::Ice, true},
      {"relay", Type::Bool, true},
      {"fallback", Type::Bool, false}}},
    {"answer",
     {{"v", Type::U8, true},
      {"sid", Type::Text, true},
      {"from", Type::Text, true},
      {"to", Type::Text, true},
      {"ice", Type::Ice, true}}},
    {"reject",
     {{"v", Type::U8, true},
      {"sid", Type::Text, true},
      {"from", Type::Text, true},
      {"to", Type::Text, true},
      {"reason", Type::Reason, true}}},
    {"bye",
     {{"v", Type::U8, true},
      {"sid", Type::Text, true},
      {"from", Type::Text, true},
      {"to", Type::Text, true}}},
    {"relay-socket", {{"sid", Type::Text, true}, {"to", Type::Text, true}}},
    {"relay-grant",
     {{"sid", Type::Text, true},
      {"url", Type::Text, true},
      {"token", Type::Text, true},
      {"ttl", Type::U32, true}}},
    {"error", {{"sid", Type::Text, false}, {"code", Type::Text, true}}},
}};

// Position 0 is read as Mode::Session and the other as Mode::Share, both in reference_signal and
// in check_modes. A third name would silently become Share there.
constexpr std::array<std::string_view, 2> kModes = {"session", "share"};
// The position is cast straight to RejectReason, so this order must follow the values of that
// enum.
constexpr std::array<std::string_view, 5> kReasons = {"unknown-device", "busy", "mode-unavailable",
                                                      "declined", "locked"};

// A value that is not a string and a string that is not listed both give nullopt. The comparison
// is exact, so "Share" does not match "share".
std::optional<size_t> index_of(const JsonValue& value, std::span<const std::string_view> names) {
    const std::string* text = value.as_string();
    if (text == nullptr) return std::nullopt;
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == *text) return i;
    }
    return std::nullopt;
}

// All three are required, which is what lets ice() dereference them without a check.
const FieldSpec kIceFields[] = {
    {"ufrag", Type::Text, true}, {"pwd", Type::Text, true}, {"cands", Type::TextList, true}};

// The members of an object that the fields name, each at most once; none on any fault.
using Found = std::map<std::string_view, const JsonValue*>;

// Declared ahead because find_fields and well_typed call each other: an Ice value is itself an
// object with fields. The recursion stops after one level, as kIceFields holds no Ice field.
bool well_typed(const JsonValue& value, Type type);

// Walks the members of the object rather than the fields, so that a repeated name is noticed. A
// member that no field names is passed over, whatever its type and however often it appears. The
// result points into the tree, which must outlive it.
std::optional<Found> find_fields(const JsonValue& object, std::span<const FieldSpec> fields) {
    const auto* members = object.as_object();
    if (members == nullptr) return std::nullopt;
    Found found;
    for (const auto& member : *members) {
        for (const FieldSpec& field : fields) {
            if (field.name != member.key) continue;
            // Testing for an earlier entry before storing is what refuses {"sid":"a","sid":"b"};
            // assigning straight to the map would keep the last value and hide the repeat.
            if (found.contains(field.name) || !well_typed(member.value, field.type)) return std::nullopt;
            found[field.name] = &member.value;
        }
    }
    // Absence can be judged only after the last member has been seen, because members may come in
    // any order.
    for (const FieldSpec& field : fields) {
        if (field.required && !found.contains(field.name)) return std::nullopt;
    }
    return found;
}

bool well_typed(const JsonValue& value, Type type) {
    switch (type) {
        case Type::Text: return value.as_string() != nullptr;
        case Type::TextList: {
            const auto* items = value.as_array();
            return items != nullptr && std::all_of(items->begin(), items->end(), [](const JsonValue& item) {
                       return item.as_string() != nullptr;
                   });
        }
        // 255 passes and 256 is refused, so the later cast of "v" to uint8_t loses nothing.
        case Type::U8: return value.as_u64() && *value.as_u64() <= 0xff;
        // The same bound for 32 bits: 4294967295 passes and 4294967296 does not, which covers the
        // cast of "ttl".
        case Type::U32: return value.as_u64() && *value.as_u64() <= 0xffffffffu;
        case Type::Bool: return value.as_bool().has_value();
        case Type::Mode: return index_of(value, kModes).has_value();
        case Type::Reason: return index_of(value, kReasons).has_value();
        // The fields found are dropped here; ice() looks them up again once the whole signal is
        // accepted.
        case Type::Ice: return find_fields(value, kIceFields).has_value();
    }
    return false;
}

// A missing field reads as an empty string. Only the "sid" of an error may be missing, so an error
// without "sid" and one with "sid":"" give equal signals.
std::string text(const Found& f, std::string_view name) {
    const auto it = f.find(name);
    return it == f.end() ? std::string() : *it->second->as_string();
}
// at() throws on a missing name, so this is for required fields only, here "v" and "ttl".
uint64_t number(const Found& f, std::string_view name) { return *f.at(name)->as_u64(); }
// A missing flag reads as false, which gives an offer without "fallback" its value.
bool flag(const Found& f, std::string_view name) {
    const auto it = f.find(name);
    return it != f.end() && *it->second->as_bool();
}

// Call it only on a value that passed well_typed as Ice: each find result is dereferenced
// unchecked. That check also ruled out repeated names, so it does not matter which occurrence find
// returns.
IceParams ice(const JsonValue& value) {
    IceParams out;
    out.ufrag = *value.find("ufrag")->as_string();
    out.pwd = *value.find("pwd")->as_string();
    for (const JsonValue& item : *value.find("cands")->as_array()) out.cands.push_back(*item.as_string());
    return out;
}

// The reference reading of a tree: the signal, or none when it must be refused.
std::optional<Signal> reference_signal(const JsonValue& value) {
    const auto* members = value.as_object();
    if (members == nullptr) return std::nullopt;
    std::optional<size_t> tag;
    // The loop goes on after a match so that a second "type" is met, and refused even when it
    // repeats the same name.
    for (const auto& member : *members) {
        if (member.key != "type") continue;
        if (tag) return std::nullopt;
        // index_of takes a run of names, so the tags are gathered from the rows in the same order,
        // and the index found is also the index into kCases.
        std::array<std::string_view, kCases.size()> tags;
        for (size_t i = 0; i < kCases.size(); ++i) tags[i] = kCases[i].tag;
        tag = index_of(member.value, tags);
        if (!tag) return std::nullopt;
    }
    if (!tag) return std::nullopt;
    // No case lists "type" among its fields, so find_fields skips it like an unknown member.
    const auto found = find_fields(value, kCases[*tag].fields);
    if (!found) return std::nullopt;
    const Found& f = *found;
    // Read on demand, because relay-socket, relay-grant and error have no "v" and number() would
    // throw for them.
    const auto v = [&] { return static_cast<uint8_t>(number(f, "v")); };
    switch (*tag) {
        case 0:
            return Signal::Offer{v(),
                                 text(f, "sid"),
                                 text(f, "from"),
                                 text(f, "to"),
                                 *index_of(*f.at("mode"), kModes) == 0 ? Mode::Session : Mode::Share,
                                 ice(*f.at("ice")),
                                 flag(f, "relay"),
                                 flag(f, "fallback")};
        case 1: return Signal::Answer{v(), text(f, "sid"), text(f, "from"), text(f, "to"), ice(*f.at("ice"))};
        case 2:
            return Signal::Reject{v(), text(f, "sid"), text(f, "from"), text(f, "to"),
                                  static_cast<RejectReason>(*index_of(*f.at("reason"), kReasons))};
        case 3: return Signal::Bye{v(), text(f, "sid"), text(f, "from"), text(f, "to")};
        case 4: return Signal::RelaySocket{text(f, "sid"), text(f, "to")};
        case 5:
            return Signal::RelayGrant{text(f, "sid"), text(f, "url"), text(f, "token"),
                                      static_cast<uint32_t>(number(f, "ttl"))};
        default: return Signal::Error{text(f, "sid"), text(f, "code")};
    }
}

void check_fault(const CoreError& e) {
    FUZZ_REQUIRE(e.kind() == CoreError::Kind::Protocol, e.describe());
    unsigned line = 0;
    unsigned column = 0;
    const size_t at = e.text().rfind(" at line ");
    FUZZ_REQUIRE(at != std::string::npos &&
                     std::sscanf(e.text().c_str() + at, " at line %u column %u", &line, &column) == 2 &&
                     line >= 1 && column >= 1,
                 "no position in " + e.text());
}

// Run on signals the reader accepted, so the writer is tried with whatever strings the input
// managed to put in them.
void check_written(const Signal& signal) {
    const std::string json = signal_to_json(signal);
    FUZZ_REQUIRE(json.starts_with("{\"type\":\"" + std::string(signal.type()) + "\""), json);
    // ordered_json keeps members in the order written, where plain json would sort them and differ
    // from any text with "type" first. dump() without arguments adds no whitespace, so one stray
    // space makes the texts unequal.
    FUZZ_REQUIRE(nlohmann::ordered_json::parse(json).dump() == json, "not compact: " + json);
    const auto back = parse_signal(json);
    FUZZ_REQUIRE(back.ok(), "refused its own text: " + back.error().text() + " in " + json);
    FUZZ_REQUIRE(*back == signal, "read back differently: " + json);
    // Equal signals do not by themselves prove equal bytes, so the text is compared as well.
    FUZZ_REQUIRE(signal_to_json(*back) == json, "writing is not stable: " + json);
}

void check_modes(const JsonValue& value) {
    const auto modes = modes_from_json(value);
    // No value means the list must be refused. An empty array sets an empty list instead, which
    // must be accepted.
    std::optional<std::vector<Mode>> expected;
    if (const auto* items = value.as_array()) {
        expected.emplace();
        for (const JsonValue& item : *items) {
            const auto index = index_of(item, kModes);
            if (!index) {
                // One bad item refuses the whole array, so the modes gathered before it are
                // dropped.
                expected.reset();
                break;
            }
            expected->push_back(*index == 0 ? Mode::Session : Mode::Share);
        }
    }
    FUZZ_REQUIRE(modes.ok() == expected.has_value(),
                 std::string("mode list ") + (modes ? "accepted" : "refused"));
    if (!modes) {
        check_fault(modes.error());
        return;
    }
    FUZZ_REQUIRE(*modes == *expected, "mode list read differently");
    const auto written = parse_json(modes_to_json(*modes));
    FUZZ_REQUIRE(written.ok() && *modes_from_json(*written) == *modes, "mode list round trip");
}

}  // namespace
}  // namespace pelmora::fuzz

// Text that does not parse stops early, as there is no tree for the other readers. Otherwise both
// signal readers are compared with each other and with the reference, and an accepted signal goes
// on to be written back.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace pelmora;
    using namespace pelmora::fuzz;
    const std::string_view text = text_of(data, size);
    const auto signal = parse_signal(text);
    const auto tree = parse_json(text);
    if (!tree) {
        FUZZ_REQUIRE(!signal && signal.error() == tree.error(), "a text that is no JSON read as a signal");
        return 0;
    }
    const auto from_tree = read_signal(*tree);
    // Agreement on the outcome comes first, since the branches below dereference from_tree or take
    // its error according to signal alone.
    FUZZ_REQUIRE(signal.ok() == from_tree.ok(), "parse_signal and read_signal disagree");
    const auto expected = reference_signal(*tree);
    FUZZ_REQUIRE(signal.ok() == expected.has_value(),
                 std::string("signal ") + (signal ? "accepted" : "refused: " + signal.error().text()));
    if (signal) {
        FUZZ_REQUIRE(*signal == *from_tree, "parse_signal and read_signal read different signals");
        FUZZ_REQUIRE(*signal == *expected,
                     "read " + signal_to_json(*signal) + ", wanted " + signal_to_json(*expected));
        check_written(*signal);
    } else {
        FUZZ_REQUIRE(signal.error() == from_tree.error(), "different faults");
        check_fault(signal.error());
    }
    // Runs whether or not the signal was accepted. A tree that is an object exercises the refusal
    // here, and one that is an array is refused as a signal but may be a valid mode list.
    check_modes(*tree);
    return 0;
}
