#include "protocol/identity.h"

#include <climits>
#include <cstring>
#include <ctime>
#include <optional>
#include <ostream>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sodium.h>
#include <boost/multiprecision/cpp_int.hpp>

#include "base/codec.h"

namespace pelmora {

namespace {

constexpr char kEd25519Oid[] = "1.3.101.112";
constexpr char kCertDnsName[] = "pelmora";
constexpr time_t kCertNotBefore = 1767225600;  // 2026-01-01 00:00:00 UTC
constexpr time_t kCertNotAfter = 4922899200;   // 2126-01-01 00:00:00 UTC

void require_sodium() {
    static const bool ready = sodium_init() >= 0;
    if (!ready) fatal("libsodium init");
}

// RFC 8032 5.1.3: the encoding is y (255 bits, little endian, below p) and the sign of x
// in the top bit. It decompresses when x^2 = (y^2 - 1) / (d y^2 + 1) has a root, and
// x = 0 comes with a clear sign bit. Points of small order decompress as well; libsodium's
// crypto_core_ed25519_is_valid_point refuses those, so it is not the check here.
bool decompresses_to_curve_point(const DevicePublicKey::Bytes& encoded) {
    using boost::multiprecision::cpp_int;
    static const cpp_int p = (cpp_int(1) << 255) - 19;
    static const cpp_int d = (p - (121665 * boost::multiprecision::powm(cpp_int(121666), p - 2, p)) % p) % p;

    cpp_int y;
    boost::multiprecision::import_bits(y, encoded.begin(), encoded.end(), 8, false);
    const bool x_negative = boost::multiprecision::bit_test(y, 255);
    boost::multiprecision::bit_unset(y, 255);
    if (y >= p) return false;

    const cpp_int yy = y * y % p;
    const cpp_int u = (yy + p - 1) % p;
    const cpp_int v = (d * yy + 1) % p;  // never zero: -1/d is not a square
    // u / v is a square exactly when u v is (v^2 is a non-zero square); Euler's criterion.
    const cpp_int uv = u * v % p;
    if (uv == 0) return !x_negative;
    return boost::multiprecision::powm(uv, (p - 1) / 2, p) == 1;
}

struct CrtDeleter {
    void operator()(gnutls_x509_crt_int* crt) const { gnutls_x509_crt_deinit(crt); }
};
using Crt = std::unique_ptr<gnutls_x509_crt_int, CrtDeleter>;

struct PrivkeyDeleter {
    void operator()(gnutls_x509_privkey_int* key) const { gnutls_x509_privkey_deinit(key); }
};
using Privkey = std::unique_ptr<gnutls_x509_privkey_int, PrivkeyDeleter>;

// A buffer that GnuTLS allocated for us; wiped before it goes back, as it may hold a key.
class GnutlsBuffer {
public:
    GnutlsBuffer() = default;
    GnutlsBuffer(const GnutlsBuffer&) = delete;
    GnutlsBuffer& operator=(const GnutlsBuffer&) = delete;
    ~GnutlsBuffer() {
        if (datum_.data != nullptr) {
            sodium_memzero(datum_.data, datum_.size);
            gnutls_free(datum_.data);
        }
    }
    gnutls_datum_t* out() { return &datum_; }
    [[nodiscard]] std::span<const uint8_t> bytes() const { return {datum_.data, datum_.size}; }

private:
    gnutls_datum_t datum_{nullptr, 0};
};

Crt new_crt() {
    gnutls_x509_crt_t crt = nullptr;
    if (gnutls_x509_crt_init(&crt) < 0) return nullptr;
    return Crt(crt);
}

Privkey new_privkey() {
    gnutls_x509_privkey_t key = nullptr;
    if (gnutls_x509_privkey_init(&key) < 0) return nullptr;
    return Privkey(key);
}

gnutls_datum_t datum_of(std::span<const uint8_t> bytes) {
    return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size())};
}

