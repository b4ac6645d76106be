/*
 * Pins the exact forms in which account data is exchanged: JSON replies read strictly by type,
 * request bodies compared character by character, a device object carrying a signature, and the
 * binary forms handed over a boundary. Readers are fed tables of good and bad text and must return
 * an error result for the bad. Writers are checked against literal text, or by reading their bytes
 * back with BufferReader in the order of the fields.
 */
#include "service/account_records.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/buffer_reader.h"
#include "base/codec.h"
#include "base/json.h"

namespace pelmora {
namespace {

// The bare members of a valid entry, without braces, so that a case can append further ones. The
// optional edition and lastSeenAt are left out.
constexpr const char* kDevice =
    R"("id":"d1","publicKey":"pk","name":"PC","platform":"linux","modes":["session"],"online":true)";

// Pastes the members in unchecked, which lets a case build repeated or wrongly typed ones.
std::string device_list_with(const std::string& members) {
    return std::string(R"({"devices":[{)") + members + "}]}";
}

// The expected edition and lastSeenAt matter only where ok is true; their default stands for a
// member that is absent or null.
struct DeviceCase {
    const char* name;
    std::string body;
    bool ok;
    std::optional<std::string> edition = std::nullopt;
    std::optional<int64_t> lastSeenAt = std::nullopt;
};

// Types are taken literally. The integer lastSeenAt refuses 1.0 and 1e3 although both are whole
// numbers, and 9223372036854775808, one above the largest 64-bit value, is refused, not wrapped or
// rounded. An empty edition stays an empty string, distinct from null. Mode names are
// case-sensitive, so "Session" fails.
TEST(DeviceListReader, ReadsOrRefusesEachEntryByItsJsonTypes) {
    const std::vector<DeviceCase> cases = {
        {"plain", device_list_with(kDevice), true},
        {"nested unknown member", device_list_with(std::string(kDevice) + R"(,"extra":{"a":[1,{"b":null}]})"),
         true},
        {"edition null", device_list_with(std::string(kDevice) + R"(,"edition":null)"), true},
        {"edition empty", device_list_with(std::string(kDevice) + R"(,"edition":"")"), true, ""},
        {"edition text", device_list_with(std::string(kDevice) + R"(,"edition":"Pro")"), true, "Pro"},
        {"lastSeenAt negative", device_list_with(std::string(kDevice) + R"(,"lastSeenAt":-5)"), true,
         std::nullopt, -5},
        {"lastSeenAt null", device_list_with(std::string(kDevice) + R"(,"lastSeenAt":null)"), true},
        {"lastSeenAt max", device_list_with(std::string(kDevice) + R"(,"lastSeenAt":9223372036854775807)"),
         true, std::nullopt, INT64_MAX},
        {"lastSeenAt fraction", device_list_with(std::string(kDevice) + R"(,"lastSeenAt":1.0)"), false},
        {"lastSeenAt exponent", device_list_with(std::string(kDevice) + R"(,"lastSeenAt":1e3)"), false},
        {"lastSeenAt beyond 64 bits",
         device_list_with(std::string(kDevice) + R"(,"lastSeenAt":9223372036854775808)"), false},
        {"online as string",
         device_list_with(
             R"("id":"d1","publicKey":"pk","name":"PC","platform":"linux","modes":[],"online":"true")"),
         false},
        {"no online",
         device_list_with(R"("id":"d1","publicKey":"pk","name":"PC","platform":"linux","modes":[])"), false},
        {"no modes",
         device_list_with(R"("id":"d1","publicKey":"pk","name":"PC","platform":"linux","online":false)"),
         false},
        {"empty modes",
         device_list_with(
             R"("id":"d1","publicKey":"pk","name":"PC","platform":"linux","modes":[],"online":false)"),
         true},
        {"unknown mode",
         device_list_with(
             R"("id":"d1","publicKey":"pk","name":"PC","platform":"linux","modes":["Session"],"online":false)"),
         false},
        {"id twice", device_list_with(std::string(kDevice) + R"(,"id":"d2")"), false},
        {"name null",
         device_list_with(
             R"("id":"d1","publicKey":"pk","name":null,"platform":"linux","modes":[],"online":false)"),
         false},
        {"trailing white space", device_list_with(kDevice) + " \r\n\t", true},
        {"trailing text", device_list_with(kDevice) + " x", false},
        {"array instead of object", "[[]]", false},
        {"no devices member", "{}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto list = read_device_list(c.body);
        // The error text is asked for only when there is an error to show.
        ASSERT_EQ(list.ok(), c.ok) << (list.ok() ? "" : list.error().text());
        // A refused body has no list to look into.
        if (!c.ok) continue;
        ASSERT_EQ(list->size(), 1u);
        const DeviceInfo& device = list->front();
        EXPECT_EQ(device.id, "d1");
        EXPECT_EQ(device.edition, c.edition);
        EXPECT_EQ(device.lastSeenAt, c.lastSeenAt);
    }
}

TEST(DeviceListReader, KeepsTheServiceOrderAndFailsWholeOnOneBadEntry) {
    // The second entry gives its members in another order, so they must be found by name. The ids
    // run from "b" to "a", which would expose any sorting.
    const std::string good =
        R"({"devices":[{"id":"b","publicKey":"k2","name":"B","platform":"linux","modes":["share","session"],"online":false},)"
        R"({"online":true,"modes":[],"platform":"macos","name":"A","publicKey":"k1","id":"a","lastSeenAt":7}]})";
    auto list = read_device_list(good);
    ASSERT_TRUE(list.ok()) << list.error().text();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0],
              (DeviceInfo{
                  "b", "k2", "B", "linux", std::nullopt, {Mode::Share, Mode::Session}, false, std::nullopt}));
    EXPECT_EQ((*list)[1], (DeviceInfo{"a", "k1", "A", "macos", std::nullopt, {}, true, 7}));

