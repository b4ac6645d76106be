/*
 * Exercises parsing JSON text into positioned values, reading those values into structs and tags,
 * and writing JSON text back out. Most tests are tables whose rows pair an input with the expected
 * value, or with a piece of the fault text and its position, which expect_fault compares. Parsed
 * values keep their line and column, so the record and tag readers can still point into the source
 * after parsing has finished. Where plain acceptance is the question, nlohmann gives a second
 * verdict on parsed and written text.
 */
#include "base/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace pelmora {
namespace {

using namespace std::string_literals;

// Checks that `result` failed with a Protocol fault whose text contains `part` and was met
// at the given line and column.
template <typename T>
void expect_fault(const Result<T>& result, std::string_view part, uint32_t line, uint32_t column,
                  std::string_view input) {
    // A fatal assertion leaves this helper only, so error() is not read from a successful result,
    // while the caller's loop goes on to its next case.
    ASSERT_FALSE(result.ok()) << "accepted: " << input;
    EXPECT_EQ(result.error().kind(), CoreError::Kind::Protocol);
    const std::string& text = result.error().text();
    EXPECT_NE(text.find(part), std::string::npos) << "text: " << text << "\ninput: " << input;
    // The position has to be the very end of the text. Matching from " at line " onwards also
    // compares whole numbers, so an expected column 3 is not satisfied by column 13.
    const std::string where = " at line " + std::to_string(line) + " column " + std::to_string(column);
    EXPECT_TRUE(text.ends_with(where)) << "text: " << text << "\nwanted: " << where << "\ninput: " << input;
}

// ---- Parsing ----

struct NumberCase {
    std::string text;
    JsonValue::Kind kind;
    // Empty when the number does not fit the type or is not an integer at all; kind tells the two
    // apart.
    std::optional<int64_t> i64;
    std::optional<uint64_t> u64;
};

TEST(JsonParseTest, TellsIntegersFromFloatsAndKeepsTheirRange) {
    // The spelling decides the kind, not the value: "1.0" and "1e0" are floats although both equal
    // one. An integer beyond both 64-bit ranges, such as 18446744073709551616, is still accepted
    // as an Integer, but both accessors give nothing. 9223372036854775808 is one above INT64_MAX
    // and so fits only the unsigned accessor. "1e-400" is too small for a double and is still
    // accepted, unlike "1e400", which the malformed texts below include.
    const NumberCase cases[] = {
        {"1", JsonValue::Kind::Integer, 1, 1},
        {"0", JsonValue::Kind::Integer, 0, 0},
        {"-0", JsonValue::Kind::Integer, 0, 0},
        {"-1", JsonValue::Kind::Integer, -1, std::nullopt},
        {"1.0", JsonValue::Kind::Float, std::nullopt, std::nullopt},
        {"1e0", JsonValue::Kind::Float, std::nullopt, std::nullopt},
        {"1E+2", JsonValue::Kind::Float, std::nullopt, std::nullopt},
        {"-0.5e-3", JsonValue::Kind::Float, std::nullopt, std::nullopt},
        {"1e-400", JsonValue::Kind::Float, std::nullopt, std::nullopt},
        {"9223372036854775807", JsonValue::Kind::Integer, INT64_MAX, 9223372036854775807ull},
        {"9223372036854775808", JsonValue::Kind::Integer, std::nullopt, 9223372036854775808ull},
        {"-9223372036854775808", JsonValue::Kind::Integer, INT64_MIN, std::nullopt},
        {"-9223372036854775809", JsonValue::Kind::Integer, std::nullopt, std::nullopt},
        {"18446744073709551615", JsonValue::Kind::Integer, std::nullopt, UINT64_MAX},
        {"18446744073709551616", JsonValue::Kind::Integer, std::nullopt, std::nullopt},
        {"123456789012345678901234567890", JsonValue::Kind::Integer, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto value = parse_json(c.text);
        // The test stops here on failure because the lines below dereference the result. The
        // streamed message is evaluated only when the assertion fails, so error() is not called on
        // a good value.
        ASSERT_TRUE(value.ok()) << c.text << ": " << value.error().describe();
        EXPECT_EQ(value->kind(), c.kind) << c.text;
        EXPECT_EQ(value->as_i64(), c.i64) << c.text;
        EXPECT_EQ(value->as_u64(), c.u64) << c.text;
    }
}

TEST(JsonParseTest, ReadsLiteralsAndStrings) {
    EXPECT_EQ(parse_json("true")->as_bool(), true);
    EXPECT_EQ(parse_json("false")->as_bool(), false);
    EXPECT_TRUE(parse_json("null")->is_null());
    // as_string gives a pointer into the parsed value. The temporary result lives until the end of
    // the full expression, which is long enough for this comparison.
    EXPECT_EQ(*parse_json(R"("x")")->as_string(), "x");
    // A boolean is not an integer and a string holding digits is not a number.
    EXPECT_EQ(parse_json("true")->as_u64(), std::nullopt);
    EXPECT_EQ(parse_json(R"("1")")->as_i64(), std::nullopt);
}

struct EscapeCase {
    std::string json;
    std::string text;
};

TEST(JsonParseTest, DecodesEscapesAndKeepsRawUtf8) {
    const EscapeCase cases[] = {
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u00e9\u00E9")", "\xc3\xa9\xc3\xa9"},
        {R"("\u20ac")", "\xe2\x82\xac"},
        {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
        {R"("\u0000")", "\0"s},
        {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"\"\x7f\"", "\x7f"},
        {"\"\xef\xbf\xbf\"", "\xef\xbf\xbf"},
        {"\"\xf4\x8f\xbf\xbf\"", "\xf4\x8f\xbf\xbf"},
    };
    for (const auto& c : cases) {
        auto value = parse_json(c.json);
        ASSERT_TRUE(value.ok()) << c.json << ": " << value.error().describe();
        // A value that is not a string gives a null pointer, so this has to hold before the
        // dereference.
        ASSERT_NE(value->as_string(), nullptr);
        EXPECT_EQ(*value->as_string(), c.text) << c.json;
    }
}

// A malformed text with a fragment of the expected message and the position where the fault is
// reported, both counted from 1.
struct BadText {
    std::string text;
    std::string part;
    uint32_t line;
    uint32_t column;
};

TEST(JsonParseTest, RefusesMalformedTextsWithWhereTheFaultWasMet) {
    const BadText cases[] = {
        {"", "expected value", 1, 1},
        {" \n ", "expected value", 2, 2},
        {R"({"a":1} x)", "trailing characters", 1, 9},
        {R"({"a":1}{"a":1})", "trailing characters", 1, 8},
        {"{}\n\n  ]", "trailing characters", 3, 3},
        {"{}\0"s, "trailing characters", 1, 3},
        {"{}\f", "trailing characters", 1, 3},
        {"\xef\xbb\xbf{}", "expected value", 1, 1},
        {"\v{}", "expected value", 1, 1},
        {"[1,]", "expected value", 1, 4},
        {R"({"a":1,})", "key must be a string", 1, 8},
        {"{a:1}", "key must be a string", 1, 2},
        {R"({"a" 1})", "expected `:`", 1, 6},
        {"[1 2]", "expected `,` or `]`", 1, 4},
        {R"({"a":1 "b":2})", "expected `,` or `}`", 1, 8},
        {"[1", "unexpected end of text", 1, 3},
        {R"({"a":)", "unexpected end of text", 1, 6},
        {"01", "invalid number", 1, 2},
        {"-", "invalid number", 1, 2},
        {"-a", "invalid number", 1, 2},
        {"1.", "invalid number", 1, 3},
        {"1.e5", "invalid number", 1, 3},
        {"1e", "invalid number", 1, 3},
        {"1e+", "invalid number", 1, 4},
        {".5", "expected value", 1, 1},
        {"+1", "expected value", 1, 1},
        {"1e400", "number out of range", 1, 1},
        {"[0.000001e999999999999999999999]", "number out of range", 1, 2},
        {"[-1" + std::string(400, '0') + "]", "number out of range", 1, 2},
        {"tru", "expected ident", 1, 4},
        {"nul", "expected ident", 1, 4},
        {"True", "expected value", 1, 1},
        {"'a'", "expected value", 1, 1},
        {R"("abc)", "unterminated string", 1, 5},
        {R"("\x")", "invalid escape", 1, 3},
        {R"("\u12")", "invalid escape", 1, 6},
        {R"("\U0041")", "invalid escape", 1, 3},
        {"\"a\nb\"", "control character", 1, 3},
        {"\"a\tb\"", "control character", 1, 3},
        {R"("\ud800")", "unpaired surrogate", 1, 8},
        {R"("\ud800\u0041")", "unpaired surrogate", 1, 14},
        {R"("\udc00")", "lone trailing surrogate", 1, 8},
        // Invalid UTF-8: stray byte, stray continuation, overlong, surrogate, above U+10FFFF,
        // truncated sequences.
        {"\"\xff\"", "invalid UTF-8", 1, 2},
        {"\"a\x80\"", "invalid UTF-8", 1, 3},
        {"\"\xc0\xaf\"", "invalid UTF-8", 1, 2},
        {"\"\xe0\x80\xaf\"", "invalid UTF-8", 1, 2},
        {"\"\xed\xa0\x80\"", "invalid UTF-8", 1, 2},
        {"\"\xf4\x90\x80\x80\"", "invalid UTF-8", 1, 2},
        {"\"\xe2\x82\"", "invalid UTF-8", 1, 2},
        {"\"\xf0\x9f\x98", "invalid UTF-8", 1, 2},
        {"{\"\xc3\"", "invalid UTF-8", 1, 3},
        {"\xc3\xa9", "expected value", 1, 1},
        // Line and column count bytes, lines from the line feeds.
        {"{\n  \"k\": \"\xc3\xa9\",\n  \"n\": tru\n}", "expected ident", 3, 11},
    };
    for (const auto& c : cases) {
        expect_fault(parse_json(c.text), c.part, c.line, c.column, c.text);
    }
}

TEST(JsonParseTest, AcceptsBlanksAroundTheValueOnly) {
    // The blanks are space, tab, carriage return and line feed. Form feed, vertical tab and a byte
    // order mark are refused in the table above.
    for (const std::string text : {"{}", " \t\r\n{} \t\r\n", "\n\n[ 1 , 2 ]\n", "  7  ", "\r\n\"x\"\r\n"}) {
        EXPECT_TRUE(parse_json(text).ok()) << text;
    }
}

TEST(JsonParseTest, LimitsNesting) {
    // Gives depth opening brackets followed by as many closing ones, so the text is valid apart
    // from its depth.
    const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse_json(nested(128)).ok());
    expect_fault(parse_json(nested(129)), "recursion limit exceeded", 1, 129, "129 arrays");
    // The fault comes at bracket 129 however long the text is, so nesting in the input cannot
    // drive the parser deeper than the limit.
    expect_fault(parse_json(std::string(100000, '[')), "recursion limit exceeded", 1, 129, "100000 [");
    std::string objects;
    for (int i = 0; i < 129; ++i) objects += R"({"a":)";
    // Each level is the five bytes {"a": and so 128 accepted levels fill columns 1 to 640; the
    // brace that goes too deep stands at column 641. The objects are left unclosed, which shows
    // that the depth is checked before the end of the text is reached.
    expect_fault(parse_json(objects), "recursion limit exceeded", 1, 5 * 128 + 1, "129 objects");
}

TEST(JsonParseTest, KeepsMembersInDocumentOrderWithDuplicates) {
    auto value = parse_json("{\"b\":1,\n \"a\":[true,null],\"b\":\"x\",\"\":{}}");
    ASSERT_TRUE(value.ok()) << value.error().describe();
    const auto* members = value->as_object();
    ASSERT_NE(members, nullptr);
    ASSERT_EQ(members->size(), 4u);
    EXPECT_EQ((*members)[0].key, "b");
    EXPECT_EQ((*members)[1].key, "a");
    EXPECT_EQ((*members)[2].key, "b");
    EXPECT_EQ((*members)[3].key, "");
    EXPECT_EQ((*members)[0].value.as_u64(), 1u);
    EXPECT_EQ(*(*members)[2].value.as_string(), "x");
    EXPECT_EQ((*members)[1].key_position, (JsonPosition{2, 2}));
    EXPECT_EQ((*members)[1].value.position(), (JsonPosition{2, 6}));
    EXPECT_EQ((*members)[1].value.as_array()->size(), 2u);
    // This is the column of the closing brace itself, not the one after it. Missing-field faults
    // are reported at the same place.
    EXPECT_EQ(value->end_position(), (JsonPosition{2, 31}));
    // find gives the first of duplicated members.
    EXPECT_EQ(value->find("b")->as_u64(), 1u);
    // An absent key gives a null pointer, so a lookup that may miss has to be checked before it is
    // used.
    EXPECT_EQ(value->find("c"), nullptr);
}

// Random edits of valid documents, each judged by us and by nlohmann: both must accept or
// refuse the same texts. (nlohmann reads a NUL byte as the end of the text, so the edits never
// insert one; its handling is covered above.)
TEST(JsonParseTest, AgreesWithAnIndependentParserOnEditedDocuments) {
    // Between them the seeds hold nested objects, number forms, escapes, raw multi-byte characters
    // and blanks, so that small edits land in different parts of the grammar.
    const std::string seeds[] = {
        R"({"type":"offer","v":1,"ice":{"ufrag":"u","pwd":"p","cands":["1 1 udp 2 h 5 typ host"]},"relay":false})",
        R"([0,-0,1.5e+3,-2E-2,123456789012345678901234,"\u00e9\ud83d\ude00",true,false,null,{}])",
        "{\"k\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\",\"e\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"}",
        " [ { \"a\" : [ ] } , \"x\" ] ",
    };
    // Mixes structural characters, blanks, number and literal letters, control bytes, and bytes
    // that start, continue or cannot occur in UTF-8, so that one edit has a fair chance of leaving
    // the text either valid or broken.
    const std::string alphabet =
        "{}[]\",:\\/ \t\r\n0123456789-+.eEtrufalsnu\x01\x1f\x7f\x80\xbf\xc2\xc3\xe0\xed\xef\xf0\xf4\xff";
    // Number edges where range limits could differ.
    for (const std::string& text : std::vector<std::string>{
             "1e-999999999999999999999", "0e999999999", "0.0001e311", "10e308", "1.7976931348623157e308",
             "1.8e308", "-1.8e308", "4.9e-324", "1e-400", "0." + std::string(400, '0') + "1e400",
             std::string(309, '9'), std::string(308, '9'), "-" + std::string(30, '9')}) {
        // The range has to be judged on the whole number, not on the exponent alone. The text with
        // 400 zeros after the point and exponent 400 equals 0.1, and 0e999999999 is zero, although
        // both exponents are beyond what a double holds. In the other direction 10e308 is 1e309
        // and overflows with a modest exponent.
        EXPECT_EQ(parse_json(text).ok(), nlohmann::json::accept(text)) << text;
    }
    // The fixed seed makes a failure repeatable with the same standard library. The distribution's
    // algorithm is not fixed by the standard, so another library may produce other edits.
    std::mt19937 rng(20240607);
    // The bounds are inclusive, so the result lies in 0 to n - 1 and n must be at least 1. An
    // empty container would make n - 1 wrap around.
    const auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    size_t accepted = 0;
    size_t refused = 0;
    for (const std::string& seed : seeds) {
        ASSERT_TRUE(parse_json(seed).ok()) << seed;
        for (int round = 0; round < 1500; ++round) {
            std::string text = seed;
            const size_t edits = 1 + pick(3);
            for (size_t e = 0; e < edits; ++e) {
                // The extra position is the end of the text. An insertion there appends, while a
                // replacement or removal has nothing to act on and is skipped. Adding one also
                // keeps pick's argument above zero when edits have emptied the text.
                const size_t at = pick(text.size() + 1);
                const char c = alphabet[pick(alphabet.size())];
                switch (pick(3)) {
                    case 0:
                        if (at < text.size()) text[at] = c;
                        break;
                    case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
                    default:
                        if (at < text.size()) text.erase(at, 1);
                        break;
                }
            }
            const bool ours = parse_json(text).ok();
            const bool theirs = nlohmann::json::accept(text);
            // Stops at the first disagreement and prints the edited text, which is enough to
            // reproduce it.
            ASSERT_EQ(ours, theirs) << "text: " << text;
            ++(ours ? accepted : refused);
        }
    }
    // Both outcomes are well represented.
    EXPECT_GT(accepted, 500u);
    // The four seeds give 6000 texts in all. If nearly all fell on one side, the agreement above
    // would prove little, so changes to the seeds, the alphabet or the number of edits must keep
    // both counts above the floor.
    EXPECT_GT(refused, 500u);
}

