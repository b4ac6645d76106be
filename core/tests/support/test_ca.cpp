/*
 * Builds X.509 certificates with OpenSSL: a self-signed CA in the constructor, then server
 * certificates signed with its key. Both kinds take the same path: new_cert fills in the common
 * fields, the issuer name and extensions follow, and the signature comes last because it covers
 * everything set before it. The OpenSSL objects are raw pointers released by hand, while results
 * leave as PEM strings. A failed require ends the work with an exception.
 */
#include "support/test_ca.h"

#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace pelmora::test {

namespace {

void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

EVP_PKEY* new_key() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    require(key != nullptr, "key generation");
    return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Gives the extension code both certificates to read from: "hash" is computed from the
    // subject's public key, and "keyid:always" takes the issuer's key identifier. The subject's
    // key must therefore be set already.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    require(ext != nullptr, "extension");
    // Appends a copy, so the original is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, const std::string& common_name) {
    X509* cert = X509_new();
    require(cert != nullptr, "certificate");
    // The field counts from 0, so 2 means version 3, the one that allows extensions.
    X509_set_version(cert, 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clears the sign bit, so the number fits 16 bytes as a positive DER integer: a first byte of
    // 0xF3 becomes 0x73.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
    return cert;
}

std::string cert_to_pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    // The pointer refers to memory inside the BIO, so the string must be copied out before
    // BIO_free.
    const long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(size));
    BIO_free(bio);
    return pem;
}

std::string key_to_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(size));
    BIO_free(bio);
    return pem;
}

}  // namespace

struct TestCa::Keys {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
};

TestCa::TestCa() : keys_(new Keys) {
    keys_->key = new_key();
    keys_->cert = new_cert(keys_->key, "Pelmora Test CA");
    // new_cert leaves the issuer unset; naming the subject here makes the certificate self-issued.
    X509_set_issuer_name(keys_->cert, X509_get_subject_name(keys_->cert));
    add_extension(keys_->cert, keys_->cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(keys_->cert, keys_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    // issue() depends on this extension: "keyid:always" fails if the CA certificate has no key
    // identifier to copy.
    add_extension(keys_->cert, keys_->cert, NID_subject_key_identifier, "hash");
    require(X509_sign(keys_->cert, keys_->key, EVP_sha256()) > 0, "signing the CA");
    cert_pem_ = cert_to_pem(keys_->cert);
}

TestCa::~TestCa() {
    X509_free(keys_->cert);
    EVP_PKEY_free(keys_->key);
    delete keys_;
}

ServerCertificate TestCa::issue(const std::vector<std::string>& dns_names,
                                const std::vector<std::string>& ip_addresses) const {
    EVP_PKEY* key = new_key();
    X509* cert = new_cert(key, dns_names.empty() ? "pelmora test server" : dns_names.front());
    X509_set_issuer_name(cert, X509_get_subject_name(keys_->cert));
    std::string alt_names;
    for (const auto& name : dns_names) alt_names += (alt_names.empty() ? "" : ",") + ("DNS:" + name);
    for (const auto& ip : ip_addresses) alt_names += (alt_names.empty() ? "" : ",") + ("IP:" + ip);
    add_extension(cert, keys_->cert, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert, keys_->cert, NID_key_usage, "critical,digitalSignature");
    add_extension(cert, keys_->cert, NID_ext_key_usage, "serverAuth");
    add_extension(cert, keys_->cert, NID_authority_key_identifier, "keyid:always");
    if (!alt_names.empty()) add_extension(cert, keys_->cert, NID_subject_alt_name, alt_names);
    require(X509_sign(cert, keys_->key, EVP_sha256()) > 0, "signing a server certificate");
    ServerCertificate out{cert_to_pem(cert) + cert_pem_, key_to_pem(key)};
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

}  // namespace pelmora::test
