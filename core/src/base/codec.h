#pragma once
// Text forms of binary values: RFC 4648 base32 (lower case) and base64url, both without
// padding, and lower-case hexadecimal.
//
// The decoders are strict: they take exactly the texts their encoder writes. A refused
// text fails with CoreError::Protocol whose text is the decoder's description alone,
// "{kind} at {offset}": the kind is "invalid length" (the length fits no byte count;
// the offset is that of the symbol left over), "invalid symbol" (a character outside
// the alphabet, padding and white space included; the first such offset) or
// "non-zero trailing bits" (the last symbol carries bits beyond the last whole byte;
// the offset of that symbol). Offsets count bytes of the text from zero. The length is
// checked first, then every symbol, then the trailing bits. Callers that report the
// fault under a prefix of their own take error().text().

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace pelmora {

// Alphabet "a" to "z", "2" to "7".
[[nodiscard]] std::string base32_encode(std::span<const uint8_t> bytes);
[[nodiscard]] Result<std::vector<uint8_t>> base32_decode(std::string_view text);

// The URL-safe alphabet "A" to "Z", "a" to "z", "0" to "9", "-", "_".
[[nodiscard]] std::string base64url_encode(std::span<const uint8_t> bytes);
[[nodiscard]] Result<std::vector<uint8_t>> base64url_decode(std::string_view text);

// Two digits of "0123456789abcdef" per byte, high half first.
[[nodiscard]] std::string hex_encode(std::span<const uint8_t> bytes);
[[nodiscard]] Result<std::vector<uint8_t>> hex_decode(std::string_view text);

}  // namespace pelmora