// ---- Records ----

struct Child {
    std::string id;
    bool online = false;
};

// Reads one element of Thing's children array. The name passed here is what appears in "expected
// struct Child" when an element is not an object, and a fault inside the child is reported at its
// own position in the whole text.
Result<void> read_json(const JsonValue& value, Child& out) {
    return read_record(value, "Child",
                       {
                           JsonField::required("id", out.id),
                           JsonField::required("online", out.online),
                       });
}

struct Thing {
    std::string name;
    uint8_t count = 0;
    uint32_t ttl = 0;
    int64_t at = 0;
    uint64_t big = 0;
    bool flag = false;
    std::vector<std::string> tags;
    std::optional<std::string> note;
    std::optional<int64_t> seen;
    // Starts as true so that an absent member, which leaves this value in place, can be told from
    // one that was read as false.
    bool defaulted = true;
    std::vector<Child> children;
};

Result<Thing> read_thing(std::string_view text) {
    auto value = parse_json(text);
    if (!value) return std::move(value).error();
    // The fields below are bound to this object's members and filled by read_record, so it must
    // exist first. It is returned only if the whole record was read; after a fault the partly
    // filled object is dropped.
    Thing thing;
    // The order of this list matters: when several required members are missing, the fault names
    // the first one listed here, not the first by the text's order.
    auto read = read_record(*value, "Thing",
                            {
                                JsonField::required("name", thing.name),
                                JsonField::required("count", thing.count),
                                JsonField::required("ttl", thing.ttl),
                                JsonField::required("at", thing.at),
                                JsonField::required("big", thing.big),
                                JsonField::required("flag", thing.flag),
                                JsonField::required("tags", thing.tags),
                                JsonField::optional("note", thing.note),
                                JsonField::optional("seen", thing.seen),
                                JsonField::defaulted("defaulted", thing.defaulted),
                                JsonField::required("children", thing.children),
                            });
    if (!read) return std::move(read).error();
    return thing;
}

