#pragma once
// The JSON bodies that the account REST client sends, the readers of the service's replies,
// and the two records handed to the application: `SignedIn` and the `DeviceInfo` list.
//
// Request bodies are compact JSON objects with their keys in ascending byte order at every
// level. Reply readers are strict about the members they use (each given once, of its JSON
// type; required ones present) and skip members they do not know.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "protocol/identity.h"
#include "protocol/messages.h"

namespace pelmora {

// The signing labels the account service expects in front of the signed texts.
inline constexpr std::string_view kSignInLabel = "pelmora-signin-v1";
inline constexpr std::string_view kEnrollDeviceLabel = "pelmora-enroll-device-v1";

// Reply of sign-in verification and of device enrolment.
struct VerifyResponse {
    std::string token;
    std::string accountId;
    std::string deviceId;
    friend bool operator==(const VerifyResponse&, const VerifyResponse&) = default;
};

// A signed-in session: the bearer token for later calls, the account and this device.
struct SignedIn {
    std::string token;
    std::string accountId;
    std::string deviceId;
    friend bool operator==(const SignedIn&, const SignedIn&) = default;
};

// One device of the account as the service lists it. Nothing is checked beyond JSON types:
// the id is not compared with the key, and the key text is not decoded here.
struct DeviceInfo {
    std::string id;
    std::string publicKey;  // base64url without padding, as reported
    std::string name;
    std::string platform;
    std::optional<std::string> edition;  // absent or null: none
    std::vector<Mode> modes;             // the modes the device offers as a host
    bool online = false;
    std::optional<int64_t> lastSeenAt;  // milliseconds since the Unix epoch; absent or null: none
    friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// Body of a refused request.
struct ErrorBody {
    std::string error;
};

// ---- Reply readers: each takes the complete reply body ----

[[nodiscard]] Result<VerifyResponse> read_verify_response(std::string_view body);
// The "devices" of a device list, in the service's order; one bad entry fails the list.
[[nodiscard]] Result<std::vector<DeviceInfo>> read_device_list(std::string_view body);
[[nodiscard]] Result<ErrorBody> read_error_body(std::string_view body);

// ---- Request bodies ----

// The device object: registers the key of `key` with the account and proves possession of
// it by the Ed25519 signature over the UTF-8 bytes of `signed_text`.
[[nodiscard]] std::string device_object_json(const DeviceKey& key, std::string_view signed_text,
                                             std::string_view name, std::string_view platform,
                                             const std::optional<std::string>& edition,
                                             std::span<const Mode> modes);

[[nodiscard]] std::string sign_in_start_body(std::string_view email);
[[nodiscard]] std::string sign_in_verify_body(std::string_view code, std::string_view device_json,
                                              std::string_view email);
[[nodiscard]] std::string enroll_body(std::string_view device_json);
// "modes" only when modes are given, "name" only when a name is given; else "{}".
[[nodiscard]] std::string update_self_body(const std::optional<std::string>& name,
                                           const std::optional<std::vector<Mode>>& modes);

// ---- Call boundary forms ----

// The three texts token, accountId, deviceId.
[[nodiscard]] std::vector<uint8_t> lower_signed_in(const SignedIn& signed_in);
// The record count, then each record's eight fields in declaration order (modes as their
// boundary numbers). The list is consumed.
[[nodiscard]] std::vector<uint8_t> lower_device_list(std::vector<DeviceInfo> devices);

}  // namespace pelmora
