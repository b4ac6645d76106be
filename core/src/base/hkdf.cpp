#include "base/hkdf.h"

#include <algorithm>

#include <sodium.h>

#include "base/error.h"

namespace pelmora {

namespace {

// libsodium reads no key bytes for a zero length, but wants a valid pointer all the same.
const uint8_t* data_or_empty(std::span<const uint8_t> bytes) {
    static const uint8_t empty = 0;
    return bytes.empty() ? &empty : bytes.data();
}

}  // namespace

HkdfPrk hkdf_sha256_extract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
    // HMAC pads a short key with zeros, so an empty salt already acts as 32 zero bytes.
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, data_or_empty(salt), salt.size());
    crypto_auth_hmacsha256_update(&state, data_or_empty(ikm), ikm.size());
    HkdfPrk prk;
    crypto_auth_hmacsha256_final(&state, prk.data());
    sodium_memzero(&state, sizeof state);
    return prk;
}

void hkdf_sha256_expand(std::span<uint8_t> out, std::span<const uint8_t> prk, std::span<const uint8_t> info) {
    if (out.size() > HKDF_SHA256_MAX_OUTPUT) fatal("hkdf length");
    // T(0) is empty; T(i) = HMAC(PRK, T(i-1) || info || i); the output is T(1) || T(2) || ...
    std::array<uint8_t, HKDF_SHA256_HASH_LEN> block{};
    size_t done = 0;
    for (uint8_t counter = 1; done < out.size(); ++counter) {
        crypto_auth_hmacsha256_state state;
        crypto_auth_hmacsha256_init(&state, data_or_empty(prk), prk.size());
        if (counter > 1) crypto_auth_hmacsha256_update(&state, block.data(), block.size());
        crypto_auth_hmacsha256_update(&state, data_or_empty(info), info.size());
        crypto_auth_hmacsha256_update(&state, &counter, 1);
        crypto_auth_hmacsha256_final(&state, block.data());
        sodium_memzero(&state, sizeof state);
        size_t take = std::min(block.size(), out.size() - done);
        std::copy_n(block.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(done));
        done += take;
    }
    sodium_memzero(block.data(), block.size());
}

void hkdf_sha256(std::span<uint8_t> out, std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                 std::span<const uint8_t> info) {
    HkdfPrk prk = hkdf_sha256_extract(salt, ikm);
    hkdf_sha256_expand(out, prk, info);
    sodium_memzero(prk.data(), prk.size());
}

}  // namespace pelmora
