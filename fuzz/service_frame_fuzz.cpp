// The account service's frames on the signaling WebSocket (parse_service_frame,
// read_service_frame) and the record readers under them (Presence, TurnServer), against the
// reference reading of support/json_rules.h with the frames' field tables written here.
//
// Properties:
//  - a frame is accepted exactly when the reference accepts it: one object whose "type",
//    given once, names a frame, every field of that frame once and of its type, every nested
//    device and TURN server likewise, unknown members skipped at every level; and the frame
//    read holds the reference's values;
//  - a refusal is the reference's first fault, as a Protocol fault with its text and position
//    (a text that is no JSON: parse_json's own fault);
//  - parse_service_frame and read_service_frame over the parsed tree give the same result;
//  - the frame read, written out again with JsonWriter in its fields' form, reads back as the
//    same frame (the core writes no service frame: the service sends them);
//  - read_json for a presence entry and for a TURN server take the whole input as the
//    reference does.
#include <array>
#include <optional>

#include "service/service_frames.h"
#include "support/check.h"
#include "support/json_rules.h"

namespace pelmora::fuzz {
namespace {

using Kind = Rule::Kind;

const Rule kText{Kind::Text};
const Rule kBool{Kind::Bool};
const Rule kU32{Kind::U32};
const Rule kTexts{Kind::List, {}, &kText};

const FieldRule kPresenceFields[] = {{"id", &kText}, {"online", &kBool}};
const Rule kPresenceEntry{Kind::Record, {}, nullptr, "Presence", kPresenceFields};
const Rule kPresenceEntries{Kind::List, {}, &kPresenceEntry};

const FieldRule kTurnFields[] = {{"url", &kText}, {"username", &kText}, {"credential", &kText}};
const Rule kTurnServer{Kind::Record, {}, nullptr, "TurnServer", kTurnFields};
const Rule kTurnServers{Kind::List, {}, &kTurnServer};

const FieldRule kPresenceFrameFields[] = {{"devices", &kPresenceEntries}};
const FieldRule kIceServersFields[] = {{"stun", &kTexts}, {"turn", &kTurnServers}, {"ttl", &kU32}};
const FieldRule kErrorFields[] = {{"code", &kText}};

// The frames in the order of ServiceFrame::Case.
constexpr std::array<std::string_view, 4> kTags = {"welcome", "presence", "ice-servers", "error"};
const std::array<Rule, 4> kFrames = {{
    {Kind::Record, {}, nullptr, "Welcome", {}},
    {Kind::Record, {}, nullptr, "Presence", kPresenceFrameFields},
    {Kind::Record, {}, nullptr, "IceServers", kIceServersFields},
    {Kind::Record, {}, nullptr, "Error", kErrorFields},
}};

std::string text(const Taken& taken, std::string_view name) { return *taken.at(name)->as_string(); }

std::vector<std::string> texts(const JsonValue& list) {
    std::vector<std::string> out;
    for (const JsonValue& item : *list.as_array()) out.push_back(*item.as_string());
    return out;
}

Presence presence_entry(const JsonValue& value) {
    const Taken t = taken_members(value, kPresenceEntry);
    return {text(t, "id"), *t.at("online")->as_bool()};
}

TurnServer turn_server(const JsonValue& value) {
    const Taken t = taken_members(value, kTurnServer);
    return {text(t, "url"), text(t, "username"), text(t, "credential")};
}

// The frame of an object that the reference accepted as the frame `tag`.
ServiceFrame reference_frame(const JsonValue& value, size_t tag) {
    const Taken t = taken_members(value, kFrames[tag]);
    switch (tag) {
        case 0: return ServiceFrame::Welcome{};
        case 1: {
            ServiceFrame::Presence frame;
            for (const JsonValue& item : *t.at("devices")->as_array()) {
                frame.devices.push_back(presence_entry(item));
            }
            return frame;
        }
        case 2: {
            IceServers frame;
            frame.stun = texts(*t.at("stun"));
            for (const JsonValue& item : *t.at("turn")->as_array()) frame.turn.push_back(turn_server(item));
            frame.ttl = static_cast<uint32_t>(*t.at("ttl")->as_u64());
            return frame;
        }
        default: return ServiceFrame::Error{text(t, "code")};
    }
}

// The reference reading: the frame, or the fault that refuses it.
std::variant<ServiceFrame, Refusal> reference(const JsonValue& value) {
    const auto tag = reference_tag(value, "type", kTags, "ServiceFrame");
    if (const auto* refusal = std::get_if<Refusal>(&tag)) return *refusal;
    const size_t index = std::get<size_t>(tag);
    if (auto fault = first_fault(value, kFrames[index])) return *fault;
    return reference_frame(value, index);
}

// The frame in its fields' form, as the service would send it.
std::string written(const ServiceFrame& frame) {
    JsonWriter w;
    w.begin_object().key("type").string(kTags[frame.value.index()]);
    if (const auto* presence = frame.get_if<ServiceFrame::Presence>()) {
        w.key("devices").begin_array();
        for (const Presence& device : presence->devices) {
            w.begin_object().key("id").string(device.id).key("online").boolean(device.online).end_object();
        }
        w.end_array();
    } else if (const auto* ice = frame.get_if<IceServers>()) {
        w.key("stun").strings(ice->stun).key("turn").begin_array();
        for (const TurnServer& turn : ice->turn) {
            w.begin_object().key("url").string(turn.url).key("username").string(turn.username);
            w.key("credential").string(turn.credential).end_object();
        }
        w.end_array().key("ttl").integer(ice->ttl);
    } else if (const auto* error = frame.get_if<ServiceFrame::Error>()) {
        w.key("code").string(error->code);
    }
    return std::move(w.end_object()).take();
}

std::string outcome(const Result<ServiceFrame>& frame) {
    return frame ? "accepted as " + written(*frame) : "refused: " + frame.error().describe();
}

// A record reader over the whole tree against the reference under `rule`.
template <typename T>
void check_record_reader(const JsonValue& value, const Rule& rule, T (*expected_value)(const JsonValue&)) {
    T read{};
    const auto result = read_json(value, read);
    const auto fault = first_fault(value, rule);
    FUZZ_REQUIRE(
        result.ok() == !fault,
        std::string(rule.record) + (result ? " accepted" : " refused: " + result.error().describe()));
    if (fault) {
        FUZZ_REQUIRE(result.error() == refusal_error(*fault),
                     result.error().describe() + ", wanted " + refusal_error(*fault).describe());
    } else {
        FUZZ_REQUIRE(read == expected_value(value), std::string(rule.record) + " read differently");
    }
}

}  // namespace
}  // namespace pelmora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace pelmora;
    using namespace pelmora::fuzz;
    const std::string_view input = text_of(data, size);
    const auto frame = parse_service_frame(input);
    const auto tree = parse_json(input);
    if (!tree) {
        FUZZ_REQUIRE(!frame && frame.error() == tree.error(), "a text that is no JSON: " + outcome(frame));
        return 0;
    }
    const auto from_tree = read_service_frame(*tree);
    const bool same =
        frame.ok() == from_tree.ok() && (frame ? *frame == *from_tree : frame.error() == from_tree.error());
    FUZZ_REQUIRE(same,
                 "parse_service_frame " + outcome(frame) + ", read_service_frame " + outcome(from_tree));

    const auto expected = reference(*tree);
    if (const auto* refusal = std::get_if<Refusal>(&expected)) {
        FUZZ_REQUIRE(!frame, outcome(frame) + ", wanted " + refusal_error(*refusal).describe());
        FUZZ_REQUIRE(frame.error() == refusal_error(*refusal),
                     outcome(frame) + ", wanted " + refusal_error(*refusal).describe());
    } else {
        const ServiceFrame& want = std::get<ServiceFrame>(expected);
        FUZZ_REQUIRE(frame.ok(), outcome(frame) + ", wanted " + written(want));
        FUZZ_REQUIRE(*frame == want, outcome(frame) + ", wanted " + written(want));
        const std::string again = written(*frame);
        const auto back = parse_service_frame(again);
        FUZZ_REQUIRE(back.ok() && *back == *frame, "written as " + again + ", read back " + outcome(back));
    }

    check_record_reader<Presence>(*tree, kPresenceEntry, presence_entry);
    check_record_reader<TurnServer>(*tree, kTurnServer, turn_server);
    return 0;
}
