#pragma once
// A coturn TURN server for tests: long-term credentials with one test user, listening on
// 127.0.0.1 only (UDP and TCP on one ephemeral port), relaying on 127.0.0.1 with loopback
// peers allowed, and every file it writes kept in a temporary directory.

#include <cstdint>
#include <memory>
#include <string>

#include "support/child_process.h"

namespace pelmora::test {

class Coturn {
public:
    static constexpr const char* kProgram = "/usr/bin/turnserver";
    static constexpr const char* kUser = "pelmora";
    static constexpr const char* kPassword = "relay-test-secret";
    static constexpr const char* kRealm = "pelmora.test";

    // Starts the server and waits until it accepts connections on TCP and answers on UDP;
    // nothing when the program is missing or did not come up.
    static std::unique_ptr<Coturn> start();
    ~Coturn();
    Coturn(const Coturn&) = delete;
    Coturn& operator=(const Coturn&) = delete;

    [[nodiscard]] uint16_t port() const { return port_; }
    // "turn:127.0.0.1:<port>" with "?transport=tcp" when asked.
    [[nodiscard]] std::string url(bool tcp = false) const;

private:
    Coturn() = default;

    std::string dir_;
    uint16_t port_ = 0;
    std::unique_ptr<ChildProcess> child_;
};

}  // namespace pelmora::test
