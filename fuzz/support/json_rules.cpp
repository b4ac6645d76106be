/*
 * Works out from a parsed JSON tree which fault a reader must report first, and checks text
 * against the writer's form. first_fault switches on the rule's kind and recurses through list
 * items and record fields, and the first Refusal found travels straight back up. taken_members and
 * name_index then read a value without checking it again, so they need one that first_fault has
 * accepted. reference_tag uses no Rule but shares the name check. Nothing is kept between calls.
 */
#include "support/json_rules.h"

#include <glib.h>

#include <limits>
#include <vector>

namespace pelmora::fuzz {

namespace {

// How the layer names what a value should have been.
std::string expected_of(const Rule& rule) {
    switch (rule.kind) {
        case Rule::Kind::Text: return "a string";
        case Rule::Kind::Bool: return "a boolean";
        case Rule::Kind::U8: return "u8";
        case Rule::Kind::U32: return "u32";
        case Rule::Kind::I64: return "i64";
        case Rule::Kind::Name: return "variant identifier";
        case Rule::Kind::List: return "a sequence";
        case Rule::Kind::Record: return "struct " + std::string(rule.record);
    }
    // Reached only by a kind outside the enum; every enumerator returns above.
    return {};
}

Refusal wrong_type(const JsonValue& value, std::string_view expected) {
    return {"invalid type: " + value.describe() + ", expected " + std::string(expected), value.position()};
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string listed(std::span<const std::string_view> names) {
    std::string out = names.size() > 2 ? "one of " : "";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " or " : ", ";
        out += "`" + std::string(names[i]) + "`";
    }
    return out;
}

std::optional<Refusal> name_fault(const JsonValue& value, std::span<const std::string_view> names) {
    const std::string* text = value.as_string();
    if (text == nullptr) return wrong_type(value, "variant identifier");
    for (std::string_view name : names) {
        if (name == *text) return std::nullopt;
    }
    return Refusal{"unknown variant `" + *text + "`, expected " + listed(names), value.position()};
}

// Faults inside the members win over missing fields, because the second loop runs only after the
// whole object has passed. With a required `a` and a U8 `b`, {"b":300} is refused for the 300, not
// for the absent `a`.
std::optional<Refusal> record_fault(const JsonValue& value, const Rule& rule) {
    const auto* members = value.as_object();
    if (members == nullptr) return wrong_type(value, expected_of(rule));
    std::vector<bool> seen(rule.fields.size(), false);
    for (const JsonValue::Member& member : *members) {
        for (size_t i = 0; i < rule.fields.size(); ++i) {
            const FieldRule& field = rule.fields[i];
            if (field.name != member.key) continue;
            // Tested before the value is looked at, so a second occurrence is a duplicate even
            // when it is null or has the wrong type.
            if (seen[i]) return Refusal{"duplicate field `" + member.key + "`", member.key_position};
            seen[i] = true;
            // The field is already marked as seen here, so a null followed by a real value for the
            // same key still counts as a duplicate.
            if (field.optional && member.value.is_null()) break;
            if (auto fault = first_fault(member.value, *field.rule)) return fault;
            break;
        }
    }
    for (size_t i = 0; i < rule.fields.size(); ++i) {
        if (!seen[i] && !rule.fields[i].optional) {
            return Refusal{"missing field `" + std::string(rule.fields[i].name) + "`", value.end_position()};
        }
    }
    return std::nullopt;
}

// Depth-first search that keeps the first fault: once `fault` is set, the remaining calls return
// at once. Comparing neighbours is enough for strict order over the whole object, and equal keys
// fail too.
void form_fault_in_tree(const JsonValue& value, std::optional<std::string>& fault) {
    if (fault) return;
    if (const auto* items = value.as_array()) {
        for (const JsonValue& item : *items) form_fault_in_tree(item, fault);
    }
    if (const auto* members = value.as_object()) {
        for (size_t i = 0; i < members->size(); ++i) {
            if (i > 0 && !((*members)[i - 1].key < (*members)[i].key)) {
                fault = "key " + json_string((*members)[i].key) + " does not come after " +
                        json_string((*members)[i - 1].key);
                return;
            }
            form_fault_in_tree((*members)[i].value, fault);
        }
    }
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
// Holds only for characters that is_lower_hex accepts; 'c' gives 2 + 10 = 12.
int hex_digit(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

}  // namespace

std::optional<Refusal> first_fault(const JsonValue& value, const Rule& rule) {
    switch (rule.kind) {
        case Rule::Kind::Text:
            if (value.as_string() == nullptr) return wrong_type(value, expected_of(rule));
            return std::nullopt;
        case Rule::Kind::Bool:
            if (!value.as_bool()) return wrong_type(value, expected_of(rule));
            return std::nullopt;
        case Rule::Kind::U8:
        case Rule::Kind::U32:
        case Rule::Kind::I64: {
            // A value that is no integer is an invalid type, while an integer out of range is an
            // invalid value, so the two checks stay apart. For U8, 255 passes and 256 gets the
            // second message.
            if (value.kind() != JsonValue::Kind::Integer) return wrong_type(value, expected_of(rule));
            const auto fits_unsigned = [&](uint64_t largest) {
                return value.as_u64() && *value.as_u64() <= largest;
            };
            const bool fits = rule.kind == Rule::Kind::U8 ? fits_unsigned(std::numeric_limits<uint8_t>::max())
                              : rule.kind == Rule::Kind::U32
                                  ? fits_unsigned(std::numeric_limits<uint32_t>::max())
                                  : value.as_i64().has_value();
            if (fits) return std::nullopt;
            return Refusal{"invalid value: " + value.describe() + ", expected " + expected_of(rule),
                           value.position()};
        }
        case Rule::Kind::Name: return name_fault(value, rule.names);
        case Rule::Kind::List: {
            const auto* items = value.as_array();
            if (items == nullptr) return wrong_type(value, expected_of(rule));
            for (const JsonValue& item : *items) {
                if (auto fault = first_fault(item, *rule.element)) return fault;
            }
            return std::nullopt;
        }
        case Rule::Kind::Record: return record_fault(value, rule);
    }
    return std::nullopt;
}

// The map borrows: its keys view the rule's field names and its pointers lead into `record`, so
// both must outlive it. `record` must be an object, since as_object is dereferenced unchecked.
Taken taken_members(const JsonValue& record, const Rule& rule) {
    Taken taken;
    for (const JsonValue::Member& member : *record.as_object()) {
        for (const FieldRule& field : rule.fields) {
            if (field.name == member.key && !(field.optional && member.value.is_null())) {
                taken[field.name] = &member.value;
            }
        }
    }
    return taken;
}

size_t name_index(const JsonValue& value, const Rule& rule) {
    for (size_t i = 0; i < rule.names.size(); ++i) {
        if (rule.names[i] == *value.as_string()) return i;
    }
    // One past the last index means no match, which a value accepted under this rule cannot give.
    return rule.names.size();
}

std::variant<size_t, Refusal> reference_tag(const JsonValue& value, std::string_view key,
                                            std::span<const std::string_view> tags,
                                            std::string_view type_name) {
    const auto* members = value.as_object();
    if (members == nullptr) return wrong_type(value, "internally tagged enum " + std::string(type_name));
    std::optional<size_t> tag;
    // The loop goes on after the tag is found, so that a repeated key later in the object is still
    // refused.
    for (const JsonValue::Member& member : *members) {
        if (member.key != key) continue;
        if (tag) return Refusal{"duplicate field `" + member.key + "`", member.key_position};
        // Once this passes, the value is a string equal to one of `tags`, so the dereference below
        // holds and `tag` is set.
        if (auto fault = name_fault(member.value, tags)) return *fault;
        for (size_t i = 0; i < tags.size(); ++i) {
            if (tags[i] == *member.value.as_string()) tag = i;
        }
    }
    if (!tag) return Refusal{"missing field `" + std::string(key) + "`", value.end_position()};
    return *tag;
}

CoreError refusal_error(const Refusal& refusal) {
    return CoreError::protocol(refusal.message + " at line " + std::to_string(refusal.at.line) + " column " +
                               std::to_string(refusal.at.column));
}

std::string as_written(std::string_view text) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        if (static_cast<uint8_t>(text[at]) < 0x80) {
            out += text[at++];
            continue;
        }
        const gunichar c = g_utf8_get_char_validated(text.data() + at, static_cast<gssize>(text.size() - at));
        // GLib returns -1 for an invalid sequence and -2 for one cut off by the end of the text.
        // Both replace a single byte and resume at the next, so a text ending in E2 82 gives two
        // replacement characters.
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            out += "\xef\xbf\xbd";
            ++at;
            continue;
        }
        // With a null buffer GLib only returns the encoded length. It equals the length read,
        // because validation refuses overlong forms.
        const size_t length = static_cast<size_t>(g_unichar_to_utf8(c, nullptr));
        out.append(text.substr(at, length));
        at += length;
    }
    return out;
}

