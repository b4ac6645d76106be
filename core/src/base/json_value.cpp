// The JSON layer's values: the strict parser that builds them, their accessors and the
// faults at their positions. Records are read in json_read.cpp, written in json_write.cpp.
#include "base/json.h"

#include <algorithm>
#include <charconv>

#include "base/utf8.h"

namespace pelmora {

namespace {

// Containers are parsed with depth + 1 and refused when depth > kMaxDepth, so 128 nested arrays or
// objects parse and the 129th faults at its opening bracket. The parser recurses once per level,
// so this also bounds the stack that a text can use.
constexpr size_t kMaxDepth = 128;

std::string position_suffix(JsonPosition at) {
    return " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives 0 to 15, or -1 for any other character; parse_hex4 tests for the negative before it casts
// to unsigned.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether a JSON number's magnitude is too large for a double (about 1.8e308). Numbers so
// small that they underflow to zero are fine.
bool overflows_double(std::string_view number) {
    double value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // from_chars reports the same error for a number too large and one too small and leaves value
    // untouched, so value is of no use below and the text itself has to tell the two apart.
    if (ec != std::errc::result_out_of_range) return false;
    // Out of range one way or the other; the decimal exponent of the first significant digit
    // tells which.
    if (number[0] == '-') number.remove_prefix(1);
    int64_t exponent = 0;
    const size_t e = number.find_first_of("eE");
    if (e != std::string_view::npos) {
        std::string_view digits = number.substr(e + 1);
        // digits[0] exists because parse_number has already demanded a digit after the e and its
        // optional sign.
        const bool minus = digits[0] == '-';
        if (digits[0] == '-' || digits[0] == '+') digits.remove_prefix(1);
        // The exponent stops growing at 2^40, so even hundreds of exponent digits cannot overflow
        // the int64_t: the largest step computes about 1.1e13 before min cuts it back.
        for (char c : digits) exponent = std::min<int64_t>(exponent * 10 + (c - '0'), int64_t{1} << 40);
        if (minus) exponent = -exponent;
        number = number.substr(0, e);
    }
    const size_t point = number.find('.');
    const std::string_view integer = number.substr(0, point);
    // Only the sign of the sum matters, since the number is known to be out of range. "1234e400"
    // gives 4 - 1 + 400 = 403, too large; "123e-400" gives 3 - 1 - 400 = -398, an underflow that
    // is accepted.
    if (integer != "0") return static_cast<int64_t>(integer.size()) - 1 + exponent > 0;
    // 0.000ddd: no leading zeros are allowed before the point, so only this form is left.
    const std::string_view fraction = point == std::string_view::npos ? "" : number.substr(point + 1);
    // In "0.00012e400" the first nonzero digit is at index 3, so its decimal exponent is 400 - 3 -
    // 1 = 396 and the number is too large.
    const size_t first = fraction.find_first_not_of('0');
    // A zero such as 0.0e999 has no significant digit, so no exponent can make it too large.
    if (first == std::string_view::npos) return false;
    return exponent - static_cast<int64_t>(first) - 1 > 0;
}

}  // namespace

// ---- Parser ----

class JsonParser {
public:
    explicit JsonParser(std::string_view text) : text_(text) {}

    // Reads exactly one value with blanks allowed on both sides. An empty or blank text reaches
    // parse_value at its end and faults there with "unexpected end of text, expected value".
    Result<JsonValue> parse_document() {
        skip_blanks();
        JsonValue value;
        if (auto r = parse_value(value, 0); !r) return std::move(r).error();
        skip_blanks();
        if (at_ != text_.size()) return fault("trailing characters");
        return value;
    }

private:
    [[nodiscard]] bool at_end() const { return at_ == text_.size(); }
    // Valid only before the end of the text: the callers test at_end() first, and advance() relies
    // on the same.
    [[nodiscard]] char peek() const { return text_[at_]; }

    // The only way the cursor moves, which keeps line_ and column_ in step with at_. Only '\n'
    // starts a line; a '\r' counts as one more column, as every other byte does.
    void advance() {
        if (text_[at_] == '\n') {
            ++line_;
            column_ = 1;
        } else {
            ++column_;
        }
        ++at_;
    }

    void skip_blanks() {
        while (!at_end() && is_blank(peek())) advance();
    }

    [[nodiscard]] JsonPosition here() const { return {line_, column_}; }

    [[nodiscard]] CoreError fault(std::string_view message) const {
        if (at_end()) return json_fault(here(), "unexpected end of text, " + std::string(message));
        return json_fault(here(), message);
    }