// All required members, to which each case adds or in which it replaces.
std::string thing_with(std::string_view members) {
    // The text is placed straight before the closing brace, so callers start it with a comma or
    // pass nothing. For example, passing ,"note":"" ends the object with "children":[],"note":""}.
    return R"({"name":"n","count":1,"ttl":2,"at":-3,"big":4,"flag":true,"tags":[],"children":[])" +
           std::string(members) + "}";
}

TEST(JsonRecordTest, ReadsEveryFieldKind) {
    // The members come in another order than read_thing lists them, and the second child swaps its
    // own two, so reading must go by name. The numbers sit at the limits of their types: 255 for
    // u8, 4294967295 for u32 and the extremes of the 64-bit types.
    auto thing = read_thing(
        R"({"children":[{"id":"c1","online":false},{"online":true,"id":"c2"}],"note":"hi","seen":-5,)"
        R"("defaulted":false,"flag":false,"tags":["a",""],"big":18446744073709551615,)"
        R"("at":-9223372036854775808,"ttl":4294967295,"count":255,"name":"x"})");
    ASSERT_TRUE(thing.ok()) << thing.error().describe();
    EXPECT_EQ(thing->name, "x");
    EXPECT_EQ(thing->count, 255);
    EXPECT_EQ(thing->ttl, 4294967295u);
    EXPECT_EQ(thing->at, INT64_MIN);
    EXPECT_EQ(thing->big, UINT64_MAX);
    EXPECT_FALSE(thing->flag);
    EXPECT_EQ(thing->tags, (std::vector<std::string>{"a", ""}));
    EXPECT_EQ(thing->note, "hi");
    EXPECT_EQ(thing->seen, -5);
    EXPECT_FALSE(thing->defaulted);
    ASSERT_EQ(thing->children.size(), 2u);
    EXPECT_EQ(thing->children[1].id, "c2");
    EXPECT_TRUE(thing->children[1].online);
}

