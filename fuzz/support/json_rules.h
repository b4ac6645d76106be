#pragma once
// A reference reading of JSON records for the fuzz programs of readers built on read_record
// and read_tag, written from the rules at the top of util/json.h rather than from its code: a
// record's members in document order, a known member given twice or of the wrong type refused
// where it stands, unknown members skipped, then the first missing required field in
// declaration order refused at the record's closing brace. The tree itself is parse_json's
// (its own program checks it).
//
// Also the form the core's writers promise: compact JSON with the writer's escapes, and for
// request bodies keys in ascending byte order at every level.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/json.h"

namespace pelmora::fuzz {

struct Rule;

// One declared field: a required one must be there; an optional one may be absent or null.
struct FieldRule {
    std::string_view name;
    const Rule* rule;
    bool optional = false;
};

// What a value must be.
struct Rule {
    enum class Kind : uint8_t { Text, Bool, U8, U32, I64, Name, List, Record };
    Kind kind;
    std::span<const std::string_view> names = {};  // Name: the accepted strings, case-sensitive
    const Rule* element = nullptr;                 // List: the rule of every item
    std::string_view record = {};                  // Record: its name in the wrong-type fault
    std::span<const FieldRule> fields = {};        // Record: in declaration order
};

// A fault the reader must give: the text before the position, and the position.
struct Refusal {
    std::string message;
    JsonPosition at;
};

// The first fault of `value` under `rule`, or none when the reader must accept it.
[[nodiscard]] std::optional<Refusal> first_fault(const JsonValue& value, const Rule& rule);

// The value each field of an accepted record takes; a field that is absent, or optional and
// null, is not in the map.
using Taken = std::map<std::string_view, const JsonValue*>;
[[nodiscard]] Taken taken_members(const JsonValue& record, const Rule& rule);

// A Name value of an accepted record: its index in the rule's names.
[[nodiscard]] size_t name_index(const JsonValue& value, const Rule& rule);

// The case a tagged object names under read_tag's rules (`key` anywhere in the object, once,
// a string naming one of `tags`), or the first fault.
[[nodiscard]] std::variant<size_t, Refusal> reference_tag(const JsonValue& value, std::string_view key,
                                                          std::span<const std::string_view> tags,
                                                          std::string_view type_name);

// The fault as the reader reports it: Protocol, "<message> at line L column C".
[[nodiscard]] CoreError refusal_error(const Refusal& refusal);

// What JsonWriter makes of a text: each byte that starts no well-formed UTF-8 sequence becomes
// U+FFFD (decided with GLib).
[[nodiscard]] std::string as_written(std::string_view text);

// Why `json` is not in the writers' form, or none: no blanks between tokens; inside strings
// raw bytes from U+0020 on, except quote and backslash, which are escaped as \" and \\; the
// short escapes \b \f \n \r \t for those controls and \u00xx (lower-case hex) for the others;
// no other escape. When `sorted`, every object's keys also strictly ascend in byte order.
[[nodiscard]] std::optional<std::string> writer_form_fault(std::string_view json, bool sorted);

}  // namespace pelmora::fuzz
