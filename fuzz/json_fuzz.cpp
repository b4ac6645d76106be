// The strict JSON layer: parse_json, the leaf readers and JsonWriter.
//
// Properties:
//  - parse_json accepts exactly what nlohmann-json accepts, apart from the nesting limit
//    (nlohmann has none), a leading byte-order mark (nlohmann skips it) and a NUL byte (where
//    nlohmann ends the text); and it reads the same values, nlohmann keeping the last of
//    duplicate members;
//  - every value's position points at its first character, every array's and object's end
//    position at its closing bracket; a fault ends with a position inside the text;
//  - writing the tree with JsonWriter and reading it again gives the same tree (kinds, member
//    order, duplicates and texts), and writing that again gives the same bytes;
//  - the integer readers take exactly the integers in range of their type, and no float.
#include <boost/multiprecision/cpp_int.hpp>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <vector>

#include "base/json.h"
#include "support/check.h"

namespace pelmora::fuzz {
namespace {

using Kind = JsonValue::Kind;

// The number as written: describe() quotes it between backticks.
std::string number_text(const JsonValue& value) {
    const std::string d = value.describe();
    const size_t open = d.find('`');
    return d.substr(open + 1, d.size() - open - 2);
}

// The byte offsets where each line starts, to turn positions into offsets.
class Lines {
public:
    explicit Lines(std::string_view text) : text_(text) {
        starts_.push_back(0);
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\n') starts_.push_back(i + 1);
        }
    }
    // The offset of a position, or none when it lies outside the text (the end counts).
    [[nodiscard]] std::optional<size_t> offset(JsonPosition at) const {
        if (at.line < 1 || at.line > starts_.size() || at.column < 1) return std::nullopt;
        const size_t start = starts_[at.line - 1];
        const size_t end = at.line < starts_.size() ? starts_[at.line] - 1 : text_.size();
        if (start + at.column - 1 > end) return std::nullopt;
        return start + at.column - 1;
    }
    [[nodiscard]] char at(JsonPosition p) const {
        const auto o = offset(p);
        return o && *o < text_.size() ? text_[*o] : '\0';
    }

private:
    std::string_view text_;
    std::vector<size_t> starts_;
};

void check_positions(const JsonValue& value, const Lines& lines) {
    const char first = lines.at(value.position());
    switch (value.kind()) {
        case Kind::Null: FUZZ_REQUIRE(first == 'n', "null at " + std::string(1, first)); break;
        case Kind::Bool:
            FUZZ_REQUIRE(first == 't' || first == 'f', "bool at " + std::string(1, first));
            break;
        case Kind::Integer:
        case Kind::Float:
            FUZZ_REQUIRE(first == '-' || (first >= '0' && first <= '9'),
                         "number at " + std::string(1, first));
            break;
        case Kind::String: FUZZ_REQUIRE(first == '"', "string at " + std::string(1, first)); break;
        case Kind::Array:
            FUZZ_REQUIRE(first == '[' && lines.at(value.end_position()) == ']', "array brackets");
            for (const JsonValue& item : *value.as_array()) check_positions(item, lines);
            break;
        case Kind::Object:
            FUZZ_REQUIRE(first == '{' && lines.at(value.end_position()) == '}', "object braces");
            for (const auto& member : *value.as_object()) {
                FUZZ_REQUIRE(lines.at(member.key_position) == '"', "key position");
                check_positions(member.value, lines);
            }
            break;
    }
}

// The tree as nlohmann builds it: a later duplicate member replaces the earlier one's value.
nlohmann::ordered_json to_nlohmann(const JsonValue& value) {
    switch (value.kind()) {
        case Kind::Null: return nullptr;
        case Kind::Bool: return *value.as_bool();
        case Kind::Integer:
            if (auto i = value.as_i64()) return *i;
            if (auto u = value.as_u64()) return *u;
            return std::strtod(number_text(value).c_str(), nullptr);
        case Kind::Float: return std::strtod(number_text(value).c_str(), nullptr);
        case Kind::String: return *value.as_string();
        case Kind::Array: {
            auto out = nlohmann::ordered_json::array();
            for (const JsonValue& item : *value.as_array()) out.push_back(to_nlohmann(item));
            return out;
        }
        case Kind::Object: {
            auto out = nlohmann::ordered_json::object();
            for (const auto& member : *value.as_object()) out[member.key] = to_nlohmann(member.value);
            return out;
        }
    }
    return nullptr;
}

void write_value(JsonWriter& w, const JsonValue& value) {
    switch (value.kind()) {
        case Kind::Null: w.null(); break;
        case Kind::Bool: w.boolean(*value.as_bool()); break;
        case Kind::Integer:
            if (auto i = value.as_i64())
                w.integer(*i);
            else if (auto u = value.as_u64())
                w.integer(*u);
            else
                w.raw(number_text(value));
            break;
        case Kind::Float: w.raw(number_text(value)); break;
        case Kind::String: w.string(*value.as_string()); break;
        case Kind::Array:
            w.begin_array();
            for (const JsonValue& item : *value.as_array()) write_value(w, item);
            w.end_array();
            break;
        case Kind::Object:
            w.begin_object();
            for (const auto& member : *value.as_object()) {
                w.key(member.key);
                write_value(w, member.value);
            }
            w.end_object();
            break;
    }
}

std::string write_tree(const JsonValue& value) {
    JsonWriter w;
    write_value(w, value);
    return std::move(w).take();
}

// Equal as trees: kinds, texts, numbers (an integer written back may lose a "-" on zero),
// members in order with their keys.
bool same_tree(const JsonValue& a, const JsonValue& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Kind::Null: return true;
        case Kind::Bool: return a.as_bool() == b.as_bool();
        case Kind::Integer:
            if (a.as_i64() || a.as_u64()) return a.as_i64() == b.as_i64() && a.as_u64() == b.as_u64();
            return number_text(a) == number_text(b);
        case Kind::Float: return number_text(a) == number_text(b);
        case Kind::String: return *a.as_string() == *b.as_string();
        case Kind::Array: {
            const auto& x = *a.as_array();
            const auto& y = *b.as_array();
            if (x.size() != y.size()) return false;
            for (size_t i = 0; i < x.size(); ++i) {
                if (!same_tree(x[i], y[i])) return false;
            }
            return true;
        }
        case Kind::Object: {
            const auto& x = *a.as_object();
            const auto& y = *b.as_object();
            if (x.size() != y.size()) return false;
            for (size_t i = 0; i < x.size(); ++i) {
                if (x[i].key != y[i].key || !same_tree(x[i].value, y[i].value)) return false;
            }
            return true;
        }
    }
    return false;
}