TEST(JsonRecordTest, TreatsAbsenceAndNullPerField) {
    // With all three members absent, the optionals stay empty and the defaulted member keeps its
    // initial true.
    auto plain = read_thing(thing_with(""));
    ASSERT_TRUE(plain.ok()) << plain.error().describe();
    EXPECT_EQ(plain->note, std::nullopt);
    EXPECT_EQ(plain->seen, std::nullopt);
    EXPECT_TRUE(plain->defaulted);

    // For an optional member null means the same as absence. A defaulted member is different: it
    // may be left out, but null is refused as a wrong type in the fault table below.
    auto nulls = read_thing(thing_with(R"(,"note":null,"seen":null)"));
    ASSERT_TRUE(nulls.ok()) << nulls.error().describe();
    EXPECT_EQ(nulls->note, std::nullopt);
    EXPECT_EQ(nulls->seen, std::nullopt);

    auto empty = read_thing(thing_with(R"(,"note":"")"));
    ASSERT_TRUE(empty.ok());
    // An empty string is a value and must not be folded into absence.
    EXPECT_EQ(empty->note, "");
}

TEST(JsonRecordTest, SkipsUnknownMembersWhateverTheirValue) {
    // Names match by exact case, so "Name" is unknown. Unknown members may repeat and may hold an
    // integer too large for 64 bits, and the "name" nested inside "extra" must not reach the outer
    // record.
    auto thing = read_thing(thing_with(
        R"(,"extra":{"name":5,"deep":[[{"x":null}]]},"extra":1.5,"Name":false,"x":[1,"a",{}],"y":123456789012345678901234567890)"));
    ASSERT_TRUE(thing.ok()) << thing.error().describe();
    EXPECT_EQ(thing->name, "n");
}