    // The second entry has nothing but an id. A reader that skipped bad entries would return one
    // device here instead of an error.
    const std::string one_bad =
        R"({"devices":[{"id":"b","publicKey":"k2","name":"B","platform":"linux","modes":[],"online":false},{"id":"a"}]})";
    EXPECT_FALSE(read_device_list(one_bad).ok());
}

TEST(ReplyReaders, VerifyResponseAndErrorBody) {
    struct Case {
        const char* body;
        bool ok;
    };
    // Order does not matter and unknown members are skipped, but a repeated member is refused even
    // when both values are the same.
    const std::vector<Case> verify = {
        {R"({"token":"t","accountId":"a","deviceId":"d"})", true},
        {R"({"deviceId":"d","x":[1],"accountId":"a","token":"t","y":null})", true},
        {R"({"token":"t","accountId":"a"})", false},
        {R"({"token":"t","accountId":"a","deviceId":"d","token":"t"})", false},
        {R"({"token":1,"accountId":"a","deviceId":"d"})", false},
    };
    for (const auto& c : verify) {
        SCOPED_TRACE(c.body);
        auto read = read_verify_response(c.body);
        ASSERT_EQ(read.ok(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*read, (VerifyResponse{"t", "a", "d"}));
        }
    }

    // Only the error member counts, and it must be a string. A body that is not JSON at all, such
    // as an HTML page, has to come back as an ordinary error result.
    const std::vector<Case> errors = {
        {R"({"error":"name-taken","detail":{"x":1}})", true},
        {R"({"message":"name-taken"})", false},
        {R"({"error":null})", false},
        {R"({"error":"name-taken","error":"name-taken"})", false},
        {"<html>oops</html>", false},
    };
    for (const auto& c : errors) {
        SCOPED_TRACE(c.body);
        auto read = read_error_body(c.body);
        ASSERT_EQ(read.ok(), c.ok);
        if (c.ok) {
            EXPECT_EQ(read->error, "name-taken");
        }
    }
}

// The bodies are compared as whole text, so spacing, key order and escaping all count. "modes"
// comes before "name" although the function takes the name first.
TEST(RequestBodies, KeysInAscendingByteOrderAndTheClientEscaping) {
    struct Case {
        std::string body;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {update_self_body(std::string("PC"), std::nullopt), R"({"name":"PC"})"},
        {update_self_body(std::string("PC"), std::vector<Mode>{Mode::Share, Mode::Session}),
         R"({"modes":["share","session"],"name":"PC"})"},
        {update_self_body(std::nullopt, std::vector<Mode>{}), R"({"modes":[]})"},
        {update_self_body(std::nullopt, std::nullopt), "{}"},
        {update_self_body(std::string("Büro\nPC\t\x01\"\\"), std::nullopt),
         "{\"name\":\"Büro\\nPC\\t\\u0001\\\"\\\\\"}"},
        {sign_in_start_body("Alice@Example.com"), R"({"email":"Alice@Example.com"})"},
        {sign_in_verify_body("0042", R"({"x":1})", "a@b"),
         R"({"code":"0042","device":{"x":1},"email":"a@b"})"},
        {enroll_body(R"({"x":1})"), R"({"device":{"x":1}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.body, c.expected);
}

TEST(DeviceObject, SignsTheTextWithTheDeviceKeyInSortedForm) {
    std::array<uint8_t, 32> seed{};
    // A fixed seed gives the same key on each run: the bytes go 1, 8, 15 and so on up to 218, so
    // none overflows.
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 7 + 1);
    const DeviceKey key = DeviceKey::from_secret(seed);
    const std::string signed_text = std::string(kSignInLabel) + "|alice@example.com|123456";
    const std::string json = device_object_json(key, signed_text, "My PC", "linux", std::nullopt, {});

    const std::string pk = key.public_key().to_b64url();
    // The signature sorts last, so all the text before it can be predicted. A missing edition is
    // written as null here, whereas update_self_body leaves a missing name or modes out.
    const std::string prefix =
        R"({"edition":null,"modes":[],"name":"My PC","platform":"linux","publicKey":")" + pk +
        R"(","signature":")";
    // This must stop the test on failure, because substr below throws if the text is shorter than
    // the prefix.
    ASSERT_TRUE(json.starts_with(prefix)) << json;
    // A 64-byte signature takes 86 characters of unpadded base64url: 63 bytes make 84 characters
    // and the last byte makes 2 more.
    const std::string signature_text = json.substr(prefix.size(), 86);
    EXPECT_EQ(json.substr(prefix.size() + 86), "\"}");
    auto signature = base64url_decode(signature_text);
    ASSERT_TRUE(signature.ok());
    // The verify call reads 64 bytes whatever the vector holds, so a shorter one must not get that
    // far.
    ASSERT_EQ(signature->size(), 64u);
    // Zero means the signature matches. It is checked over signed_text itself, which does not
    // appear in the JSON.
    EXPECT_EQ(crypto_sign_verify_detached(signature->data(),
                                          reinterpret_cast<const unsigned char*>(signed_text.data()),
                                          signed_text.size(), key.public_key().bytes().data()),
              0);

    const std::string with_edition = device_object_json(key, signed_text, "PC", "linux", std::string("Pro"),
                                                        std::vector<Mode>{Mode::Session});
    EXPECT_TRUE(with_edition.starts_with(R"({"edition":"Pro","modes":["session"],"name":"PC",)"))
        << with_edition;
}

TEST(BoundaryForms, SignedInAndDeviceListReadBackInDeclarationOrder) {
    const auto signed_in = lower_signed_in({"tok", "acct", "dev"});
    // The bytes carry no field names, so the reads have to follow the order in which the fields
    // are declared.
    BufferReader in(signed_in);
    EXPECT_EQ(*in.read_string(), "tok");
    EXPECT_EQ(*in.read_string(), "acct");
    EXPECT_EQ(*in.read_string(), "dev");
    // Fails if bytes are left over, which the reads alone would not notice.
    EXPECT_TRUE(in.finish().ok());

    // One device with both optional fields set and one with neither, so both sides of each option
    // tag are read. The negative lastSeenAt checks that the sign survives.
    std::vector<DeviceInfo> devices = {
        {"a", "ka", "A", "linux", std::string("Pro"), {Mode::Share, Mode::Session}, true, -3},
        {"b", "kb", "B", "macos", std::nullopt, {}, false, std::nullopt},
    };
    // Copied first, because the devices are moved into the call below.
    const auto expected = devices;
    const auto bytes = lower_device_list(std::move(devices));
    BufferReader list(bytes);
    ASSERT_EQ(*list.read_count(), 2u);
    for (const DeviceInfo& want : expected) {
        EXPECT_EQ(*list.read_string(), want.id);
        EXPECT_EQ(*list.read_string(), want.publicKey);
        EXPECT_EQ(*list.read_string(), want.name);
        EXPECT_EQ(*list.read_string(), want.platform);
        const bool has_edition = *list.read_option_tag();
        // A value follows only a set tag. If the tag were wrong, each later read would start at
        // the wrong place, so the test stops here.
        ASSERT_EQ(has_edition, want.edition.has_value());
        if (has_edition) {
            EXPECT_EQ(*list.read_string(), *want.edition);
        }
        const size_t modes = *list.read_count();
        ASSERT_EQ(modes, want.modes.size());
        // Modes are written as the numbers of their enum values, in the order given and after
        // their count.
        for (Mode mode : want.modes) EXPECT_EQ(*list.read_i32(), static_cast<int32_t>(mode));
        EXPECT_EQ(*list.read_bool(), want.online);
        const bool has_seen = *list.read_option_tag();
        ASSERT_EQ(has_seen, want.lastSeenAt.has_value());
        if (has_seen) {
            EXPECT_EQ(*list.read_i64(), *want.lastSeenAt);
        }
    }
    EXPECT_TRUE(list.finish().ok());
}

}  // namespace
}  // namespace pelmora
