// The account REST client's JSON: the reply readers (read_verify_response, read_device_list,
// read_error_body) against the reference reading of support/json_rules.h with the replies'
// field tables written here, and the request body writers.
//
// The first byte picks what the rest is (its value modulo 4): 0, 1, 2 a reply body for one
// reader each; 3 the arguments of the request bodies (below). Properties:
//  - a reply is accepted exactly when the reference accepts it: one object, each field used
//    once and of its JSON type (an optional one also null), the required ones present,
//    unknown members skipped at every level, one bad device failing the list; and the values
//    read are the reference's;
//  - a refusal is the reference's first fault, as a Protocol fault with its text and position
//    (a text that is no JSON: parse_json's own fault);
//  - what was read, written as a sorted JSON object, is in the writers' form, reads back the
//    same and writes the same bytes again; its call boundary form (lower_signed_in,
//    lower_device_list) reads back with BufferReader as the same fields and nothing more;
//  - every request body is compact, in the writer's escapes, with keys in ascending byte order
//    at every level and exactly the members it should have; each text reads back as given
//    (bytes that start no UTF-8 character as U+FFFD); the device object carries the key of
//    its seed and a signature that verifies over the signed text; and each body written again
//    from what was read back gives the same bytes.
#include <sodium.h>

#include <array>
#include <optional>

#include "base/buffer_reader.h"
#include "service/account_records.h"
#include "support/check.h"
#include "support/json_rules.h"

