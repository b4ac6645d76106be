#include "base/codec.h"

#include <array>
#include <cstddef>

#include <sodium.h>

namespace pelmora {

namespace {

constexpr uint8_t kNoSymbol = 0xff;

// Symbol values indexed by character; kNoSymbol outside the alphabet.
template <std::size_t N>
constexpr std::array<uint8_t, 256> symbol_values(const char (&alphabet)[N]) {
    std::array<uint8_t, 256> values{};
    values.fill(kNoSymbol);
    for (std::size_t i = 0; i + 1 < N; ++i)
        values[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
    return values;
}

constexpr char kBase32Alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
constexpr char kBase64UrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kHexAlphabet[] = "0123456789abcdef";

constexpr auto kBase32Values = symbol_values(kBase32Alphabet);
constexpr auto kBase64UrlValues = symbol_values(kBase64UrlAlphabet);
constexpr auto kHexValues = symbol_values(kHexAlphabet);

CoreError refusal(const char* kind, std::size_t offset) {
    return CoreError::protocol(std::string(kind) + " at " + std::to_string(offset));
}

// Decodes symbols of `bits` bits each, most significant bit first, without padding.
Result<std::vector<uint8_t>> decode_unpadded(std::string_view text, unsigned bits,
                                             const std::array<uint8_t, 256>& values) {
    const std::size_t len = text.size();
    // Bits past the last whole byte. A whole symbol among them means the length fits
    // no byte count: that symbol is the one left over.
    const std::size_t trailing = (len * bits) % 8;
    if (trailing >= bits) return refusal("invalid length", len - 1);

    std::vector<uint8_t> out;
    out.reserve(len * bits / 8);
    uint32_t pending = 0;
    unsigned pending_bits = 0;
    for (std::size_t i = 0; i < len; ++i) {
        const uint8_t value = values[static_cast<unsigned char>(text[i])];
        if (value == kNoSymbol) return refusal("invalid symbol", i);
        pending = (pending << bits) | value;
        pending_bits += bits;
        if (pending_bits >= 8) {
            pending_bits -= 8;
            out.push_back(static_cast<uint8_t>(pending >> pending_bits));
            pending &= (1u << pending_bits) - 1;
        }
    }
    // What is left are the low bits of the last symbol; they must be zero.
    if (pending != 0) return refusal("non-zero trailing bits", len - 1);
    return out;
}

}  // namespace

std::string base32_encode(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() * 8 + 4) / 5);
    uint32_t pending = 0;
    unsigned pending_bits = 0;
    for (uint8_t byte : bytes) {
        pending = (pending << 8) | byte;
        pending_bits += 8;
        while (pending_bits >= 5) {
            pending_bits -= 5;
            out.push_back(kBase32Alphabet[(pending >> pending_bits) & 0x1f]);
        }
        pending &= (1u << pending_bits) - 1;
    }
    if (pending_bits > 0) out.push_back(kBase32Alphabet[(pending << (5 - pending_bits)) & 0x1f]);
    return out;
}

Result<std::vector<uint8_t>> base32_decode(std::string_view text) {
    return decode_unpadded(text, 5, kBase32Values);
}

std::string base64url_encode(std::span<const uint8_t> bytes) {
    constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
    out.pop_back();  // the terminator libsodium writes
    return out;
}

Result<std::vector<uint8_t>> base64url_decode(std::string_view text) {
    return decode_unpadded(text, 6, kBase64UrlValues);
}

std::string hex_encode(std::span<const uint8_t> bytes) {
    std::string out(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
    out.pop_back();  // the terminator libsodium writes
    return out;
}

Result<std::vector<uint8_t>> hex_decode(std::string_view text) {
    return decode_unpadded(text, 4, kHexValues);
}

}  // namespace pelmora
