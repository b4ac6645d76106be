/*
 * Makes a self-signed certificate and its private key with GnuTLS and returns both as DER, with
 * the raw public key beside them. make_identity works in one pass: generate the key, fill in the
 * certificate, sign it with that key, export. GnuTLS reports errors as negative codes, which check
 * turns into exceptions, and it allocates the exported buffers, which must be copied and then
 * released with gnutls_free. The PEM functions work from the stored DER, so they need no GnuTLS
 * handles.
 */
#include "test_certs.h"

#include <ctime>
#include <memory>
#include <stdexcept>

#include <gnutls/abstract.h>
#include <gnutls/x509.h>

namespace pelmora::test {

namespace {

void check(int rv, const char* what) {
    if (rv < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rv));
}

std::vector<uint8_t> take(gnutls_datum_t& d) {
    std::vector<uint8_t> out(d.data, d.data + d.size);
    gnutls_free(d.data);
    // Left empty because make_identity passes the same variable to its next export.
    d = {};
    return out;
}

std::string pem(std::span<const uint8_t> der, const char* label) {
    // The datum type has no const form, hence the cast; the encoder only reads its input.
    gnutls_datum_t in{const_cast<uint8_t*>(der.data()), static_cast<unsigned int>(der.size())};
    gnutls_datum_t out{};
    check(gnutls_pem_base64_encode2(label, &in, &out), "pem");
    std::string text(reinterpret_cast<const char*>(out.data), out.size);
    gnutls_free(out.data);
    return text;
}

}  // namespace

TestIdentity make_identity(const CertOptions& options) {
    gnutls_x509_privkey_t key = nullptr;
    check(gnutls_x509_privkey_init(&key), "privkey init");
    // Releases the key when a later check throws, as crt_owner does for the certificate.
    std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, decltype(&gnutls_x509_privkey_deinit)>
        key_owner(key, gnutls_x509_privkey_deinit);
    if (options.key_type == KeyType::Ed25519) {
        check(gnutls_x509_privkey_generate(key, GNUTLS_PK_EDDSA_ED25519, 256, 0), "generate ed25519");
    } else {
        // This macro packs a curve into the bits argument, so P-256 is chosen by name and not by
        // key size.
        check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                           GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
              "generate ecdsa");
    }

    gnutls_x509_crt_t crt = nullptr;
    check(gnutls_x509_crt_init(&crt), "crt init");
    std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, decltype(&gnutls_x509_crt_deinit)> crt_owner(
        crt, gnutls_x509_crt_deinit);
    check(gnutls_x509_crt_set_version(crt, 3), "version");
    // Fixed, so certificates from different calls share one serial number and cannot be told apart
    // by it.
    const unsigned char serial[] = {0x01, 0x02, 0x03, 0x04};
    check(gnutls_x509_crt_set_serial(crt, serial, sizeof serial), "serial");
    check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, options.common_name.data(),
                                        static_cast<unsigned int>(options.common_name.size())),
          "subject");
    // The same name as the subject, as a self-signed certificate needs.
    check(
        gnutls_x509_crt_set_issuer_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, options.common_name.data(),
                                             static_cast<unsigned int>(options.common_name.size())),
        "issuer");
    const time_t now = std::time(nullptr);
    // Offsets may be negative: -7200 here and -3600 for the expiration give a certificate that ran
    // out an hour ago.
    check(gnutls_x509_crt_set_activation_time(crt, now + options.not_before.count()), "activation");
    check(gnutls_x509_crt_set_expiration_time(crt, now + options.not_after.count()), "expiration");
    check(gnutls_x509_crt_set_key(crt, key), "set key");
    // 0 marks it as no CA, and -1 leaves out the path length.
    check(gnutls_x509_crt_set_basic_constraints(crt, 0, -1), "constraints");
    check(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE), "key usage");
    // The certificate is its own issuer here. Signing follows all the setters, because a later
    // change would not be covered. Ed25519 is defined with SHA-512, so the digest depends on the
    // key type.
    check(gnutls_x509_crt_sign2(
              crt, crt, key, options.key_type == KeyType::Ed25519 ? GNUTLS_DIG_SHA512 : GNUTLS_DIG_SHA256, 0),
          "sign");

    gnutls_datum_t d{};
    check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &d), "export crt");
    std::vector<uint8_t> cert_der = take(d);
    check(gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &d),
          "export key");
    // Built straight from the exported buffer, before that is freed, and not through take(), which
    // would put the private key in a plain vector.
    SecretBytes key_der(std::span<const uint8_t>(d.data, d.size));
    gnutls_free(d.data);
    DevicePublicKey::Bytes raw{};
    if (options.key_type == KeyType::Ed25519) {
        gnutls_ecc_curve_t curve{};
        gnutls_datum_t x{}, k{};
        // An Ed25519 public key is a single value, so no y is requested. k receives the private
        // part, which is not needed and is freed below.
        check(gnutls_x509_privkey_export_ecc_raw(key, &curve, &x, nullptr, &k), "raw");
        auto bytes = take(x);
        gnutls_free(k.data);
        // Checked first, because std::copy would write past the end of raw if the key were longer.
        if (bytes.size() != raw.size()) throw std::runtime_error("ed25519 key size");
        std::copy(bytes.begin(), bytes.end(), raw.begin());
    }
    return TestIdentity{DeviceCert{std::move(cert_der), std::move(key_der)}, DevicePublicKey(raw)};
}

DeviceCert TestIdentity::copy() const {
    return DeviceCert{cert.cert_der, SecretBytes(cert.key_pkcs8_der.span())};
}

std::string to_pem_cert(const DeviceCert& cert) { return pem(cert.cert_der, "CERTIFICATE"); }
std::string to_pem_key(const DeviceCert& cert) { return pem(cert.key_pkcs8_der.span(), "PRIVATE KEY"); }

}  // namespace pelmora::test
