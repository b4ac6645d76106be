#include "web/web_tls.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <boost/asio/ip/address.hpp>

namespace pelmora {

extern const std::string_view kPublicRootsPem;  // generated at build time

namespace {

// The runtime's thread lives until the process ends and may still be closing a TLS
// connection while the process exits: OpenSSL must not free its global state under it at
// exit. Asked for when the library loads, before anything else starts OpenSSL.
[[maybe_unused]] const bool kOpenSslOutlivesExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

std::string openssl_error_text() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Adds every certificate of a PEM text to the store; the number added, or a fault.
Result<size_t> add_pem_roots(X509_STORE* store, std::string_view pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  &BIO_free);
    if (!bio) fatal("tls roots");
    size_t added = 0;
    for (;;) {
        X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        if (cert == nullptr) break;
        const int ok = X509_STORE_add_cert(store, cert);
        X509_free(cert);
        // The same root twice is harmless.
        if (ok != 1 && ERR_GET_REASON(ERR_peek_last_error()) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
            return CoreError::protocol("root certificate: " + openssl_error_text());
        }
        ++added;
    }
    ERR_clear_error();  // the end of the text reads as "no start line"
    if (added == 0) return CoreError::protocol("root certificate: no certificate in PEM text");
    return added;
}

Result<std::shared_ptr<boost::asio::ssl::context>> make_context(const WebTrust& trust) {
    auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    SSL_CTX* native = context->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
    X509_STORE* store = SSL_CTX_get_cert_store(native);
    auto builtin = add_pem_roots(store, kPublicRootsPem);
    if (!builtin) fatal("built-in root certificates");
    for (const std::string& pem : trust.extra_roots_pem) {
        auto added = add_pem_roots(store, pem);
        if (!added) return std::move(added).error();
    }
    return context;
}

}  // namespace

Result<std::shared_ptr<boost::asio::ssl::context>> web_client_tls(const WebTrust& trust) {
    if (!trust.extra_roots_pem.empty()) return make_context(trust);
    static const std::shared_ptr<boost::asio::ssl::context> shared = [] {
        auto context = make_context({});
        if (!context) fatal("built-in root certificates");
        return std::move(context).value();
    }();
    return shared;
}

Result<void> prepare_tls_client(SSL* ssl, const std::string& host) {
    if (host.empty() || host.find('\0') != std::string::npos) {
        return CoreError::protocol("invalid TLS host name");
    }
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(host, ec);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (!ec) {
        // An IP literal is checked against the certificate's IP addresses; it is no server name.
        if (X509_VERIFY_PARAM_set1_ip_asc(param, address.to_string().c_str()) != 1) {
            return CoreError::protocol("invalid TLS host address");
        }
    } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set1_host(ssl, host.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
            ERR_clear_error();
            return CoreError::protocol("invalid TLS host name");
        }
    }
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    return success();
}

size_t public_root_count() {
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
    auto added = add_pem_roots(store.get(), kPublicRootsPem);
    return added ? *added : 0;
}

}  // namespace pelmora
