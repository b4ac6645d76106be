#pragma once
// Device-style certificates made with GnuTLS for tests: self-signed Ed25519 certificates with
// chosen subject and dates, and certificates on other key types that a verifier must refuse.

#include <chrono>
#include <string>

#include "link/quic/tls.h"

namespace pelmora::test {

struct TestIdentity {
    DeviceCert cert;             // certificate and PKCS#8 key, both DER
    DevicePublicKey public_key;  // the raw Ed25519 key (zero bytes for other key types)

    // Another copy of the certificate, for a configuration to take.
    [[nodiscard]] DeviceCert copy() const;
};

enum class KeyType { Ed25519, EcdsaP256 };

struct CertOptions {
    KeyType key_type = KeyType::Ed25519;
    std::string common_name = "pelmora device";
    // Validity relative to now; an expired certificate has both in the past.
    std::chrono::seconds not_before{-3600};
    std::chrono::seconds not_after{std::chrono::hours(24 * 365)};
};

TestIdentity make_identity(const CertOptions& options = {});

// The certificate and key in PEM form, for outside tools.
std::string to_pem_cert(const DeviceCert& cert);
std::string to_pem_key(const DeviceCert& cert);

}  // namespace pelmora::test
