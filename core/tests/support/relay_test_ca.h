#pragma once
// A certificate authority made at test time with GnuTLS, and a server certificate it issued
// for the name "localhost" only (no address, so that a client connecting by address must
// fail the name check): what a wss test server presents and a client trusts. Nothing of it
// is written to disk.

#include <string>

namespace pelmora::test {

struct RelayTestCa {
    std::string ca_cert_pem;      // the authority, for the client's trust anchors
    std::string server_cert_pem;  // issued by the authority for localhost
    std::string server_key_pem;   // PKCS#8
};

// A fresh authority and server certificate (ECDSA P-256), valid from an hour ago for a day.
RelayTestCa make_relay_test_ca();

}  // namespace pelmora::test