// A well-formed text that a reader must refuse, with a fragment of the message and its position.
// The record and tag tables share it.
struct RecordFault {
    std::string text;
    std::string part;
    uint32_t line;
    uint32_t column;
};

TEST(JsonRecordTest, RefusesBadValuesDuplicatesAndMissingFieldsInOrder) {
    // Rows may leave out most required members because the first fault in document order wins and
    // absence is examined last. In {"tags":[],"count":9999} the name is missing too, yet the fault
    // is the range of count at column 20. A nested record is finished at its own closing brace, so
    // a child without an id is reported at column 28 before the outer count that follows it is
    // looked at.
    const RecordFault cases[] = {
        // Wrong types, null included; the column is the value's.
        {R"({"name":null})", "invalid type: null, expected a string", 1, 9},
        {R"({"name":5})", "invalid type: integer `5`, expected a string", 1, 9},
        {R"({"name":"n","flag":"true"})", R"(invalid type: string "true", expected a boolean)", 1, 20},
        {R"({"name":"n","flag":1})", "invalid type: integer `1`, expected a boolean", 1, 20},
        {R"({"name":"n","defaulted":null})", "invalid type: null, expected a boolean", 1, 25},
        {R"({"name":"n","tags":"a"})", R"(invalid type: string "a", expected a sequence)", 1, 20},
        {R"({"name":"n","tags":["a",1]})", "invalid type: integer `1`, expected a string", 1, 25},
        {R"({"name":"n","tags":null})", "invalid type: null, expected a sequence", 1, 20},
        {R"({"children":[{"id":"c","online":"yes"}]})", "expected a boolean", 1, 33},
        {R"({"children":[5]})", "invalid type: integer `5`, expected struct Child", 1, 14},
        {R"({"note":5})", "invalid type: integer `5`, expected a string", 1, 9},
        // Integers: 1.0 is not 1, ranges per type, digits in quotes are a string.
        {R"({"count":1.0})", "invalid type: floating point `1.0`, expected u8", 1, 10},
        {R"({"count":1e0})", "invalid type: floating point `1e0`, expected u8", 1, 10},
        {R"({"count":256})", "invalid value: integer `256`, expected u8", 1, 10},
        {R"({"count":-1})", "invalid value: integer `-1`, expected u8", 1, 10},
        {R"({"count":"1"})", R"(invalid type: string "1", expected u8)", 1, 10},
        {R"({"ttl":4294967296})", "invalid value: integer `4294967296`, expected u32", 1, 8},
        {R"({"at":9223372036854775808})", "expected i64", 1, 7},
        {R"({"at":-9223372036854775809})", "expected i64", 1, 7},
        {R"({"at":1.5})", "invalid type: floating point `1.5`, expected i64", 1, 7},
        {R"({"big":18446744073709551616})", "expected u64", 1, 8},
        {R"({"big":-1})", "expected u64", 1, 8},
        {R"({"seen":0.5})", "expected i64", 1, 9},
        // A known member twice, also with the same value; the fault is at the second key.
        {R"({"name":"n","name":"n"})", "duplicate field `name`", 1, 13},
        {R"({"note":null,"note":null})", "duplicate field `note`", 1, 14},
        {R"({"children":[{"id":"a","id":"a"}]})", "duplicate field `id`", 1, 24},
        // Document order decides between value faults and duplicates.
        {R"({"count":1.0,"count":1})", "expected u8", 1, 10},
        {R"({"count":1,"count":1.0})", "duplicate field `count`", 1, 12},
        {R"({"name":"n","count":300,"flag":"x"})", "expected u8", 1, 21},
        // Missing fields come last, the first in declaration order, at the closing brace.
        {R"({})", "missing field `name`", 1, 2},
        {R"({"flag":true,"name":"n"})", "missing field `count`", 1, 24},
        {R"({"tags":[],"count":9999})", "expected u8", 1, 20},
        {R"({"children":[{"online":true}]})", "missing field `id`", 1, 28},
        {R"({"children":[{"online":true}],"count":9999})", "missing field `id`", 1, 28},
        {R"({"name":"n","count":1,"ttl":2,"at":-3,"big":4,"flag":true,"tags":[]})",
         "missing field `children`", 1, 68},
        // Not an object.
        {R"([])", "invalid type: sequence, expected struct Thing", 1, 1},
        {R"("x")", R"(invalid type: string "x", expected struct Thing)", 1, 1},
        {"null", "invalid type: null, expected struct Thing", 1, 1},
    };
    for (const auto& c : cases) {
        expect_fault(read_thing(c.text), c.part, c.line, c.column, c.text);
    }
}