// The raw text is scanned first, since blanks and the choice of escape are lost once it is parsed.
// The scan tracks only whether it is inside a string; whether the text is JSON at all is left to
// parse_json.
std::optional<std::string> writer_form_fault(std::string_view json, bool sorted) {
    const auto where = [&](size_t at) { return " at byte " + std::to_string(at); };
    bool in_string = false;
    for (size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (!in_string) {
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return "a blank" + where(i);
            in_string = c == '"';
            continue;
        }
        if (c == '"') {
            in_string = false;
        } else if (c == '\\') {
            const std::string_view rest = json.substr(i + 1);
            if (rest.empty()) return "a lone backslash" + where(i);
            if (std::string_view("\"\\bfnrt").find(rest[0]) != std::string_view::npos) {
                // Steps over the escaped character, so that the quote in \" does not end the
                // string.
                ++i;
                continue;
            }
            // The size test comes first because the others index up to rest[4]. Any other escape
            // ends here too, \/ included.
            if (rest.size() < 5 || rest.substr(0, 3) != "u00" || !is_lower_hex(rest[3]) ||
                !is_lower_hex(rest[4])) {
                return "an escape other than the writer's" + where(i);
            }
            const int code = hex_digit(rest[3]) * 16 + hex_digit(rest[4]);
            const bool short_form =
                code == '\b' || code == '\f' || code == '\n' || code == '\r' || code == '\t';
            if (code >= 0x20 || short_form) {
                return "\\u00" + std::string(rest.substr(3, 2)) + " where the writer has another form" +
                       where(i);
            }
            // Moves to the last hex digit; the loop's own increment then leaves the escape.
            i += 5;
        } else if (static_cast<uint8_t>(c) < 0x20) {
            return "a raw control character" + where(i);
        }
    }
    const auto tree = parse_json(json);
    if (!tree) return "no JSON: " + tree.error().text();
    if (!sorted) return std::nullopt;
    std::optional<std::string> fault;
    form_fault_in_tree(*tree, fault);
    return fault;
}

}  // namespace pelmora::fuzz
