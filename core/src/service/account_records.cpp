/*
 * Converts between the account service's JSON and the records used here, and flattens results into
 * byte buffers for the call boundary. Readers parse the text, then let `read_record` fill a local
 * record through references listed in a field table; an error at either step returns no partial
 * record. Writers give `JsonSortedObject` values that are already JSON text, so plain strings must
 * pass through `json_string` first. The functions keep no state between calls.
 */
#include "service/account_records.h"

#include "base/buffer_writer.h"
#include "base/codec.h"
#include "base/json.h"

namespace pelmora {

namespace {

using F = JsonField;

// The table holds references into `out`, so a failure part way can leave some members filled.
// Callers must drop the record when the result is an error.
Result<void> read_device_info(const JsonValue& value, DeviceInfo& out) {
    return read_record(value, "DeviceInfo",
                       {
                           F::required("id", out.id),
                           F::required("publicKey", out.publicKey),
                           F::required("name", out.name),
                           F::required("platform", out.platform),
                           F::optional("edition", out.edition),
                           F::required("modes", out.modes),
                           F::required("online", out.online),
                           F::optional("lastSeenAt", out.lastSeenAt),
                       });
}

}  // namespace

// Found by argument-dependent lookup when the device list reads its array.
Result<void> read_json(const JsonValue& value, DeviceInfo& out) { return read_device_info(value, out); }

Result<VerifyResponse> read_verify_response(std::string_view body) {
    auto value = parse_json(body);
    if (!value) return std::move(value).error();
    VerifyResponse out;
    auto read = read_record(*value, "VerifyResponse",
                            {
                                F::required("token", out.token),
                                F::required("accountId", out.accountId),
                                F::required("deviceId", out.deviceId),
                            });
    if (!read) return std::move(read).error();
    return out;
}

Result<std::vector<DeviceInfo>> read_device_list(std::string_view body) {
    auto value = parse_json(body);
    if (!value) return std::move(value).error();
    std::vector<DeviceInfo> devices;
    // The same reader handles the array: each element goes through the `read_json` overload above,
    // so a wrong type in one device fails the whole reply.
    auto read = read_record(*value, "DeviceList", {F::required("devices", devices)});
    if (!read) return std::move(read).error();
    return devices;
}

// `Account::check` treats a failure here as "no error text" and falls back to the status number.
Result<ErrorBody> read_error_body(std::string_view body) {
    auto value = parse_json(body);
    if (!value) return std::move(value).error();
    ErrorBody out;
    auto read = read_record(*value, "ErrorBody", {F::required("error", out.error)});
    if (!read) return std::move(read).error();
    return out;
}

std::string device_object_json(const DeviceKey& key, std::string_view signed_text, std::string_view name,
                               std::string_view platform, const std::optional<std::string>& edition,
                               std::span<const Mode> modes) {
    const auto* text = reinterpret_cast<const uint8_t*>(signed_text.data());
    // The signature covers exactly the bytes passed in, with no terminator and no JSON escaping.
    // The text itself is not part of the object, so the receiver has to rebuild it byte for byte.
    const DeviceKey::Signature signature = key.sign({text, signed_text.size()});
    JsonSortedObject device;
    // A missing edition is written as null, not left out, so the object has the same six keys
    // every time.
    device.set("edition", edition ? json_string(*edition) : std::string("null"));
    device.set("modes", modes_to_json(modes));
    device.set("name", json_string(name));
    device.set("platform", json_string(platform));
    device.set("publicKey", json_string(key.public_key().to_b64url()));
    device.set("signature", json_string(base64url_encode(signature)));
    return device.to_json();
}

std::string sign_in_start_body(std::string_view email) {
    JsonSortedObject body;
    body.set("email", json_string(email));
    return body.to_json();
}

std::string sign_in_verify_body(std::string_view code, std::string_view device_json, std::string_view email) {
    JsonSortedObject body;
    body.set("code", json_string(code));
    // `device_json` goes in as it is, as a nested object. Passing it through `json_string` would
    // turn it into a quoted string; text that is not valid JSON would break the whole body.
    body.set("device", std::string(device_json));
    body.set("email", json_string(email));
    return body.to_json();
}

std::string enroll_body(std::string_view device_json) {
    JsonSortedObject body;
    body.set("device", std::string(device_json));
    return body.to_json();
}

std::string update_self_body(const std::optional<std::string>& name,
                             const std::optional<std::vector<Mode>>& modes) {
    JsonSortedObject body;
    // An empty list of modes still counts as given and writes the key; only nullopt leaves it out.
    // The two cases therefore send different bodies.
    if (modes) body.set("modes", modes_to_json(*modes));
    if (name) body.set("name", json_string(*name));
    return body.to_json();
}

std::vector<uint8_t> lower_signed_in(const SignedIn& signed_in) {
    BufferWriter out;
    // The fields are written without names, so their order is the format. The reader on the other
    // side must take them in the same order.
    out.string(signed_in.token).string(signed_in.accountId).string(signed_in.deviceId);
    return std::move(out).take();
}

std::vector<uint8_t> lower_device_list(std::vector<DeviceInfo> devices) {
    BufferWriter out;
    out.count(devices.size());
    for (const DeviceInfo& device : devices) {
        out.string(device.id).string(device.publicKey).string(device.name).string(device.platform);
        out.optional_string(device.edition);
        // The number of modes comes first because the list has no end mark: two modes are written
        // as the count 2 and then two 32-bit numbers. Changing the enumerator values of `Mode`
        // changes this format.
        out.count(device.modes.size());
        for (Mode mode : device.modes) out.i32(static_cast<int32_t>(mode));
        out.boolean(device.online);
        out.optional_i64(device.lastSeenAt);
    }
    devices.clear();
    return std::move(out).take();
}

}  // namespace pelmora
