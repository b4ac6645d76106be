#pragma once
// The core's one strict JSON layer: a reader that keeps what a peer or the service actually
// sent, readers of records built on it, and a compact writer.
//
// Reading is two steps. `parse_json` turns one text into a `JsonValue` tree: exactly one JSON
// value (RFC 8259) with only blanks, tabs, CR and LF around it; object members stay in
// document order with duplicates kept; integers (no fraction, no exponent) stay apart from
// floats, so 1.0 is not 1 (an integer beyond 64 bits is kept but fits no integer field; a
// number beyond the range of a double is refused, as common JSON libraries do); strings are
// checked to be valid UTF-8 and unescaped. Then record readers convert the tree with
// `read_record`, `read_tag` and the `read_json` overloads:
//
//     Result<void> read_json(const JsonValue& value, IceParams& out) {
//         return read_record(value, "IceParams", {
//             JsonField::required("ufrag", out.ufrag),
//             JsonField::required("pwd", out.pwd),
//             JsonField::required("cands", out.cands),
//         });
//     }
//
// A record's members are matched in document order: a known member is converted at once, a
// known member given twice is refused ("duplicate field `x`"), unknown members are skipped
// whatever their value; after the last member the first missing required field in declaration
// order is refused ("missing field `x`"). So of several faults the first one met is reported:
// syntax first, then the tag (`read_tag`), then values and duplicates in document order, then
// missing fields. Every fault is a `CoreError::protocol` whose text ends with
// " at line L column C" (both counted from 1, the column in bytes).
//
// A tagged union (a "type" or "t" member naming the case) is read with `read_tag` first and
// then `read_record` with the fields of the case it names.
//
// A type becomes readable as a field by an overload `Result<void> read_json(const JsonValue&,
// T&)` in its own namespace, found by argument-dependent lookup. Provided here: std::string,
// bool, every integer type (range-checked: 256 is not a uint8_t, -1 is not unsigned),
// std::vector<T> (a JSON array, one bad element fails it), std::optional<T> (null is none).
//
// Writing: `JsonWriter` writes compact JSON in the order its caller writes members (no
// whitespace; strings with the short escapes for quote, backslash, \b \f \n \r \t, \u00xx for
// the other control characters, everything else raw UTF-8). `JsonSortedObject` writes an
// object whose keys come out in ascending byte order.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"

namespace pelmora {

// Where a token starts in the text: line and column (in bytes), both from 1.
struct JsonPosition {
    uint32_t line = 1;
    uint32_t column = 1;
    friend bool operator==(const JsonPosition&, const JsonPosition&) = default;
};

class JsonValue {
public:
    enum class Kind : uint8_t { Null, Bool, Integer, Float, String, Array, Object };
    struct Member;

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] bool is_null() const { return kind_ == Kind::Null; }
    // Where the value starts.
    [[nodiscard]] JsonPosition position() const { return position_; }
    // For an array or object: where its closing bracket stands.
    [[nodiscard]] JsonPosition end_position() const { return end_position_; }

    // Typed access; none (or null) when the value is of another kind, or an integer that the
    // target type cannot hold. Floats are never integers here.
    [[nodiscard]] std::optional<bool> as_bool() const;
    [[nodiscard]] std::optional<int64_t> as_i64() const;
    [[nodiscard]] std::optional<uint64_t> as_u64() const;
    [[nodiscard]] const std::string* as_string() const;
    [[nodiscard]] const std::vector<JsonValue>* as_array() const;
    // The members in document order, duplicates included.
    [[nodiscard]] const std::vector<Member>* as_object() const;

    // The first member named `key` of an object; null for a non-object or no such member.
    [[nodiscard]] const JsonValue* find(std::string_view key) const;

    // What the value is, for fault texts: null, boolean `true`, integer `-3`,
    // floating point `1.5`, string "x", array, object.
    [[nodiscard]] std::string describe() const;

private:
    friend class JsonParser;