// ---- Tags and names ----

constexpr std::string_view kTags[] = {"alpha", "beta-two", "gamma"};

TEST(JsonTagTest, FindsTheTagAnywhere) {
    // The tag may come after other members, and a member of the same name inside a nested object
    // must not be taken for it.
    for (const std::string text : {R"({"t":"beta-two","x":1})", R"({"x":1,"t":"beta-two"})",
                                   R"({"x":{"t":"alpha"},"t":"beta-two"})"}) {
        auto value = parse_json(text);
        ASSERT_TRUE(value.ok());
        auto tag = read_tag(*value, "t", kTags, "Thing");
        ASSERT_TRUE(tag.ok()) << text << ": " << tag.error().describe();
        EXPECT_EQ(*tag, 1u);
    }
}

TEST(JsonTagTest, RefusesBadTagsBeforeAnythingElse) {
    // The tag follows the same order rule as records: "delta" followed by a second "t" is refused
    // as an unknown variant, since the bad value comes before the repeated key. A missing tag is
    // reported at the closing brace, column 7 in the first row.
    const RecordFault cases[] = {
        {R"({"x":1})", "missing field `t`", 1, 7},
        {R"({"t":"alpha","t":"alpha"})", "duplicate field `t`", 1, 14},
        {R"({"t":"Alpha"})", "unknown variant `Alpha`, expected one of `alpha`, `beta-two`, `gamma`", 1, 6},
        {R"({"t":"delta","t":"alpha"})", "unknown variant `delta`", 1, 6},
        {R"({"t":1})", "invalid type: integer `1`, expected variant identifier", 1, 6},
        {R"({"t":null})", "invalid type: null, expected variant identifier", 1, 6},
        {R"("alpha")", R"(invalid type: string "alpha", expected internally tagged enum Thing)", 1, 1},
        {R"(["alpha"])", "invalid type: sequence, expected internally tagged enum Thing", 1, 1},
        {"7", "invalid type: integer `7`, expected internally tagged enum Thing", 1, 1},
    };
    for (const auto& c : cases) {
        auto value = parse_json(c.text);
        // These texts are all valid JSON, so a parse failure here would mean that the fault under
        // test was never reached.
        ASSERT_TRUE(value.ok()) << c.text;
        expect_fault(read_tag(*value, "t", kTags, "Thing"), c.part, c.line, c.column, c.text);
    }
}

