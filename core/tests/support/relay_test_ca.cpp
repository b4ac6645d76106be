/*
 * Builds a self-signed authority and a localhost server certificate in memory and returns them as
 * PEM text. Keys and certificates are held by owners that free them, so when check throws on a
 * failed GnuTLS call nothing made so far leaks. new_crt fills in what both certificates share;
 * make_relay_test_ca adds what differs and signs last, because the signature covers all the
 * fields.
 */
#include "support/relay_test_ca.h"

#include <ctime>
#include <memory>
#include <stdexcept>
#include <string_view>

#include <gnutls/x509.h>

namespace pelmora::test {

namespace {

// GnuTLS reports errors as negative numbers; zero and positive results pass. `what` names the
// failed step in the exception.
void check(int rv, const char* what) {
    if (rv < 0) throw std::runtime_error(std::string("test CA: ") + what + ": " + gnutls_strerror(rv));
}

using Key = std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, decltype(&gnutls_x509_privkey_deinit)>;
using Crt = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, decltype(&gnutls_x509_crt_deinit)>;

Key new_key() {
    gnutls_x509_privkey_t key = nullptr;
    check(gnutls_x509_privkey_init(&key), "key init");
    // Takes ownership before the next call that can throw.
    Key owner(key, gnutls_x509_privkey_deinit);
    // The macro packs the curve into the argument that otherwise carries a key size in bits.
    check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
          "generate");
    return owner;
}

// Leaves the certificate unsigned; the caller adds the extensions and signs.
Crt new_crt(gnutls_x509_privkey_t key, std::string_view cn, unsigned char serial) {
    gnutls_x509_crt_t crt = nullptr;
    check(gnutls_x509_crt_init(&crt), "crt init");
    Crt owner(crt, gnutls_x509_crt_deinit);
    // Extensions, such as the constraints and the DNS name set later, need version 3.
    check(gnutls_x509_crt_set_version(crt, 3), "version");
    // Serial 1 becomes 0x0101 and 2 becomes 0x0102. The leading 0x01 keeps the number positive
    // whatever the second byte is.
    const unsigned char serial_bytes[] = {0x01, serial};
    check(gnutls_x509_crt_set_serial(crt, serial_bytes, sizeof serial_bytes), "serial");
    check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                        static_cast<unsigned int>(cn.size())),
          "subject");
    const time_t now = std::time(nullptr);
    check(gnutls_x509_crt_set_activation_time(crt, now - 3600), "activation");
    check(gnutls_x509_crt_set_expiration_time(crt, now + 24 * 3600), "expiration");
    check(gnutls_x509_crt_set_key(crt, key), "set key");
    return owner;
}

std::string export_crt(gnutls_x509_crt_t crt) {
    gnutls_datum_t d{};
    check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &d), "export crt");
    // GnuTLS allocates the text, so it is copied by length and then released with gnutls_free.
    std::string out(reinterpret_cast<const char*>(d.data), d.size);
    gnutls_free(d.data);
    return out;
}

std::string export_key(gnutls_x509_privkey_t key) {
    gnutls_datum_t d{};
    // No password and the plain flag: the key is written unencrypted.
    check(gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &d), "export key");
    std::string out(reinterpret_cast<const char*>(d.data), d.size);
    gnutls_free(d.data);
    return out;
}

}  // namespace

RelayTestCa make_relay_test_ca() {
    Key ca_key = new_key();
    Crt ca = new_crt(ca_key.get(), "pelmora test authority", 1);
    // Issuer and subject are the same name, as in any self-signed certificate; 22 is its length.
    check(gnutls_x509_crt_set_issuer_dn_by_oid(ca.get(), GNUTLS_OID_X520_COMMON_NAME, 0, "pelmora test authority",
                                               22),
          "issuer");
    // Path length 0: this authority may issue server certificates but no further authorities.
    check(gnutls_x509_crt_set_basic_constraints(ca.get(), 1, 0), "ca constraints");
    check(gnutls_x509_crt_set_key_usage(ca.get(), GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN), "ca usage");
    check(gnutls_x509_crt_sign2(ca.get(), ca.get(), ca_key.get(), GNUTLS_DIG_SHA256, 0), "ca sign");

    Key server_key = new_key();
    Crt server = new_crt(server_key.get(), "localhost", 2);
    // Not an authority; -1 leaves the path length out.
    check(gnutls_x509_crt_set_basic_constraints(server.get(), 0, -1), "server constraints");
    check(gnutls_x509_crt_set_key_usage(server.get(), GNUTLS_KEY_DIGITAL_SIGNATURE), "server usage");
    check(gnutls_x509_crt_set_key_purpose_oid(server.get(), GNUTLS_KP_TLS_WWW_SERVER, 0), "server purpose");
    // Clients match the host against this entry; 9 is the length of "localhost".
    check(gnutls_x509_crt_set_subject_alt_name(server.get(), GNUTLS_SAN_DNSNAME, "localhost", 9, GNUTLS_FSAN_APPEND),
          "dns name");
    check(gnutls_x509_crt_sign2(server.get(), ca.get(), ca_key.get(), GNUTLS_DIG_SHA256, 0), "server sign");

    // The authority's private key is not returned and is freed here, so nothing more can be issued
    // under it.
    return RelayTestCa{export_crt(ca.get()), export_crt(server.get()), export_key(server_key.get())};
}

}  // namespace pelmora::test
