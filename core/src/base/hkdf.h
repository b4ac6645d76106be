#pragma once
// HKDF with HMAC-SHA256 (RFC 5869), built on libsodium's HMAC, which has no HKDF of its own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace pelmora {

inline constexpr size_t HKDF_SHA256_HASH_LEN = 32;
// The longest output one expansion can give: 255 blocks of the hash length.
inline constexpr size_t HKDF_SHA256_MAX_OUTPUT = 255 * HKDF_SHA256_HASH_LEN;

using HkdfPrk = std::array<uint8_t, HKDF_SHA256_HASH_LEN>;

// Extract: PRK = HMAC-SHA256(salt, ikm). An empty salt stands for 32 zero bytes.
[[nodiscard]] HkdfPrk hkdf_sha256_extract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm);

// Expand: fills all of `out` (at most HKDF_SHA256_MAX_OUTPUT bytes; a longer request is
// an internal fault and stops the process) from the PRK and the info string.
void hkdf_sha256_expand(std::span<uint8_t> out, std::span<const uint8_t> prk, std::span<const uint8_t> info);

// Extract then expand; the intermediate PRK is wiped before returning.
void hkdf_sha256(std::span<uint8_t> out, std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                 std::span<const uint8_t> info);

}  // namespace pelmora