namespace pelmora::fuzz {
namespace {

using Kind = Rule::Kind;

const Rule kText{Kind::Text};
const Rule kBool{Kind::Bool};
const Rule kI64{Kind::I64};
constexpr std::array<std::string_view, 2> kModeNames = {"session", "share"};
const Rule kMode{Kind::Name, kModeNames};
const Rule kModes{Kind::List, {}, &kMode};

const FieldRule kVerifyFields[] = {{"token", &kText}, {"accountId", &kText}, {"deviceId", &kText}};
const Rule kVerifyResponse{Kind::Record, {}, nullptr, "VerifyResponse", kVerifyFields};

const FieldRule kDeviceFields[] = {
    {"id", &kText},       {"publicKey", &kText},       {"name", &kText},
    {"platform", &kText}, {"edition", &kText, true},   {"modes", &kModes},
    {"online", &kBool},   {"lastSeenAt", &kI64, true},
};
const Rule kDeviceInfo{Kind::Record, {}, nullptr, "DeviceInfo", kDeviceFields};
const Rule kDevices{Kind::List, {}, &kDeviceInfo};
const FieldRule kDeviceListFields[] = {{"devices", &kDevices}};
const Rule kDeviceList{Kind::Record, {}, nullptr, "DeviceList", kDeviceListFields};

const FieldRule kErrorFields[] = {{"error", &kText}};
const Rule kErrorBody{Kind::Record, {}, nullptr, "ErrorBody", kErrorFields};

std::string text(const Taken& taken, std::string_view name) { return *taken.at(name)->as_string(); }

std::vector<Mode> modes_of(const JsonValue& list) {
    std::vector<Mode> out;
    for (const JsonValue& item : *list.as_array()) {
        out.push_back(name_index(item, kMode) == 0 ? Mode::Session : Mode::Share);
    }
    return out;
}

DeviceInfo device_of(const JsonValue& value) {
    const Taken t = taken_members(value, kDeviceInfo);
    DeviceInfo out;
    out.id = text(t, "id");
    out.publicKey = text(t, "publicKey");
    out.name = text(t, "name");
    out.platform = text(t, "platform");
    if (t.contains("edition")) out.edition = text(t, "edition");
    out.modes = modes_of(*t.at("modes"));
    out.online = *t.at("online")->as_bool();
    if (t.contains("lastSeenAt")) out.lastSeenAt = *t.at("lastSeenAt")->as_i64();
    return out;
}

// ---- Replies ----

template <typename T>
std::string outcome(const Result<T>& read) {
    return read ? std::string("accepted") : "refused: " + read.error().describe();
}

// What the reader must give for `body` under `rule`: the tree of an accepted reply, or the
// fault.
std::variant<const JsonValue*, CoreError> expected_reading(const Result<JsonValue>& tree, const Rule& rule) {
    if (!tree) return tree.error();
    if (auto fault = first_fault(*tree, rule)) return refusal_error(*fault);
    return &*tree;
}

// Checks agreement of `read` with the reference; the tree when both accepted.
template <typename T>
const JsonValue* check_agreement(const Result<T>& read, const Result<JsonValue>& tree, const Rule& rule) {
    const auto expected = expected_reading(tree, rule);
    if (const auto* fault = std::get_if<CoreError>(&expected)) {
        FUZZ_REQUIRE(!read, std::string(rule.record) + " accepted, wanted " + fault->describe());
        FUZZ_REQUIRE(read.error() == *fault,
                     std::string(rule.record) + " " + outcome(read) + ", wanted " + fault->describe());
        return nullptr;
    }
    FUZZ_REQUIRE(read.ok(), std::string(rule.record) + " " + outcome(read));
    return std::get<const JsonValue*>(expected);
}

void check_sorted_form(const std::string& json) {
    const auto fault = writer_form_fault(json, true);
    FUZZ_REQUIRE(!fault, *fault + " in " + json);
}

std::string verify_json(const VerifyResponse& v) {
    JsonSortedObject o;
    o.set("token", json_string(v.token));
    o.set("accountId", json_string(v.accountId));
    o.set("deviceId", json_string(v.deviceId));
    return o.to_json();
}

std::string device_list_json(const std::vector<DeviceInfo>& devices) {
    JsonWriter list;
    list.begin_array();
    for (const DeviceInfo& d : devices) {
        JsonSortedObject o;
        o.set("id", json_string(d.id));
        o.set("publicKey", json_string(d.publicKey));
        o.set("name", json_string(d.name));
        o.set("platform", json_string(d.platform));
        o.set("edition", d.edition ? json_string(*d.edition) : "null");
        o.set("modes", modes_to_json(d.modes));
        o.set("online", d.online ? "true" : "false");
        o.set("lastSeenAt", d.lastSeenAt ? JsonWriter().integer(*d.lastSeenAt).text() : "null");
        list.raw(o.to_json());
    }
    list.end_array();
    JsonSortedObject body;
    body.set("devices", std::move(list).take());
    return body.to_json();
}

std::string error_body_json(const ErrorBody& e) {
    JsonSortedObject o;
    o.set("error", json_string(e.error));
    return o.to_json();
}

void check_verify_response(std::string_view body) {
    const auto read = read_verify_response(body);
    const auto tree = parse_json(body);
    const JsonValue* value = check_agreement(read, tree, kVerifyResponse);
    if (value == nullptr) return;
    const Taken t = taken_members(*value, kVerifyResponse);
    FUZZ_REQUIRE(*read == (VerifyResponse{text(t, "token"), text(t, "accountId"), text(t, "deviceId")}),
                 "VerifyResponse read differently");

    const std::string json = verify_json(*read);
    check_sorted_form(json);
    const auto back = read_verify_response(json);
    FUZZ_REQUIRE(back.ok() && *back == *read && verify_json(*back) == json,
                 "VerifyResponse written as " + json);

    const auto lowered = lower_signed_in({read->token, read->accountId, read->deviceId});
    BufferReader in(lowered);
    for (const std::string* field : {&read->token, &read->accountId, &read->deviceId}) {
        const auto s = in.read_string();
        FUZZ_REQUIRE(s.ok() && *s == *field, "lowered SignedIn reads back differently");
    }
    FUZZ_REQUIRE(in.finish().ok(), "lowered SignedIn has bytes left over");
}

// The boundary form of a device list read back.
std::optional<std::vector<DeviceInfo>> lift_device_list(std::span<const uint8_t> bytes) {
    BufferReader in(bytes);
    const auto count = in.read_count();
    if (!count) return std::nullopt;
    std::vector<DeviceInfo> out;
    for (size_t i = 0; i < *count; ++i) {
        DeviceInfo d;
        for (std::string* field : {&d.id, &d.publicKey, &d.name, &d.platform}) {
            auto s = in.read_string();
            if (!s) return std::nullopt;
            *field = std::move(*s);
        }
        const auto has_edition = in.read_option_tag();
        if (!has_edition) return std::nullopt;
        if (*has_edition) {
            auto s = in.read_string();
            if (!s) return std::nullopt;
            d.edition = std::move(*s);
        }
        const auto modes = in.read_count();
        if (!modes) return std::nullopt;
        for (size_t m = 0; m < *modes; ++m) {
            const auto number = in.read_i32();
            if (!number || (*number != 1 && *number != 2)) return std::nullopt;
            d.modes.push_back(static_cast<Mode>(*number));
        }
        const auto online = in.read_bool();
        const auto has_seen = in.read_option_tag();
        if (!online || !has_seen) return std::nullopt;
        d.online = *online;
        if (*has_seen) {
            const auto seen = in.read_i64();
            if (!seen) return std::nullopt;
            d.lastSeenAt = *seen;
        }
        out.push_back(std::move(d));
    }
    if (!in.finish()) return std::nullopt;
    return out;
}

void check_device_list(std::string_view body) {
    const auto read = read_device_list(body);
    const auto tree = parse_json(body);
    const JsonValue* value = check_agreement(read, tree, kDeviceList);
    if (value == nullptr) return;
    std::vector<DeviceInfo> expected;
    for (const JsonValue& item : *taken_members(*value, kDeviceList).at("devices")->as_array()) {
        expected.push_back(device_of(item));
    }
    FUZZ_REQUIRE(*read == expected, "DeviceList read differently: " + device_list_json(*read) + ", wanted " +
                                        device_list_json(expected));

    const std::string json = device_list_json(*read);
    check_sorted_form(json);
    const auto back = read_device_list(json);
    FUZZ_REQUIRE(back.ok() && *back == *read && device_list_json(*back) == json,
                 "DeviceList written as " + json);

    const auto lowered = lower_device_list(*read);
    const auto lifted = lift_device_list(lowered);
    FUZZ_REQUIRE(lifted && *lifted == *read,
                 "lowered device list reads back differently: " + hex_preview(lowered));
}

void check_error_body(std::string_view body) {
    const auto read = read_error_body(body);
    const auto tree = parse_json(body);
    const JsonValue* value = check_agreement(read, tree, kErrorBody);
    if (value == nullptr) return;
    FUZZ_REQUIRE(read->error == text(taken_members(*value, kErrorBody), "error"),
                 "ErrorBody read differently");

    const std::string json = error_body_json(*read);
    check_sorted_form(json);
    const auto back = read_error_body(json);
    FUZZ_REQUIRE(back.ok() && back->error == read->error && error_body_json(*back) == json,
                 "ErrorBody written as " + json);
}

// ---- Request bodies ----

// The arguments: a flags byte, then texts parted by 0xff bytes (missing ones are empty).
// Flags: bits 0-1 the number of modes, bits 2-4 each mode (0 session, 1 share), bit 5 a name
// for update_self_body, bit 6 modes for it, bit 7 an edition for the device object.
struct Arguments {
    std::vector<Mode> modes;
    bool name_given = false;
    bool modes_given = false;
    bool edition_given = false;
    std::string email, code, name, platform, edition, signed_text;
};

Arguments arguments_of(std::span<const uint8_t> bytes) {
    Arguments a;
    const uint8_t flags = bytes.empty() ? 0 : bytes[0];
    for (int i = 0; i < (flags & 3); ++i) {
        a.modes.push_back((flags >> (2 + i)) & 1 ? Mode::Share : Mode::Session);
    }
    a.name_given = flags & 0x20;
    a.modes_given = flags & 0x40;
    a.edition_given = flags & 0x80;
    std::string* texts[] = {&a.email, &a.code, &a.name, &a.platform, &a.edition, &a.signed_text};
    size_t next = 0;
    for (size_t i = 1; i < bytes.size() && next < std::size(texts); ++i) {
        if (bytes[i] == 0xff) {
            ++next;
        } else {
            texts[next]->push_back(static_cast<char>(bytes[i]));
        }
    }
    return a;
}

std::array<uint8_t, 32> key_seed() {
    std::array<uint8_t, 32> seed{};
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 7 + 1);
    return seed;
}

const DeviceKey& device_key() {
    static const DeviceKey key = DeviceKey::from_secret(key_seed());
    return key;
}

// The public key of the seed, made here with libsodium.
const std::array<uint8_t, crypto_sign_PUBLICKEYBYTES>& seed_public_key() {
    static const auto key = [] {
        std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
        std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
        crypto_sign_seed_keypair(pk.data(), sk.data(), key_seed().data());
        return pk;
    }();
    return key;
}

const std::string& seed_public_key_text() {
    static const std::string text = [] {
        const auto& pk = seed_public_key();
        std::string out(sodium_base64_ENCODED_LEN(pk.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
        sodium_bin2base64(out.data(), out.size(), pk.data(), pk.size(),
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING);
        out.resize(out.find('\0'));
        return out;
    }();
    return text;
}

// The body parsed, in the sorted writers' form, with exactly `keys` (already in byte order).
JsonValue body_tree(const std::string& body, const std::vector<std::string_view>& keys) {
    check_sorted_form(body);
    JsonValue tree = *parse_json(body);
    const auto* members = tree.as_object();
    FUZZ_REQUIRE(members != nullptr && members->size() == keys.size(), "members of " + body);
    size_t i = 0;
    for (std::string_view key : keys) FUZZ_REQUIRE((*members)[i++].key == key, "members of " + body);
    return tree;
}

const std::string& text_at(const JsonValue& object, std::string_view key, const std::string& expected) {
    const std::string* text = object.find(key)->as_string();
    FUZZ_REQUIRE(text != nullptr && *text == as_written(expected),
                 std::string(key) + " reads back as " + (text ? json_string(*text) : "no text"));
    return *text;
}

std::vector<Mode> modes_at(const JsonValue& object, const std::vector<Mode>& expected) {
    const auto modes = modes_from_json(*object.find("modes"));
    FUZZ_REQUIRE(modes.ok() && *modes == expected, "modes read back differently");
    return *modes;
}

// The device object: its members, its key and signature; written again from what was read.
std::string check_device_object(const Arguments& a) {
    const std::optional<std::string> edition = a.edition_given ? std::optional(a.edition) : std::nullopt;
    const std::string json =
        device_object_json(device_key(), a.signed_text, a.name, a.platform, edition, a.modes);
    const JsonValue tree =
        body_tree(json, {"edition", "modes", "name", "platform", "publicKey", "signature"});

    std::optional<std::string> edition_back;
    if (edition) {
        edition_back = text_at(tree, "edition", *edition);
    } else {
        FUZZ_REQUIRE(tree.find("edition")->is_null(), "no edition, yet not null in " + json);
    }
    const auto modes = modes_at(tree, a.modes);
    const std::string name = text_at(tree, "name", a.name);
    const std::string platform = text_at(tree, "platform", a.platform);
    FUZZ_REQUIRE(*tree.find("publicKey")->as_string() == seed_public_key_text(), "another key in " + json);

    const std::string* signature_text = tree.find("signature")->as_string();
    std::array<uint8_t, crypto_sign_BYTES> signature{};
    size_t length = 0;
    const bool decoded =
        signature_text != nullptr &&
        sodium_base642bin(signature.data(), signature.size(), signature_text->data(), signature_text->size(),
                          nullptr, &length, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) == 0 &&
        length == signature.size();
    FUZZ_REQUIRE(decoded, "the signature is no unpadded base64url of 64 bytes in " + json);
    const auto* signed_bytes = reinterpret_cast<const uint8_t*>(a.signed_text.data());
    const bool verified = crypto_sign_verify_detached(signature.data(), signed_bytes, a.signed_text.size(),
                                                      seed_public_key().data()) == 0;
    FUZZ_REQUIRE(verified, "the signature does not verify over the signed text");

    FUZZ_REQUIRE(device_object_json(device_key(), a.signed_text, name, platform, edition_back, modes) == json,
                 "the device object written again differs from " + json);
    return json;
}

void check_request_bodies(std::span<const uint8_t> bytes) {
    const Arguments a = arguments_of(bytes);

    const std::string start = sign_in_start_body(a.email);
    const std::string email = text_at(body_tree(start, {"email"}), "email", a.email);
    FUZZ_REQUIRE(sign_in_start_body(email) == start, "sign-in start written again differs from " + start);

    const std::string device = check_device_object(a);
    const std::string verify = sign_in_verify_body(a.code, device, a.email);
    const JsonValue verify_tree = body_tree(verify, {"code", "device", "email"});
    const std::string code = text_at(verify_tree, "code", a.code);
    text_at(verify_tree, "email", a.email);
    FUZZ_REQUIRE(verify.find(",\"device\":" + device + ",\"email\":") != std::string::npos,
                 "the device object is not the member \"device\" of " + verify);
    FUZZ_REQUIRE(sign_in_verify_body(code, device, email) == verify, "sign-in verify written again differs");

    const std::string enroll = enroll_body(device);
    body_tree(enroll, {"device"});
    FUZZ_REQUIRE(enroll == "{\"device\":" + device + "}", "enrolment body " + enroll);

    const std::optional<std::string> name = a.name_given ? std::optional(a.name) : std::nullopt;
    const std::optional<std::vector<Mode>> modes = a.modes_given ? std::optional(a.modes) : std::nullopt;
    const std::string update = update_self_body(name, modes);
    std::vector<std::string_view> keys;
    if (modes) keys.push_back("modes");
    if (name) keys.push_back("name");
    const JsonValue update_tree = body_tree(update, keys);
    std::optional<std::string> name_back;
    std::optional<std::vector<Mode>> modes_back;
    if (name) name_back = text_at(update_tree, "name", *name);
    if (modes) modes_back = modes_at(update_tree, *modes);
    FUZZ_REQUIRE(update_self_body(name_back, modes_back) == update,
                 "update written again differs from " + update);
}

}  // namespace
}  // namespace pelmora::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (sodium_init() < 0) return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace pelmora::fuzz;
    if (size == 0) return 0;
    const std::string_view body = text_of(data + 1, size - 1);
    switch (data[0] % 4) {
        case 0: check_verify_response(body); break;
        case 1: check_device_list(body); break;
        case 2: check_error_body(body); break;
        default: check_request_bodies({data + 1, size - 1}); break;
    }
    return 0;
}
