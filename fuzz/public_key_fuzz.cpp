// The public key text of a device (DevicePublicKey::from_b64url) and its device id.
//
// The input is tried as a key text, and its first 32 bytes as a key (written as text first,
// so the curve-point check sees every kind of byte string), and as a device secret.
// Properties:
//  - a text is accepted exactly when it is strict base64url of 32 bytes that decompress to a
//    curve point, decided here by RFC 8032's square-root decoding (the core uses Euler's
//    criterion, so the two computations are independent);
//  - an accepted key keeps its bytes, writes the same text back, and has a 26-character
//    device id in the base32 alphabet;
//  - a refusal is Protocol "public key: …" with the decoder's or the check's own text;
//  - every key libsodium calls a valid point, and every device's own key, is accepted.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <boost/multiprecision/cpp_int.hpp>
#include <cstring>

#include "base/codec.h"
#include "protocol/identity.h"
#include "support/check.h"

namespace pelmora::fuzz {
namespace {

using boost::multiprecision::cpp_int;
using boost::multiprecision::powm;

constexpr std::string_view kNotAPoint = "public key: signature error: Cannot decompress Edwards point";

// RFC 8032 5.1.3, step by step.
bool rfc8032_decodes(const DevicePublicKey::Bytes& encoded) {
    static const cpp_int p = (cpp_int(1) << 255) - 19;
    static const cpp_int d = (p - 121665) * powm(cpp_int(121666), p - 2, p) % p;
    static const cpp_int sqrt_m1 = powm(cpp_int(2), (p - 1) / 4, p);

    cpp_int y = 0;
    for (size_t i = encoded.size(); i-- > 0;) y = (y << 8) | encoded[i];
    const bool x0 = bit_test(y, 255);
    bit_unset(y, 255);
    if (y >= p) return false;

    const cpp_int u = (y * y - 1 + p) % p;
    const cpp_int v = (d * y * y + 1) % p;
    const cpp_int v3 = v * v % p * v % p;
    const cpp_int v7 = v3 * v3 % p * v % p;
    cpp_int x = u * v3 % p * powm(u * v7 % p, (p - 5) / 8, p) % p;
    const cpp_int vxx = v * x % p * x % p;
    if (vxx == u) {
        // x is a root
    } else if (vxx == (p - u) % p) {
        x = x * sqrt_m1 % p;
    } else {
        return false;
    }
    return !(x == 0 && x0);
}

bool in_alphabet(std::string_view text, std::string_view alphabet) {
    return std::all_of(text.begin(), text.end(),
                       [&](char c) { return alphabet.find(c) != std::string_view::npos; });
}

void check_accepted(const DevicePublicKey& key, std::string_view text) {
    FUZZ_REQUIRE(key.to_b64url() == text, "key text written back differently: " + key.to_b64url());
    const std::string id = key.id();
    FUZZ_REQUIRE(id.size() == 26 && in_alphabet(id, "abcdefghijklmnopqrstuvwxyz234567"), "device id " + id);
}

void check_text(std::string_view text) {
    const auto key = DevicePublicKey::from_b64url(text);
    const auto bytes = base64url_decode(text);
    if (!bytes) {
        FUZZ_REQUIRE(!key, "accepted a text that is no base64url");
        FUZZ_REQUIRE(key.error() == CoreError::protocol("public key: " + bytes.error().text()),
                     key.error().describe());
        return;
    }
    if (bytes->size() != DevicePublicKey::kSize) {
        FUZZ_REQUIRE(!key, "accepted " + std::to_string(bytes->size()) + " bytes");
        FUZZ_REQUIRE(key.error() == CoreError::protocol("public key: wrong length"), key.error().describe());
        return;
    }
    DevicePublicKey::Bytes raw{};
    std::memcpy(raw.data(), bytes->data(), raw.size());
    const bool point = rfc8032_decodes(raw);
    if (!point) {
        FUZZ_REQUIRE(!key, "accepted a non-point " + hex_preview(raw));
        FUZZ_REQUIRE(key.error() == CoreError::protocol(std::string(kNotAPoint)), key.error().describe());
        return;
    }
    FUZZ_REQUIRE(key.ok(), "refused the point " + hex_preview(raw) + ": " + key.error().describe());
    FUZZ_REQUIRE(key->bytes() == raw, "key bytes changed");
    check_accepted(*key, text);
}

void check_key_bytes(const DevicePublicKey::Bytes& raw) {
    check_text(base64url_encode(raw));
    if (crypto_core_ed25519_is_valid_point(raw.data()) == 1) {
        FUZZ_REQUIRE(rfc8032_decodes(raw), "libsodium's valid point fails RFC 8032 decoding");
    }
}

void check_device_key(std::span<const uint8_t, DeviceKey::kSecretSize> secret) {
    const DevicePublicKey own = DeviceKey::from_secret(secret).public_key();
    const auto back = DevicePublicKey::from_b64url(own.to_b64url());
    FUZZ_REQUIRE(back.ok(), "a device's own key was refused: " + back.error().describe());
    FUZZ_REQUIRE(*back == own, "a device's own key read back differently");
}

}  // namespace
}  // namespace pelmora::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (sodium_init() < 0) return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace pelmora::fuzz;
    check_text(text_of(data, size));
    if (size >= pelmora::DevicePublicKey::kSize) {
        pelmora::DevicePublicKey::Bytes raw{};
        std::memcpy(raw.data(), data, raw.size());
        check_key_bytes(raw);
        check_device_key(std::span<const uint8_t, 32>(data, 32));
    }
    return 0;
}