template <typename T>
void check_integer_reader(const JsonValue& value, const boost::multiprecision::cpp_int* exact) {
    T out{};
    const bool read = read_json(value, out).ok();
    const bool fits = exact != nullptr && *exact >= std::numeric_limits<T>::min() &&
                      *exact <= std::numeric_limits<T>::max();
    FUZZ_REQUIRE(read == fits, value.describe() + (read ? " read" : " refused") + " as a " +
                                   std::to_string(sizeof(T) * 8) + "-bit integer");
    if (read)
        FUZZ_REQUIRE(boost::multiprecision::cpp_int(out) == *exact,
                     value.describe() + " read as another number");
}

void check_leaf_readers(const JsonValue& value) {
    using boost::multiprecision::cpp_int;
    std::optional<cpp_int> exact;
    if (value.kind() == Kind::Integer) exact = cpp_int(number_text(value));
    const cpp_int* e = exact ? &*exact : nullptr;
    check_integer_reader<int8_t>(value, e);
    check_integer_reader<uint8_t>(value, e);
    check_integer_reader<int16_t>(value, e);
    check_integer_reader<uint16_t>(value, e);
    check_integer_reader<int32_t>(value, e);
    check_integer_reader<uint32_t>(value, e);
    check_integer_reader<int64_t>(value, e);
    check_integer_reader<uint64_t>(value, e);

    std::string text;
    FUZZ_REQUIRE(read_json(value, text).ok() == (value.kind() == Kind::String), "string reader");
    bool flag = false;
    FUZZ_REQUIRE(read_json(value, flag).ok() == (value.kind() == Kind::Bool), "boolean reader");
    std::optional<std::string> maybe;
    const bool read_maybe = read_json(value, maybe).ok();
    FUZZ_REQUIRE(read_maybe == (value.kind() == Kind::String || value.is_null()), "optional reader");
    FUZZ_REQUIRE(!read_maybe || maybe.has_value() == !value.is_null(), "optional null");

    if (const auto* items = value.as_array()) {
        for (const JsonValue& item : *items) check_leaf_readers(item);
    } else if (const auto* members = value.as_object()) {
        for (const auto& member : *members) check_leaf_readers(member.value);
    }
}

bool is_nesting_fault(const Result<JsonValue>& parsed) {
    return !parsed && parsed.error().text().starts_with("recursion limit exceeded");
}

}  // namespace
}  // namespace pelmora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace pelmora;
    using namespace pelmora::fuzz;
    const std::string_view text = text_of(data, size);
    const auto parsed = parse_json(text);
    const Lines lines(text);

    if (!parsed) {
        const CoreError& e = parsed.error();
        FUZZ_REQUIRE(e.kind() == CoreError::Kind::Protocol, e.describe());
        unsigned line = 0;
        unsigned column = 0;
        const size_t at = e.text().rfind(" at line ");
        FUZZ_REQUIRE(at != std::string::npos &&
                         std::sscanf(e.text().c_str() + at, " at line %u column %u", &line, &column) == 2,
                     "no position in " + e.text());
        FUZZ_REQUIRE(lines.offset({line, column}).has_value(), "position outside the text: " + e.text());
    }

    // nlohmann ends the text at a NUL byte; no JSON text holds one unescaped.
    const bool nul = text.find('\0') != std::string_view::npos;
    FUZZ_REQUIRE(!nul || !parsed, "accepted a NUL byte");
    const bool bom = text.starts_with("\xef\xbb\xbf");
    if (!nul && !bom && !is_nesting_fault(parsed)) {
        const bool theirs = nlohmann::ordered_json::accept(text);
        FUZZ_REQUIRE(theirs == parsed.ok(), std::string("nlohmann ") + (theirs ? "accepts" : "refuses") +
                                                (parsed ? "" : "; ours: " + parsed.error().text()));
        if (theirs) {
            const std::string ours = to_nlohmann(*parsed).dump();
            const std::string reference = nlohmann::ordered_json::parse(text).dump();
            FUZZ_REQUIRE(ours == reference, "read " + ours + ", nlohmann reads " + reference);
        }
    }
    if (!parsed) return 0;

    check_positions(*parsed, lines);
    check_leaf_readers(*parsed);

    const std::string written = write_tree(*parsed);
    const auto again = parse_json(written);
    FUZZ_REQUIRE(again.ok(), "refused what the writer wrote: " + again.error().text() + " in " + written);
    FUZZ_REQUIRE(same_tree(*parsed, *again), "tree changed when written: " + written);
    FUZZ_REQUIRE(write_tree(*again) == written, "writing is not stable: " + written);
    return 0;
}
