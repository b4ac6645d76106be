// The peer's key out of a presented certificate (public_key_from_cert).
//
// Properties:
//  - an accepted certificate's key is its subject key as it stands in the DER: a bit string of
//    exactly 256 bits (03 21 00) holding the 32 key bytes occurs in the input;
//  - a refusal is either PeerAuth (a certificate without an Ed25519 key of 32 bytes) or
//    Protocol "certificate: <parser's text>";
//  - where OpenSSL reads the same bytes as a certificate too, both agree on whether it holds
//    an Ed25519 key and on its bytes (OpenSSL also takes a key bit string with unused bits).
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "protocol/identity.h"
#include "support/check.h"

namespace pelmora::fuzz {
namespace {

struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};

// What OpenSSL reads: none when the bytes are no certificate to it; otherwise the Ed25519 key
// bytes, empty for a certificate with any other key.
std::optional<std::vector<uint8_t>> openssl_ed25519_key(std::span<const uint8_t> der) {
    const unsigned char* at = der.data();
    std::unique_ptr<X509, X509Deleter> cert(d2i_X509(nullptr, &at, static_cast<long>(der.size())));
    if (!cert || at != der.data() + der.size()) return std::nullopt;
    EVP_PKEY* key = X509_get0_pubkey(cert.get());  // owned by the certificate
    if (key == nullptr || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) return std::vector<uint8_t>{};
    std::vector<uint8_t> raw(64);
    size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(key, raw.data(), &length) != 1) return std::vector<uint8_t>{};
    raw.resize(length);
    return raw;
}

bool contains_key_bit_string(std::span<const uint8_t> der, const DevicePublicKey::Bytes& key) {
    std::array<uint8_t, 3 + DevicePublicKey::kSize> bit_string{0x03, 0x21, 0x00};
    std::copy(key.begin(), key.end(), bit_string.begin() + 3);
    return std::search(der.begin(), der.end(), bit_string.begin(), bit_string.end()) != der.end();
}

}  // namespace
}  // namespace pelmora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace pelmora;
    using namespace pelmora::fuzz;
    const std::span<const uint8_t> der(data, size);
    const auto key = public_key_from_cert(der);
    if (!key) {
        const CoreError& e = key.error();
        FUZZ_REQUIRE(
            e == CoreError::peer_auth() || (e.kind() == CoreError::Kind::Protocol &&
                                            e.text().starts_with("certificate: ") && e.text().size() > 13),
            e.describe());
    } else {
        FUZZ_REQUIRE(contains_key_bit_string(der, key->bytes()),
                     "key " + hex_preview(key->bytes()) + " is not the subject key bit string");
    }

    // GnuTLS read a certificate unless it failed as Protocol.
    const bool gnutls_read = key.ok() || key.error().kind() == CoreError::Kind::PeerAuth;
    const auto theirs = openssl_ed25519_key(der);
    if (gnutls_read && theirs) {
        if (key) {
            FUZZ_REQUIRE(std::equal(theirs->begin(), theirs->end(), key->bytes().begin(), key->bytes().end()),
                         "OpenSSL reads the key " + hex_preview(*theirs));
        } else if (theirs->size() == DevicePublicKey::kSize) {
            // OpenSSL also takes a key bit string with unused bits, which is refused here.
            DevicePublicKey::Bytes raw{};
            std::copy(theirs->begin(), theirs->end(), raw.begin());
            FUZZ_REQUIRE(!contains_key_bit_string(der, raw),
                         "refused a certificate whose Ed25519 key OpenSSL reads: " + hex_preview(*theirs));
        }
    }
    return 0;
}