// The signing key as a PKCS#8 document (RFC 8410 form), the first piece of the certificate.
SecretBytes encode_pkcs8(std::span<const uint8_t> seed, const DevicePublicKey& public_key) {
    Privkey raw = new_privkey();
    if (!raw) fatal("ed25519 pkcs8 encoding");
    gnutls_datum_t x = datum_of(public_key.bytes());
    gnutls_datum_t k = datum_of(seed);
    if (gnutls_x509_privkey_import_ecc_raw(raw.get(), GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k) < 0) {
        fatal("ed25519 pkcs8 encoding");
    }
    GnutlsBuffer der;
    if (gnutls_x509_privkey_export2_pkcs8(raw.get(), GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN,
                                          der.out()) < 0) {
        fatal("ed25519 pkcs8 encoding");
    }
    return SecretBytes(der.bytes());
}

// A certificate serial of 16 bytes taken from the key, positive and minimal in DER, so the
// certificate of one key is always the same.
std::array<uint8_t, 16> serial_for(const DevicePublicKey& public_key) {
    std::array<uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), public_key.bytes().data(), public_key.bytes().size());
    std::array<uint8_t, 16> serial{};
    std::memcpy(serial.data(), digest.data(), serial.size());
    serial[0] = static_cast<uint8_t>((serial[0] & 0x7f) | 0x40);
    return serial;
}

// One DER element: its tag, its contents, and what follows it.
struct DerElement {
    uint8_t tag = 0;
    std::span<const uint8_t> contents;
    std::span<const uint8_t> rest;
};

std::optional<DerElement> read_der(std::span<const uint8_t> in) {
    if (in.size() < 2) return std::nullopt;
    std::size_t length = in[1];
    std::size_t header = 2;
    if (length & 0x80) {
        const std::size_t count = length & 0x7f;
        if (count == 0 || count > sizeof(uint32_t) || in.size() < 2 + count) return std::nullopt;
        length = 0;
        for (std::size_t i = 0; i < count; ++i) length = (length << 8) | in[2 + i];
        header += count;
    }
    if (in.size() - header < length) return std::nullopt;
    return DerElement{in[0], in.subspan(header, length), in.subspan(header + length)};
}

// The contents of the subject public key BIT STRING (the unused-bits byte, then the key) of a
// certificate that GnuTLS has already read. GnuTLS hands out the key octets whatever the
// unused-bits count says, so a key of 251 bits would otherwise pass as 32 bytes.
std::optional<std::span<const uint8_t>> subject_key_bit_string(std::span<const uint8_t> der) {
    constexpr uint8_t kSequence = 0x30, kVersion = 0xa0, kBitString = 0x03;
    const auto cert = read_der(der);
    if (!cert || cert->tag != kSequence) return std::nullopt;
    const auto tbs = read_der(cert->contents);
    if (!tbs || tbs->tag != kSequence) return std::nullopt;
    std::span<const uint8_t> fields = tbs->contents;
    std::optional<DerElement> field = read_der(fields);
    if (field && field->tag == kVersion) field = read_der(field->rest);
    // serial number, signature algorithm, issuer, validity, subject; then the key
    for (int i = 0; i < 5 && field; ++i) field = read_der(field->rest);
    if (!field || field->tag != kSequence) return std::nullopt;
    const auto algorithm = read_der(field->contents);
    if (!algorithm) return std::nullopt;
    const auto key = read_der(algorithm->rest);
    if (!key || key->tag != kBitString) return std::nullopt;
    return key->contents;
}

}  // namespace

// ---- DevicePublicKey ----

Result<DevicePublicKey> DevicePublicKey::from_b64url(std::string_view text) {
    auto decoded = base64url_decode(text);
    if (!decoded) return CoreError::protocol("public key: " + decoded.error().text());
    if (decoded->size() != kSize) return CoreError::protocol("public key: wrong length");
    Bytes bytes{};
    std::memcpy(bytes.data(), decoded->data(), kSize);
    if (!decompresses_to_curve_point(bytes)) {
        return CoreError::protocol("public key: signature error: Cannot decompress Edwards point");
    }
    return DevicePublicKey(bytes);
}

std::string DevicePublicKey::to_b64url() const { return base64url_encode(bytes_); }

