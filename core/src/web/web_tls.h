#pragma once
// TLS client settings of the account service's HTTPS and WSS connections: the built-in
// public root authorities (taken from Debian's ca-certificates when the core is built; the
// machine's trust settings are never read), optionally more roots for tests, and the
// per-connection server name (SNI) and host-name check.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>
#include <boost/asio/ssl/context.hpp>

#include "base/result.h"

namespace pelmora {

// Root authorities trusted besides the built-in ones, as PEM texts (tests add their own CA).
struct WebTrust {
    std::vector<std::string> extra_roots_pem;
};

// A client context that verifies servers against the built-in roots plus `trust`. The
// context without extra roots is made once and shared. A PEM text that holds no certificate
// fails with Protocol.
[[nodiscard]] Result<std::shared_ptr<boost::asio::ssl::context>> web_client_tls(const WebTrust& trust);

// Prepares one connection to `host` (a DNS name or an IP literal without brackets): sends the
// name as SNI (not for IP literals) and makes the handshake fail unless the certificate names
// the host. Fails with Protocol for a host that cannot be checked.
[[nodiscard]] Result<void> prepare_tls_client(SSL* ssl, const std::string& host);

// How many certificates the built-in set holds.
[[nodiscard]] size_t public_root_count();

}  // namespace pelmora