    // Picks the reader from the first character. The out value must be freshly made: parse_number
    // sets negative_ but does not clear it, and strings, items and members are appended to what is
    // there.
    Result<void> parse_value(JsonValue& out, size_t depth) {
        if (at_end()) return fault("expected value");
        // Taken before the cursor moves, so the value's position is its first character.
        // parse_number needs it later, when the cursor is already past the number.
        out.position_ = here();
        switch (peek()) {
            case '{': return parse_object(out, depth + 1);
            case '[': return parse_array(out, depth + 1);
            case '"': out.kind_ = JsonValue::Kind::String; return parse_string(out.text_);
            case 't': return parse_literal("true", out, JsonValue::Kind::Bool, true);
            case 'f': return parse_literal("false", out, JsonValue::Kind::Bool, false);
            case 'n': return parse_literal("null", out, JsonValue::Kind::Null, false);
            default:
                if (peek() == '-' || is_digit(peek())) return parse_number(out);
                return fault("expected value");
        }
    }

    // Compares character by character, so "trux" faults at column 4, where it goes wrong. What
    // follows the word is left to the caller: "truex" reads as true, and then parse_document
    // reports trailing characters at column 5.
    Result<void> parse_literal(std::string_view word, JsonValue& out, JsonValue::Kind kind, bool value) {
        for (char expected : word) {
            if (at_end() || peek() != expected) return fault("expected ident");
            advance();
        }
        out.kind_ = kind;
        out.bool_ = value;
        return success();
    }

    // Walks the JSON number grammar by hand first, because from_chars alone would not enforce it,
    // and converts only the text that passed. A fraction or an exponent makes the number a Float,
    // so 1.0 and 1e2 are not integers.
    Result<void> parse_number(JsonValue& out) {
        const size_t start = at_;
        bool is_float = false;
        if (peek() == '-') {
            out.negative_ = true;
            advance();
        }
        if (at_end() || !is_digit(peek())) return fault("invalid number");
        // A leading zero must stand alone before the point or exponent: "01" faults at column 2,
        // while "0", "-0" and "0.5" pass.
        if (peek() == '0') {
            advance();
            if (!at_end() && is_digit(peek())) return fault("invalid number");
        } else {
            while (!at_end() && is_digit(peek())) advance();
        }
        if (!at_end() && peek() == '.') {
            is_float = true;
            advance();
            if (at_end() || !is_digit(peek())) return fault("invalid number");
            while (!at_end() && is_digit(peek())) advance();
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            advance();
            if (!at_end() && (peek() == '+' || peek() == '-')) advance();
            if (at_end() || !is_digit(peek())) return fault("invalid number");
            while (!at_end() && is_digit(peek())) advance();
        }
        // The spelling in the source is kept for floats and integers alike; describe() quotes it,
        // and the range check below reads it.
        out.text_.assign(text_.substr(start, at_ - start));
        if (is_float) {
            out.kind_ = JsonValue::Kind::Float;
        } else {
            out.kind_ = JsonValue::Kind::Integer;
            // The sign is left out and kept in negative_, so that one uint64_t serves both ends:
            // -9223372036854775808 and 18446744073709551615 both fit.
            const std::string_view digits = std::string_view(out.text_).substr(out.negative_ ? 1 : 0);
            const auto [end, ec] =
                std::from_chars(digits.data(), digits.data() + digits.size(), out.magnitude_);
            // Set from 18446744073709551616 upwards. Such an integer still parses if a double can
            // hold its size, but as_i64() and as_u64() then give nothing.
            out.magnitude_overflow_ = ec == std::errc::result_out_of_range;
            if (!out.magnitude_overflow_) return success();
        }
        // Like the common JSON libraries, refuse a number beyond what a double can hold.
        if (overflows_double(out.text_)) {
            // Uses the value's own position and not fault(): the cursor is past the number and may
            // be at the end of the text, where fault() would blame an unexpected end.
            return json_fault(out.position_, "number out of range");
        }
        return success();
    }

    // Reads one \uXXXX escape's four digits; the backslash and the u are consumed already.
    Result<uint32_t> parse_hex4() {
        // Four digits make at most 0xffff, one UTF-16 unit, which may be half of a surrogate pair;
        // parse_escape sorts that out. A fault points at the digit that failed.
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) return fault("invalid escape");
            const int digit = hex_value(peek());
            if (digit < 0) return fault("invalid escape");
            value = value * 16 + static_cast<uint32_t>(digit);
            advance();
        }
        return value;
    }