std::string DevicePublicKey::id() const {
    std::array<uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), bytes_.data(), bytes_.size());
    return base32_encode(std::span<const uint8_t>(digest.data(), 16));
}

std::string DevicePublicKey::debug() const {
    std::string out = "DevicePublicKey([";
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(bytes_[i]);
    }
    out += "])";
    return out;
}

bool operator==(const DevicePublicKey& a, const DevicePublicKey& b) {
    return sodium_memcmp(a.bytes_.data(), b.bytes_.data(), DevicePublicKey::kSize) == 0;
}

std::ostream& operator<<(std::ostream& out, const DevicePublicKey& key) { return out << key.debug(); }

// ---- DeviceKey ----

// libsodium's form of the signing key: the seed followed by the public key.
struct DeviceKey::Material {
    std::array<uint8_t, crypto_sign_SECRETKEYBYTES> signing_key{};
    ~Material() { sodium_memzero(signing_key.data(), signing_key.size()); }

    [[nodiscard]] std::span<const uint8_t, kSecretSize> seed() const {
        return std::span<const uint8_t, kSecretSize>(signing_key.data(), kSecretSize);
    }
    [[nodiscard]] DevicePublicKey public_key() const {
        DevicePublicKey::Bytes bytes{};
        std::memcpy(bytes.data(), signing_key.data() + kSecretSize, bytes.size());
        return DevicePublicKey(bytes);
    }
};

DeviceKey::DeviceKey(std::unique_ptr<Material> material) : material_(std::move(material)) {}
DeviceKey::DeviceKey(DeviceKey&&) noexcept = default;
DeviceKey& DeviceKey::operator=(DeviceKey&&) noexcept = default;
DeviceKey::~DeviceKey() = default;

const DeviceKey::Material& DeviceKey::material() const {
    if (!material_) fatal("device key used after move");
    return *material_;
}

DeviceKey DeviceKey::generate() {
    require_sodium();
    SecretBytes seed(kSecretSize);
    randombytes_buf(seed.data(), seed.size());
    return from_secret(std::span<const uint8_t, kSecretSize>(seed.data(), kSecretSize));
}

DeviceKey DeviceKey::from_secret(std::span<const uint8_t, kSecretSize> secret) {
    require_sodium();
    auto material = std::make_unique<Material>();
    std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> public_bytes{};
    if (crypto_sign_seed_keypair(public_bytes.data(), material->signing_key.data(), secret.data()) != 0) {
        fatal("ed25519 key pair");
    }
    return DeviceKey(std::move(material));
}

Result<DeviceKey> DeviceKey::from_secret_bytes(std::span<const uint8_t> secret) {
    if (secret.size() != kSecretSize) return CoreError::protocol("device secret must be 32 bytes");
    return from_secret(std::span<const uint8_t, kSecretSize>(secret.data(), kSecretSize));
}

SecretBytes DeviceKey::secret() const { return SecretBytes(material().seed()); }

DevicePublicKey DeviceKey::public_key() const { return material().public_key(); }

DeviceKey::Signature DeviceKey::sign(std::span<const uint8_t> message) const {
    Signature signature{};
    if (crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(),
                             material().signing_key.data()) != 0) {
        fatal("signature operation failed");
    }
    return signature;
}