TEST(JsonTagTest, ListsNamesLikeTheOtherFaults) {
    // The wording depends on how many names there are: one stands alone, two are joined by "or",
    // and the three tags above are listed after "one of".
    constexpr std::string_view two[] = {"session", "share"};
    constexpr std::string_view one[] = {"only"};
    auto value = parse_json(R"("Session")");
    expect_fault(read_name(*value, two), "unknown variant `Session`, expected `session` or `share`", 1, 1,
                 "two");
    expect_fault(read_name(*value, one), "unknown variant `Session`, expected `only`", 1, 1, "one");
    // read_name takes the string value itself, where read_tag looks up a member of an object. Both
    // return the index of the match.
    EXPECT_EQ(*read_name(*parse_json(R"("share")"), two), 1u);
}

// ---- Writing ----

struct WriteCase {
    std::string text;
    std::string json;
};

TEST(JsonWriterTest, EscapesOnlyQuoteBackslashAndControlCharacters) {
    // The slash and byte 0x7f are written as they are, since JSON does not require them to be
    // escaped. A bad sequence is replaced byte by byte, so the three bytes of an encoded surrogate
    // become three U+FFFD. The literals with 0xff and U+FFFD are split before the b because a hex
    // escape would otherwise take that letter as another digit.
    const WriteCase cases[] = {
        {"", R"("")"},
        {"plain / text", R"("plain / text")"},
        {"\"", R"("\"")"},
        {"\\", R"("\\")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"\0\x01\x1f"s, R"("\u0000\u0001\u001f")"},
        {"\x0b\x1b", R"("\u000b\u001b")"},
        {"\x7f", "\"\x7f\""},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
        {"<\u2028>", "\"<\xe2\x80\xa8>\""},
        // Invalid UTF-8 never reaches the output: each bad byte becomes U+FFFD.
        {"a\xff"
         "b",
         "\"a\xef\xbf\xbd"
         "b\""},
        {"\xc3", "\"\xef\xbf\xbd\""},
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_string(c.text), c.json) << c.text;
        // Only validity is checked on the way back; texts whose bad bytes were replaced could not
        // compare equal to their source.
        auto back = parse_json(c.json);
        ASSERT_TRUE(back.ok()) << c.json;
        EXPECT_TRUE(nlohmann::json::accept(c.json)) << c.json;
    }
}