    Result<void> parse_escape(std::string& out) {
        advance();  // the backslash
        if (at_end()) return fault("invalid escape");
        const char c = peek();
        switch (c) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                advance();
                auto unit = parse_hex4();
                if (!unit) return std::move(unit).error();
                uint32_t cp = *unit;
                if (cp >= 0xdc00 && cp <= 0xdfff) return fault("lone trailing surrogate in \\u escape");
                if (cp >= 0xd800 && cp <= 0xdbff) {
                    if (at_end() || peek() != '\\') return fault("unpaired surrogate in \\u escape");
                    advance();
                    if (at_end() || peek() != 'u') return fault("unpaired surrogate in \\u escape");
                    advance();
                    auto low = parse_hex4();
                    if (!low) return std::move(low).error();
                    if (*low < 0xdc00 || *low > 0xdfff) return fault("unpaired surrogate in \\u escape");
                    cp = 0x10000 + ((cp - 0xd800) << 10) + (*low - 0xdc00);
                }
                append_utf8(out, cp);
                return success();
            }
            default: return fault("invalid escape");
        }
        advance();
        return success();
    }

    // Reads both string values and object keys, appending the decoded text to out. The cursor must
    // be on the opening quote and ends up after the closing one.
    Result<void> parse_string(std::string& out) {
        advance();  // the opening quote
        while (true) {
            if (at_end()) return fault("unterminated string");
            const char c = peek();
            if (c == '"') {
                advance();
                return success();
            }
            // Handled before anything else can see the next character, so an escaped quote does
            // not end the string.
            if (c == '\\') {
                if (auto r = parse_escape(out); !r) return r;
                continue;
            }
            const auto byte = static_cast<uint8_t>(c);
            // This refuses raw line breaks and tabs too, so a string always lies on one line; they
            // have to be written as escapes.
            if (byte < 0x20) return fault("control character (\\u0000-\\u001F) found while parsing a string");
            if (byte < 0x80) {
                out += c;
                advance();
                continue;
            }
            // The sequence is checked against the whole text and copied unchanged. A length of 0
            // marks bytes that form no valid character, and the fault points at the first of them.
            const size_t length = utf8_sequence_length(text_, at_);
            if (length == 0) return fault("invalid UTF-8 in string");
            out.append(text_.substr(at_, length));
            // A multi-byte character is one column per byte.
            for (size_t i = 0; i < length; ++i) advance();
        }
    }

    // Takes its own depth, already counted by parse_value, and hands it on to the items, which add
    // one only if they are containers themselves.
    Result<void> parse_array(JsonValue& out, size_t depth) {
        if (depth > kMaxDepth) return fault("recursion limit exceeded");
        out.kind_ = JsonValue::Kind::Array;
        advance();  // [
        skip_blanks();
        // The empty array needs its own test, because the loop below demands a value on every
        // round. For the same reason "[1,]" faults with "expected value" at column 4.
        if (!at_end() && peek() == ']') {
            out.end_position_ = here();
            advance();
            return success();
        }
        while (true) {
            JsonValue item;
            if (auto r = parse_value(item, depth); !r) return r;
            out.items_.push_back(std::move(item));
            skip_blanks();
            if (at_end()) return fault("expected `,` or `]`");
            if (peek() == ']') {
                // Recorded before advance(), so it is the position of the closing bracket itself
                // and not of what follows.
                out.end_position_ = here();
                advance();
                return success();
            }
            if (peek() != ',') return fault("expected `,` or `]`");
            advance();
            skip_blanks();
        }
    }

    Result<void> parse_object(JsonValue& out, size_t depth) {
        if (depth > kMaxDepth) return fault("recursion limit exceeded");
        out.kind_ = JsonValue::Kind::Object;
        advance();  // {
        skip_blanks();
        if (!at_end() && peek() == '}') {
            out.end_position_ = here();
            advance();
            return success();
        }
        while (true) {
            // Runs after the opening brace and after each comma, so a trailing comma is refused
            // here: {"a":1,} faults at column 8.
            if (at_end() || peek() != '"') return fault("key must be a string");
            JsonValue::Member member;
            // The key's opening quote; the value gets its own position in parse_value, so a fault
            // can point at either.
            member.key_position = here();
            if (auto r = parse_string(member.key); !r) return r;
            skip_blanks();
            if (at_end() || peek() != ':') return fault("expected `:`");
            advance();
            skip_blanks();
            if (auto r = parse_value(member.value, depth); !r) return r;
            // Members stay in the order of the text and a repeated key is not refused: both
            // members are kept, and find() gives the first.
            out.members_.push_back(std::move(member));
            skip_blanks();
            if (at_end()) return fault("expected `,` or `}`");
            if (peek() == '}') {
                out.end_position_ = here();
                advance();
                return success();
            }
            if (peek() != ',') return fault("expected `,` or `}`");
            advance();
            skip_blanks();
        }
    }

    // A view, so the text must outlive the parser; parse_json keeps it for one call only. Strings
    // and number spellings are copied into the values.
    std::string_view text_;
    size_t at_ = 0;
    uint32_t line_ = 1;
    uint32_t column_ = 1;
};