    Kind kind_ = Kind::Null;
    bool bool_ = false;
    bool negative_ = false;            // Integer: a minus sign (also on -0)
    bool magnitude_overflow_ = false;  // Integer: more than 64 bits of magnitude
    JsonPosition position_;
    JsonPosition end_position_;
    uint64_t magnitude_ = 0;  // Integer: absolute value
    std::string text_;        // String: the unescaped text; Integer, Float: the number as written
    std::vector<JsonValue> items_;
    std::vector<Member> members_;
};

struct JsonValue::Member {
    std::string key;
    JsonPosition key_position;
    JsonValue value;
};

// Parses exactly one JSON value. Nesting deeper than 128 arrays and objects is refused.
[[nodiscard]] Result<JsonValue> parse_json(std::string_view text);

// The fault `message` at the position of `at`, in the layer's format.
[[nodiscard]] CoreError json_fault(const JsonValue& at, std::string_view message);
[[nodiscard]] CoreError json_fault(JsonPosition at, std::string_view message);
// "invalid type: <what value is>, expected <expected>" at `value`.
[[nodiscard]] CoreError json_type_fault(const JsonValue& value, std::string_view expected);

// ---- Reading records ----

// Leaf readers. Each refuses a value of another JSON type, null included.
Result<void> read_json(const JsonValue& value, std::string& out);
Result<void> read_json(const JsonValue& value, bool& out);
template <std::integral T>
requires(!std::same_as<T, bool>) Result<void> read_json(const JsonValue& value, T& out);
template <typename T>
Result<void> read_json(const JsonValue& value, std::vector<T>& out);
template <typename T>
Result<void> read_json(const JsonValue& value, std::optional<T>& out);

// One declared field of a record: its member name, what absence and null mean, and the
// variable that receives the value. The field refers to `out` and to the name's characters,
// which must outlive the `read_record` call.
class JsonField {
public:
    // Must be present; null is a wrong type unless T itself is an optional.
    template <typename T>
    static JsonField required(std::string_view name, T& out) {
        return JsonField(name, Presence::Required, &out, &read_into<T>);
    }
    // Absent or null: `out` stays none.
    template <typename T>
    static JsonField optional(std::string_view name, std::optional<T>& out) {
        return JsonField(name, Presence::Optional, &out, &read_into<std::optional<T>>);
    }
    // Absent: `out` keeps the value it holds (the default). Null is a wrong type.
    template <typename T>
    static JsonField defaulted(std::string_view name, T& out) {
        return JsonField(name, Presence::Defaulted, &out, &read_into<T>);
    }

private:
    friend Result<void> read_record(const JsonValue&, std::string_view, std::initializer_list<JsonField>);
    enum class Presence : uint8_t { Required, Optional, Defaulted };
    using Reader = Result<void> (*)(const JsonValue&, void*);

    JsonField(std::string_view name, Presence presence, void* out, Reader read)
        : name_(name), presence_(presence), out_(out), read_(read) {}

    template <typename T>
    static Result<void> read_into(const JsonValue& value, void* out) {
        return read_json(value, *static_cast<T*>(out));
    }

    std::string_view name_;
    Presence presence_;
    void* out_;
    Reader read_;
};

// Reads the object `value` into the declared fields (see the top of this file for the rules
// and the fault order). `record` names the record for the wrong-type fault of a non-object
// ("expected struct <record>"). On failure the fields' variables hold partial values.
Result<void> read_record(const JsonValue& value, std::string_view record,
                         std::initializer_list<JsonField> fields);

// The tag of a tagged object: finds the member `key` anywhere in the object `value` and
// returns the index of its string in `tags`. Refused, in document order: a non-object
// ("expected internally tagged enum <type_name>"), a tag that is no string ("expected variant
// identifier"), an unknown tag (listing `tags`), a second tag member; then a missing one. The
// tag member is an unknown member to the record that is read next, so it is skipped there.
Result<size_t> read_tag(const JsonValue& value, std::string_view key, std::span<const std::string_view> tags,
                        std::string_view type_name);

