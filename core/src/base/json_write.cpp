// The JSON layer's compact writer (see json.h).
#include "base/json.h"

#include <algorithm>
#include <charconv>

#include "base/utf8.h"

namespace pelmora {

// ---- Writer ----

namespace {

// Appends the text with its quotes. Only what JSON requires is escaped: a slash, 0x7f and valid
// multi-byte characters go out as they are.
void append_escaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        const auto byte = static_cast<uint8_t>(c);
        if (byte >= 0x80) {
            const size_t length = utf8_sequence_length(text, at);
            // Only one byte is skipped, so reading resumes at the very next one: two stray bytes
            // become two replacement characters, and a valid character after them survives.
            if (length == 0) {
                out += "\xef\xbf\xbd";  // U+FFFD
                ++at;
            } else {
                out.append(text.substr(at, length));
                at += length;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 0xf];
                } else {
                    out += c;
                }
        }
        ++at;
    }
    out += '"';
}

}  // namespace

// One flag serves all nesting levels: opening a container clears need_comma_, and closing one sets
// it, because the closed container is itself a finished value in its parent. A value after a key
// gets no comma, since key() has already written the one before the pair.
void JsonWriter::before_value() {
    if (need_comma_ && !after_key_) out_ += ',';
    after_key_ = false;
}

JsonWriter& JsonWriter::begin_object() {
    before_value();
    out_ += '{';
    need_comma_ = false;
    return *this;
}

JsonWriter& JsonWriter::end_object() {
    out_ += '}';
    need_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::begin_array() {
    before_value();
    out_ += '[';
    need_comma_ = false;
    return *this;
}

JsonWriter& JsonWriter::end_array() {
    out_ += ']';
    need_comma_ = true;
    return *this;
}

// Must be followed by exactly one value, which clears after_key_ in before_value().
JsonWriter& JsonWriter::key(std::string_view name) {
    if (need_comma_) out_ += ',';
    append_escaped(out_, name);
    out_ += ':';
    need_comma_ = false;
    after_key_ = true;
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
    before_value();
    append_escaped(out_, text);
    need_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::boolean(bool value) { return raw(value ? "true" : "false"); }

JsonWriter& JsonWriter::null() { return raw("null"); }

JsonWriter& JsonWriter::signed_integer(int64_t value) {
    char digits[24];
    // The longest results, -9223372036854775808 and 18446744073709551615, take 20 characters, so
    // the buffer always suffices and ec needs no test.
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    return raw(std::string_view(digits, static_cast<size_t>(end - digits)));
}

JsonWriter& JsonWriter::unsigned_integer(uint64_t value) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    return raw(std::string_view(digits, static_cast<size_t>(end - digits)));
}

// The text goes in unchecked and must be one complete JSON value. Booleans, null and numbers come
// through here too, which keeps their comma handling in one place.
JsonWriter& JsonWriter::raw(std::string_view json) {
    before_value();
    out_ += json;
    need_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::strings(std::span<const std::string> texts) {
    begin_array();
    for (const std::string& text : texts) string(text);
    return end_array();
}

std::string json_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_escaped(out, text);
    return out;
}

// json_value is finished JSON, not plain text: a string must have gone through json_string()
// first. Setting a key again replaces its value.
void JsonSortedObject::set(std::string key, std::string json_value) {
    members_.insert_or_assign(std::move(key), std::move(json_value));
}

std::string JsonSortedObject::to_json() const {
    JsonWriter writer;
    writer.begin_object();
    // The keys are escaped here, while the values are written just as set() received them.
    for (const auto& [key, value] : members_) writer.key(key).raw(value);
    writer.end_object();
    return std::move(writer).take();
}

}  // namespace pelmora