Result<JsonValue> parse_json(std::string_view text) { return JsonParser(text).parse_document(); }

// ---- Values ----

std::optional<bool> JsonValue::as_bool() const {
    if (kind_ != Kind::Bool) return std::nullopt;
    return bool_;
}

// Joins sign and magnitude, and gives nothing when the result does not fit or the value is not an
// integer. A Float is not converted, even when it is whole.
std::optional<int64_t> JsonValue::as_i64() const {
    if (kind_ != Kind::Integer || magnitude_overflow_) return std::nullopt;
    constexpr auto max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (!negative_) {
        if (magnitude_ > max) return std::nullopt;
        return static_cast<int64_t>(magnitude_);
    }
    if (magnitude_ > max + 1) return std::nullopt;
    // max + 1 is 2^63, the magnitude of the smallest int64_t. It has no positive counterpart to
    // negate, so it is returned directly.
    if (magnitude_ == max + 1) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(magnitude_);
}

std::optional<uint64_t> JsonValue::as_u64() const {
    if (kind_ != Kind::Integer || magnitude_overflow_) return std::nullopt;
    // "-0" is accepted as 0; every other negative is refused.
    if (negative_ && magnitude_ != 0) return std::nullopt;
    return magnitude_;
}

// The kind must be tested because text_ also holds the spelling of numbers. The pointer leads into
// this value and is good only as long as the value stays in place; the same goes for as_array(),
// as_object() and find().
const std::string* JsonValue::as_string() const { return kind_ == Kind::String ? &text_ : nullptr; }

const std::vector<JsonValue>* JsonValue::as_array() const { return kind_ == Kind::Array ? &items_ : nullptr; }

const std::vector<JsonValue::Member>* JsonValue::as_object() const {
    return kind_ == Kind::Object ? &members_ : nullptr;
}

// Searches from the front, member by member, so the first of several equal keys wins. Null means
// that the key is absent or that this is no object; a member holding JSON null gives a pointer to
// a Null value.
const JsonValue* JsonValue::find(std::string_view key) const {
    if (kind_ != Kind::Object) return nullptr;
    for (const Member& m : members_) {
        if (m.key == key) return &m.value;
    }
    return nullptr;
}

std::string JsonValue::describe() const {
    switch (kind_) {
        case Kind::Null: return "null";
        case Kind::Bool: return bool_ ? "boolean `true`" : "boolean `false`";
        case Kind::Integer: return "integer `" + text_ + "`";
        case Kind::Float: return "floating point `" + text_ + "`";
        // Quoted and escaped again, so that line breaks or quotes in the string cannot disturb the
        // fault's text.
        case Kind::String: return "string " + json_string(text_);
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
    }
    return "value";
}

// ---- Faults ----

CoreError json_fault(JsonPosition at, std::string_view message) {
    return CoreError::protocol(std::string(message) + position_suffix(at));
}

CoreError json_fault(const JsonValue& at, std::string_view message) {
    return json_fault(at.position(), message);
}

// A string "a" where a u16 belongs reads: invalid type: string "a", expected u16, then the
// position.
CoreError json_type_fault(const JsonValue& value, std::string_view expected) {
    return json_fault(value, "invalid type: " + value.describe() + ", expected " + std::string(expected));
}

namespace json_detail {

// Builds the type's name from its width: unsigned with 2 bytes gives "u16". An integer that does
// not fit is an invalid value, while any other kind, a Float included, is an invalid type.
CoreError integer_fault(const JsonValue& value, bool is_signed, size_t bytes) {
    const std::string type = (is_signed ? "i" : "u") + std::to_string(bytes * 8);
    if (value.kind() == JsonValue::Kind::Integer) {
        return json_fault(value, "invalid value: " + value.describe() + ", expected " + type);
    }
    return json_type_fault(value, type);
}

}  // namespace json_detail

}  // namespace pelmora