TEST(JsonWriterTest, EveryByteValueSurvivesAWriteAndARead) {
    std::string all;
    // Covers the whole ASCII range, NUL included, so both escaped and plain bytes take part.
    for (int b = 0; b < 0x80; ++b) all += static_cast<char>(b);
    // Adds the first and last characters of the two-, three- and four-byte forms that border a
    // limit, from U+0080 up to U+10FFFF, with U+D7FF and U+E000 on either side of the surrogates.
    all += "\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xf0\x90\x80\x80\xf4\x8f\xbf\xbf";
    auto back = parse_json(json_string(all));
    ASSERT_TRUE(back.ok()) << back.error().describe();
    EXPECT_EQ(*back->as_string(), all);
    // A second parser reads the same output, so a mistake shared by our writer and our reader
    // would still show.
    EXPECT_EQ(nlohmann::json::parse(json_string(all)).get<std::string>(), all);
}

TEST(JsonWriterTest, WritesCompactlyInTheOrderGiven) {
    JsonWriter w;
    w.begin_object();
    w.key("t").string("x");
    // A uint8_t is a character type in C++, so this pins that it is written as the number 255 and
    // not as a single character.
    w.key("n").integer(uint8_t{255});
    w.key("neg").integer(int64_t{INT64_MIN});
    w.key("max").integer(UINT64_MAX);
    // The writer supplies the commas, also after an empty container: the elements come out as
    // [1,{},[],null].
    w.key("list")
        .begin_array()
        .integer(1)
        .begin_object()
        .end_object()
        .begin_array()
        .end_array()
        .null()
        .end_array();
    w.key("nested").begin_object().key("a").boolean(true).key("b").boolean(false).end_object();
    const std::vector<std::string> strings = {"a", "b\"c"};
    w.key("s").strings(strings);
    // The given text goes in unchanged as the member's value, so the caller must pass complete
    // JSON.
    w.key("raw").raw(R"({"z":1})");
    w.end_object();
    EXPECT_EQ(w.text(),
              R"({"t":"x","n":255,"neg":-9223372036854775808,"max":18446744073709551615,)"
              R"("list":[1,{},[],null],"nested":{"a":true,"b":false},"s":["a","b\"c"],"raw":{"z":1}})");
    EXPECT_TRUE(nlohmann::json::accept(w.text()));
}

TEST(JsonWriterTest, SortedObjectsOrderKeysByBytes) {
    // Values are given as finished JSON text: strings have to go through json_string first, while
    // null and the array of modes are passed as they stand. The keys are set out of order to show
    // that to_json sorts them.
    JsonSortedObject device;
    device.set("signature", json_string("sig"));
    device.set("publicKey", json_string("key"));
    device.set("platform", json_string("linux"));
    device.set("name", json_string("Desk\n\xc3\xa9"));
    device.set("modes", R"(["share","session"])");
    device.set("edition", "null");
    EXPECT_EQ(device.to_json(), R"({"edition":null,"modes":["share","session"],"name":"Desk\n)"
                                "\xc3\xa9"
                                R"(","platform":"linux","publicKey":"key","signature":"sig"})");

    JsonSortedObject body;
    body.set("email", json_string("a@b"));
    // The inner object is inserted as JSON, not as a quoted string, so its own sorted form appears
    // unchanged inside the outer one.
    body.set("device", device.to_json());
    body.set("code", json_string("1"));
    body.set("code", json_string("2"));  // replaces
    // Bytes must compare as unsigned for this order. As signed chars 0xc3 would be negative and
    // the key would come before "Z".
    body.set("\xc3\xa9", "1");           // non-ASCII sorts after every ASCII key
    body.set("Z", "0");                  // upper case before lower case
    EXPECT_EQ(body.to_json(), R"({"Z":0,"code":"2","device":)" + device.to_json() +
                                  R"(,"email":"a@b",")"
                                  "\xc3\xa9"
                                  R"(":1})");
    EXPECT_EQ(JsonSortedObject().to_json(), "{}");
}

}  // namespace
}  // namespace pelmora