// A string that must equal one of `names` (case-sensitive): its index, or the unknown-name
// fault ("unknown variant `x`, expected `a` or `b`").
Result<size_t> read_name(const JsonValue& value, std::span<const std::string_view> names);

// ---- Writing ----

// Compact JSON in the order written. The caller writes a well-formed sequence (a key before
// each member value); commas and colons are the writer's.
class JsonWriter {
public:
    explicit JsonWriter(size_t reserve = 128) { out_.reserve(reserve); }

    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    JsonWriter& key(std::string_view name);
    // A JSON string. Invalid UTF-8 in `text` is written as U+FFFD, one per bad byte, so the
    // output is always valid JSON.
    JsonWriter& string(std::string_view text);
    JsonWriter& boolean(bool value);
    JsonWriter& null();
    template <std::integral T>
    requires(!std::same_as<T, bool>) JsonWriter& integer(T value) {
        if constexpr (std::is_signed_v<T>)
            return signed_integer(value);
        else
            return unsigned_integer(value);
    }
    // One complete JSON value written elsewhere by this layer (a nested sorted object, say).
    JsonWriter& raw(std::string_view json);
    // An array of strings.
    JsonWriter& strings(std::span<const std::string> texts);

    [[nodiscard]] const std::string& text() const& { return out_; }
    [[nodiscard]] std::string take() && { return std::move(out_); }

private:
    JsonWriter& signed_integer(int64_t value);
    JsonWriter& unsigned_integer(uint64_t value);
    void before_value();

    std::string out_;
    bool need_comma_ = false;
    bool after_key_ = false;
};

// A JSON string literal of `text`, quotes included, escaped as `JsonWriter::string` does.
[[nodiscard]] std::string json_string(std::string_view text);

// An object written with its keys in ascending byte order (what the account service's request
// bodies need). Values are complete JSON texts (`json_string`, a `JsonWriter` text, another
// sorted object's `to_json()`); setting a key again replaces its value.
class JsonSortedObject {
public:
    void set(std::string key, std::string json_value);
    [[nodiscard]] std::string to_json() const;

private:
    std::map<std::string, std::string> members_;  // std::string orders by unsigned bytes
};

// ---- Template definitions ----

namespace json_detail {
[[nodiscard]] CoreError integer_fault(const JsonValue& value, bool is_signed, size_t bytes);
}  // namespace json_detail

template <std::integral T>
requires(!std::same_as<T, bool>) Result<void> read_json(const JsonValue& value, T& out) {
    if (value.kind() != JsonValue::Kind::Integer) {
        return json_detail::integer_fault(value, std::is_signed_v<T>, sizeof(T));
    }
    if constexpr (std::is_signed_v<T>) {
        const auto v = value.as_i64();
        if (!v || *v < std::numeric_limits<T>::min() || *v > std::numeric_limits<T>::max()) {
            return json_detail::integer_fault(value, true, sizeof(T));
        }
        out = static_cast<T>(*v);
    } else {
        const auto v = value.as_u64();
        if (!v || *v > std::numeric_limits<T>::max()) {
            return json_detail::integer_fault(value, false, sizeof(T));
        }
        out = static_cast<T>(*v);
    }
    return success();
}

template <typename T>
Result<void> read_json(const JsonValue& value, std::vector<T>& out) {
    const auto* items = value.as_array();
    if (items == nullptr) return json_type_fault(value, "a sequence");
    std::vector<T> result;
    result.reserve(items->size());
    for (const JsonValue& item : *items) {
        T element{};
        auto read = read_json(item, element);
        if (!read) return std::move(read).error();
        result.push_back(std::move(element));
    }
    out = std::move(result);
    return success();
}

template <typename T>
Result<void> read_json(const JsonValue& value, std::optional<T>& out) {
    if (value.is_null()) {
        out.reset();
        return success();
    }
    T inner{};
    auto read = read_json(value, inner);
    if (!read) return std::move(read).error();
    out = std::move(inner);
    return success();
}

}  // namespace pelmora
