// The TURN server records of ice-servers frames (read_json for TurnServer and for a list of
// them), against the reference reading of the JSON layer's record rules (support/json_rules): an
// object; its members in document order, where "url", "username" and "credential" must be
// strings and may appear once, and any other member is skipped whatever it holds; then the
// first of the three that is missing, in that order. The first fault met is the one told:
//   invalid type: <value>, expected struct TurnServer   (not an object; at the value)
//   duplicate field `<name>`                            (at the second key)
//   invalid type: <value>, expected a string            (at the value)
//   missing field `<name>`                              (at the closing brace)
// each a Protocol fault ending " at line L column C". A list is a JSON array
// ("expected a sequence" otherwise) whose first bad element fails it.
//
// Properties:
//  - a record (and a list) is accepted exactly when the reference accepts it, with the
//    reference's values, and refused with exactly the reference's fault;
//  - a refused list leaves the list it was read into as it was;
//  - a record written back with JsonWriter reads back the same, and writing that again
//    gives the same bytes.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "link/ice/peer.h"
#include "support/check.h"
#include "support/json_rules.h"

namespace pelmora::fuzz {
namespace {

using Outcome = std::variant<TurnServer, CoreError>;
using ListOutcome = std::variant<std::vector<TurnServer>, CoreError>;

const Rule kText{Rule::Kind::Text};
const FieldRule kServerFields[] = {{"url", &kText}, {"username", &kText}, {"credential", &kText}};
const Rule kServer{Rule::Kind::Record, {}, nullptr, "TurnServer", kServerFields};
const Rule kServers{Rule::Kind::List, {}, &kServer};

// The server of a record that the rules accept.
TurnServer taken_server(const JsonValue& value) {
    const Taken t = taken_members(value, kServer);
    return {*t.at("url")->as_string(), *t.at("username")->as_string(), *t.at("credential")->as_string()};
}

Outcome reference_record(const JsonValue& value) {
    if (const auto fault = first_fault(value, kServer)) return refusal_error(*fault);
    return taken_server(value);
}

ListOutcome reference_list(const JsonValue& value) {
    if (const auto fault = first_fault(value, kServers)) return refusal_error(*fault);
    std::vector<TurnServer> servers;
    for (const JsonValue& item : *value.as_array()) servers.push_back(taken_server(item));
    return servers;
}

std::string shown(const TurnServer& s) {
    return "{" + json_string(s.url) + ", " + json_string(s.username) + ", " + json_string(s.credential) + "}";
}

void write_record(JsonWriter& w, const TurnServer& server) {
    w.begin_object();
    w.key("url").string(server.url);
    w.key("username").string(server.username);
    w.key("credential").string(server.credential);
    w.end_object();
}

// Read from parse_json(`json`) into a list that held `before`.
Result<std::vector<TurnServer>> read_list(const JsonValue& value, const std::vector<TurnServer>& before) {
    std::vector<TurnServer> servers = before;
    auto read = read_json(value, servers);
    if (!read) {
        FUZZ_REQUIRE(servers == before, "a refused list changed what it was read into");
        return std::move(read).error();
    }
    return servers;
}

void check_written(const std::vector<TurnServer>& servers) {
    JsonWriter w;
    w.begin_array();
    for (const TurnServer& server : servers) write_record(w, server);
    w.end_array();
    const std::string json = std::move(w).take();
    const auto tree = parse_json(json);
    FUZZ_REQUIRE(tree.ok(), "written list is no JSON: " + json);
    const auto back = read_list(*tree, {});
    FUZZ_REQUIRE(back.ok(), "written list refused: " + back.error().text() + " in " + json);
    FUZZ_REQUIRE(*back == servers, "written list reads back differently: " + json);
    JsonWriter again;
    again.begin_array();
    for (const TurnServer& server : *back) write_record(again, server);
    again.end_array();
    FUZZ_REQUIRE(again.text() == json, "writing is not stable: " + json);
}

void check_record(const JsonValue& value) {
    // Every field is required, so what the variable held before does not show through.
    TurnServer server{"turn:held.example", "held", "held"};
    const auto read = read_json(value, server);
    const Outcome expected = reference_record(value);
    if (const auto* fault = std::get_if<CoreError>(&expected)) {
        FUZZ_REQUIRE(!read.ok(), "record accepted as " + shown(server) + ", wanted " + fault->text());
        FUZZ_REQUIRE(read.error() == *fault,
                     "record refused with " + read.error().describe() + ", wanted " + fault->describe());
        return;
    }
    FUZZ_REQUIRE(read.ok(), "record refused: " + read.error().describe());
    FUZZ_REQUIRE(server == std::get<TurnServer>(expected),
                 "record read as " + shown(server) + ", wanted " + shown(std::get<TurnServer>(expected)));
    check_written({server});
}

void check_list(const JsonValue& value) {
    const std::vector<TurnServer> before = {{"turn:held.example", "u", "c"}};
    const auto read = read_list(value, before);
    const ListOutcome expected = reference_list(value);
    if (const auto* fault = std::get_if<CoreError>(&expected)) {
        FUZZ_REQUIRE(!read.ok(), "list accepted, wanted " + fault->text());
        FUZZ_REQUIRE(read.error() == *fault,
                     "list refused with " + read.error().describe() + ", wanted " + fault->describe());
        return;
    }
    FUZZ_REQUIRE(read.ok(), "list refused: " + read.error().describe());
    FUZZ_REQUIRE(*read == std::get<std::vector<TurnServer>>(expected), "list read differently");
    check_written(*read);
}

}  // namespace
}  // namespace pelmora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace pelmora;
    using namespace pelmora::fuzz;
    const auto tree = parse_json(text_of(data, size));
    if (!tree) return 0;  // the JSON layer's own program covers texts that are no JSON
    check_list(*tree);
    if (const auto* items = tree->as_array()) {
        for (const JsonValue& item : *items) check_record(item);
    } else {
        check_record(*tree);
    }
    return 0;
}
