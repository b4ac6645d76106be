// The JSON layer's record readers: leaves, records, tags and names (see json.h).
#include "base/json.h"

#include <algorithm>

namespace pelmora {

namespace {

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`": how serde-style messages list names.
std::string list_names(std::span<const std::string_view> names) {
    const auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
    if (names.empty()) return "nothing";
    if (names.size() == 1) return quoted(names[0]);
    if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
    std::string out = "one of ";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += quoted(names[i]);
    }
    return out;
}

}  // namespace

// ---- Readers ----

Result<void> read_json(const JsonValue& value, std::string& out) {
    const std::string* text = value.as_string();
    if (text == nullptr) return json_type_fault(value, "a string");
    out = *text;
    return success();
}

Result<void> read_json(const JsonValue& value, bool& out) {
    const auto b = value.as_bool();
    // This tests whether a boolean is there, not its value: a JSON `false` passes and is stored.
    if (!b) return json_type_fault(value, "a boolean");
    out = *b;
    return success();
}

Result<void> read_record(const JsonValue& value, std::string_view record,
                         std::initializer_list<JsonField> fields) {
    const auto* members = value.as_object();
    if (members == nullptr) return json_type_fault(value, "struct " + std::string(record));
    // One flag per declared field, in the order of `fields`, so the same index serves both.
    std::vector<bool> seen(fields.size(), false);
    for (const JsonValue::Member& member : *members) {
        // The search leaves `index` at `fields.size()` when no declared name equals the key, which
        // marks the member as unknown.
        size_t index = 0;
        for (const JsonField& field : fields) {
            if (field.name_ == member.key) break;
            ++index;
        }
        if (index == fields.size()) continue;  // not a field of this record
        // Tested before the conversion, so a repeated member cannot overwrite the value that the
        // first one stored.
        if (seen[index]) {
            return json_fault(member.key_position, "duplicate field `" + member.key + "`");
        }
        seen[index] = true;
        const JsonField& field = fields.begin()[index];
        // The fault is passed on unchanged because it already carries the position of the value
        // that failed, however deeply nested.
        if (auto read = field.read_(member.value, field.out_); !read) return read;
    }
    // No member marks the place of an absent field, so the fault points at the object's closing
    // bracket. With `ufrag`, `pwd` and `cands` required and only `ufrag` given, `pwd` is the one
    // reported. Absent optional and defaulted fields leave their variables untouched.
    size_t index = 0;
    for (const JsonField& field : fields) {
        // The increment sits in the left operand, so it runs for each field tested, even when the
        // `&&` stops early.
        if (!seen[index++] && field.presence_ == JsonField::Presence::Required) {
            return json_fault(value.end_position(), "missing field `" + std::string(field.name_) + "`");
        }
    }
    return success();
}

Result<size_t> read_tag(const JsonValue& value, std::string_view key, std::span<const std::string_view> tags,
                        std::string_view type_name) {
    const auto* members = value.as_object();
    if (members == nullptr) {
        return json_type_fault(value, "internally tagged enum " + std::string(type_name));
    }
    // The loop goes on after the tag is found, since a second one further on must still be
    // refused.
    std::optional<size_t> tag;
    for (const JsonValue::Member& member : *members) {
        if (member.key != key) continue;
        // Comes before the look at the value, so a second tag is reported as a duplicate even if
        // its value is no string or unknown.
        if (tag) return json_fault(member.key_position, "duplicate field `" + member.key + "`");
        if (member.value.as_string() == nullptr) {
            return json_type_fault(member.value, "variant identifier");
        }
        auto index = read_name(member.value, tags);
        if (!index) return std::move(index).error();
        tag = *index;
    }
    if (!tag) return json_fault(value.end_position(), "missing field `" + std::string(key) + "`");
    return *tag;
}

Result<size_t> read_name(const JsonValue& value, std::span<const std::string_view> names) {
    const std::string* text = value.as_string();
    if (text == nullptr) return json_type_fault(value, "variant identifier");
    for (size_t i = 0; i < names.size(); ++i) {
        // The comparison is exact, and the result is a position in the caller's list: reordering
        // `names` changes what each index means to the caller.
        if (names[i] == *text) return i;
    }
    return json_fault(value, "unknown variant `" + *text + "`, expected " + list_names(names));
}

}  // namespace pelmora
