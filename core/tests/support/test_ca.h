#pragma once
// A certificate authority made at run time for TLS tests, and server certificates it issues
// (ECDSA P-256, valid from an hour ago for a day).

#include <string>
#include <vector>

namespace pelmora::test {

struct ServerCertificate {
    std::string cert_pem;  // the server certificate, then the CA certificate
    std::string key_pem;   // PKCS#8
};

class TestCa {
public:
    TestCa();
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    [[nodiscard]] const std::string& cert_pem() const { return cert_pem_; }

    // A server certificate naming the given DNS names and IP addresses.
    [[nodiscard]] ServerCertificate issue(const std::vector<std::string>& dns_names,
                                          const std::vector<std::string>& ip_addresses) const;

private:
    struct Keys;
    Keys* keys_;
    std::string cert_pem_;
};

}  // namespace pelmora::test
