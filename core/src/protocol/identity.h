#pragma once
// A device's Ed25519 identity: the signing key rebuilt from the device secret, the public
// key with its text form and device id, the self-signed certificate the device presents
// in TLS, and the reading of a peer's key out of the certificate it presented.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/secret_bytes.h"

namespace pelmora {

// A device's 32-byte Ed25519 public key: the compressed Edwards point, kept as read.
class DevicePublicKey {
public:
    static constexpr std::size_t kSize = 32;
    using Bytes = std::array<uint8_t, kSize>;

    // Takes the bytes as they are, without a curve-point check (a key read from a
    // certificate; the TLS handshake proves it).
    explicit DevicePublicKey(const Bytes& bytes) : bytes_(bytes) {}

    // Strict base64url without padding, 32 bytes that decompress to a curve point.
    // Fails with Protocol "public key: …".
    [[nodiscard]] static Result<DevicePublicKey> from_b64url(std::string_view text);

    // The 43-character base64url text without padding.
    [[nodiscard]] std::string to_b64url() const;

    // The device id: the first 16 bytes of the key's SHA-256 digest in lower-case base32
    // without padding, 26 characters.
    [[nodiscard]] std::string id() const;

    [[nodiscard]] const Bytes& bytes() const { return bytes_; }

    // "DevicePublicKey([3, 161, …])": the type name and the bytes in decimal.
    [[nodiscard]] std::string debug() const;

    // All 32 bytes are compared, in constant time.
    friend bool operator==(const DevicePublicKey& a, const DevicePublicKey& b);

private:
    Bytes bytes_;
};

std::ostream& operator<<(std::ostream& out, const DevicePublicKey& key);

// The device certificate and its private key, as a TLS configuration takes them.
struct DeviceCert {
    std::vector<uint8_t> cert_der;  // X.509 v3, self-signed with the device key
    SecretBytes key_pkcs8_der;      // the signing key as PKCS#8 (RFC 8410); wiped on release
};

// A device's Ed25519 signing key. The key material lives in one place and is wiped when
// the key is dropped; a key can be moved but not copied.
class DeviceKey {
public:
    static constexpr std::size_t kSecretSize = 32;
    static constexpr std::size_t kSignatureSize = 64;
    using Signature = std::array<uint8_t, kSignatureSize>;

    // A new key whose seed comes from the operating system's random source.
    [[nodiscard]] static DeviceKey generate();

    // Rebuilds the key from a stored device secret (the 32-byte seed).
    [[nodiscard]] static DeviceKey from_secret(std::span<const uint8_t, kSecretSize> secret);

    // from_secret for a secret of unchecked length: anything but 32 bytes fails with
    // Protocol "device secret must be 32 bytes".
    [[nodiscard]] static Result<DeviceKey> from_secret_bytes(std::span<const uint8_t> secret);

    DeviceKey(DeviceKey&&) noexcept;
    DeviceKey& operator=(DeviceKey&&) noexcept;
    DeviceKey(const DeviceKey&) = delete;
    DeviceKey& operator=(const DeviceKey&) = delete;
    ~DeviceKey();

    // The seed, for handing to the application.
    [[nodiscard]] SecretBytes secret() const;

    [[nodiscard]] DevicePublicKey public_key() const;

    // Pure Ed25519 (RFC 8032), no context.
    [[nodiscard]] Signature sign(std::span<const uint8_t> message) const;

    // The self-signed device certificate: subject CN = the device id, one DNS name
    // "pelmora", valid from 2026-01-01 to 2126-01-01 UTC, not a CA. Built anew each call.
    [[nodiscard]] DeviceCert tls_cert() const;

private:
    struct Material;
    explicit DeviceKey(std::unique_ptr<Material> material);
    const Material& material() const;

    std::unique_ptr<Material> material_;
};

// The Ed25519 key of a certificate that a peer presented. A certificate that does not
// parse fails with Protocol "certificate: {parser's description}"; another key algorithm
// or a key that is not 32 bytes fails with PeerAuth. No curve-point check.
[[nodiscard]] Result<DevicePublicKey> public_key_from_cert(std::span<const uint8_t> der);

// The device-secret functions the application calls through the core's boundary.
// A new device secret: 32 random bytes.
[[nodiscard]] SecretBytes device_key_generate();
// The device id of a secret; Protocol "device secret must be 32 bytes" for a wrong size.
[[nodiscard]] Result<std::string> device_id(std::span<const uint8_t> secret_bytes);
// The public key text of a secret; fails like device_id.
[[nodiscard]] Result<std::string> device_public_b64(std::span<const uint8_t> secret_bytes);

}  // namespace pelmora
