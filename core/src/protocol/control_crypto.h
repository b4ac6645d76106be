#pragma once
// Key confirmation of the control handshake: after SPAKE2 each side proves it holds the
// same key K with an HMAC over both SPAKE2 messages. The labels tell the client's proof
// from the host's; they are fixed on both sides and never sent.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace pelmora {

inline constexpr std::string_view CLIENT_CONFIRM_LABEL = "pelmora-client";
inline constexpr std::string_view HOST_CONFIRM_LABEL = "pelmora-host";

inline constexpr size_t CONFIRM_MAC_LEN = 32;
using ConfirmMac = std::array<uint8_t, CONFIRM_MAC_LEN>;

// HMAC-SHA256 keyed with K over label || first || second, without separators. In both
// directions the client's message is `first` and the host's `second`.
[[nodiscard]] ConfirmMac confirm_mac(std::span<const uint8_t> key, std::string_view label,
                                     std::span<const uint8_t> first, std::span<const uint8_t> second);

// False at once unless `mac` is exactly 32 bytes; otherwise compares it with confirm_mac's
// answer in constant time.
[[nodiscard]] bool verify_mac(std::span<const uint8_t> key, std::string_view label,
                              std::span<const uint8_t> first, std::span<const uint8_t> second,
                              std::span<const uint8_t> mac);

}  // namespace pelmora
