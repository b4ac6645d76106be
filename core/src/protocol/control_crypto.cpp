/*
 * Computes and checks the key-confirmation HMAC; verify_mac recomputes it through confirm_mac, so
 * both must get label, first and second in the same order.
 */
#include "protocol/control_crypto.h"

#include <sodium.h>

namespace pelmora {

namespace {

void update(crypto_auth_hmacsha256_state& state, std::span<const uint8_t> bytes) {
    // An empty span may hold a null pointer; skipping it leaves the MAC unchanged.
    if (!bytes.empty()) crypto_auth_hmacsha256_update(&state, bytes.data(), bytes.size());
}

}  // namespace

ConfirmMac confirm_mac(std::span<const uint8_t> key, std::string_view label, std::span<const uint8_t> first,
                       std::span<const uint8_t> second) {
    static const uint8_t empty = 0;
    crypto_auth_hmacsha256_state state;
    // For an empty key, `empty` only supplies a non-null pointer; with length 0 it is not read.
    crypto_auth_hmacsha256_init(&state, key.empty() ? &empty : key.data(), key.size());
    update(state, {reinterpret_cast<const uint8_t*>(label.data()), label.size()});
    update(state, first);
    update(state, second);
    ConfirmMac mac;
    crypto_auth_hmacsha256_final(&state, mac.data());
    sodium_memzero(&state, sizeof state);
    return mac;
}

bool verify_mac(std::span<const uint8_t> key, std::string_view label, std::span<const uint8_t> first,
                std::span<const uint8_t> second, std::span<const uint8_t> mac) {
    // crypto_verify_32 reads 32 bytes from each pointer, so a shorter span must be refused first.
    if (mac.size() != CONFIRM_MAC_LEN) return false;
    ConfirmMac expected = confirm_mac(key, label, first, second);
    const bool equal = crypto_verify_32(expected.data(), mac.data()) == 0;
    sodium_memzero(expected.data(), expected.size());
    return equal;
}

}  // namespace pelmora