DeviceCert DeviceKey::tls_cert() const {
    const DevicePublicKey public_key = material().public_key();
    SecretBytes pkcs8 = encode_pkcs8(material().seed(), public_key);

    // The certificate-signing key, read back from that document.
    Privkey signer = new_privkey();
    if (!signer) fatal("ed25519 key pair");
    gnutls_datum_t pkcs8_datum = datum_of(pkcs8.span());
    if (gnutls_x509_privkey_import_pkcs8(signer.get(), &pkcs8_datum, GNUTLS_X509_FMT_DER, nullptr,
                                         GNUTLS_PKCS_PLAIN) < 0 ||
        gnutls_x509_privkey_get_pk_algorithm(signer.get()) != GNUTLS_PK_EDDSA_ED25519) {
        fatal("ed25519 key pair");
    }

    // The parameters. The issuer is taken from the subject when signing.
    Crt crt = new_crt();
    if (!crt) fatal("params");
    const std::string common_name = public_key.id();
    const auto serial = serial_for(public_key);
    if (gnutls_x509_crt_set_version(crt.get(), 3) < 0 ||
        gnutls_x509_crt_set_serial(crt.get(), serial.data(), serial.size()) < 0 ||
        gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, common_name.data(),
                                      static_cast<unsigned int>(common_name.size())) < 0 ||
        gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_DNSNAME, kCertDnsName,
                                             sizeof kCertDnsName - 1, GNUTLS_FSAN_SET) < 0 ||
        gnutls_x509_crt_set_activation_time(crt.get(), kCertNotBefore) < 0 ||
        gnutls_x509_crt_set_expiration_time(crt.get(), kCertNotAfter) < 0 ||
        gnutls_x509_crt_set_key(crt.get(), signer.get()) < 0 ||
        gnutls_x509_crt_set_basic_constraints(crt.get(), 0, -1) < 0) {
        fatal("params");
    }

    // Self-signed. Ed25519 hashes internally, so no digest is named.
    GnutlsBuffer der;
    if (gnutls_x509_crt_sign2(crt.get(), crt.get(), signer.get(), GNUTLS_DIG_UNKNOWN, 0) < 0 ||
        gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, der.out()) < 0) {
        fatal("self-signed certificate");
    }
    const auto cert_bytes = der.bytes();
    return DeviceCert{std::vector<uint8_t>(cert_bytes.begin(), cert_bytes.end()), std::move(pkcs8)};
}

// ---- certificates of peers ----

Result<DevicePublicKey> public_key_from_cert(std::span<const uint8_t> der) {
    auto parse_error = [](int code) {
        return CoreError::protocol(std::string("certificate: ") + gnutls_strerror(code));
    };
    if (der.size() > UINT_MAX) return parse_error(GNUTLS_E_ASN1_DER_OVERFLOW);
    Crt crt = new_crt();
    if (!crt) return parse_error(GNUTLS_E_MEMORY_ERROR);
    gnutls_datum_t datum = datum_of(der);
    if (int rc = gnutls_x509_crt_import(crt.get(), &datum, GNUTLS_X509_FMT_DER); rc < 0)
        return parse_error(rc);

    char oid[128];
    std::size_t oid_size = sizeof oid;
    if (gnutls_x509_crt_get_pk_oid(crt.get(), oid, &oid_size) < 0 || std::strcmp(oid, kEd25519Oid) != 0) {
        return CoreError::peer_auth();
    }
    // GnuTLS refuses an Ed25519 key bit string of any length but 32 here.
    gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
    GnutlsBuffer x;
    GnutlsBuffer y;
    if (gnutls_x509_crt_get_pk_ecc_raw(crt.get(), &curve, x.out(), y.out()) < 0 ||
        curve != GNUTLS_ECC_CURVE_ED25519 || x.bytes().size() != DevicePublicKey::kSize) {
        return CoreError::peer_auth();
    }
    // The bit string must hold exactly those 32 bytes: no unused bits.
    const auto bits = subject_key_bit_string(der);
    if (!bits || bits->size() != 1 + DevicePublicKey::kSize || (*bits)[0] != 0 ||
        std::memcmp(bits->data() + 1, x.bytes().data(), DevicePublicKey::kSize) != 0) {
        return CoreError::peer_auth();
    }
    DevicePublicKey::Bytes bytes{};
    std::memcpy(bytes.data(), x.bytes().data(), bytes.size());
    return DevicePublicKey(bytes);
}

// ---- device secrets ----

SecretBytes device_key_generate() { return DeviceKey::generate().secret(); }

Result<std::string> device_id(std::span<const uint8_t> secret_bytes) {
    auto key = DeviceKey::from_secret_bytes(secret_bytes);
    if (!key) return std::move(key).error();
    return key->public_key().id();
}

Result<std::string> device_public_b64(std::span<const uint8_t> secret_bytes) {
    auto key = DeviceKey::from_secret_bytes(secret_bytes);
    if (!key) return std::move(key).error();
    return key->public_key().to_b64url();
}

}  // namespace pelmora
