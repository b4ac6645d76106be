#pragma once
// Why an RDP session ended.

#include <cstdint>
#include <string>

namespace pelmora {

class RdpEnd {
public:
    enum class Kind { userStopped, authFailed, logonDenied, serverEnded, networkLost, other };

    [[nodiscard]] static RdpEnd userStopped() { return RdpEnd(Kind::userStopped); }
    [[nodiscard]] static RdpEnd authFailed() { return RdpEnd(Kind::authFailed); }
    [[nodiscard]] static RdpEnd logonDenied() { return RdpEnd(Kind::logonDenied); }
    [[nodiscard]] static RdpEnd serverEnded() { return RdpEnd(Kind::serverEnded); }
    [[nodiscard]] static RdpEnd networkLost() { return RdpEnd(Kind::networkLost); }
    // `code` is the RDP library's last error, or 0 when no bridge session was created.
    [[nodiscard]] static RdpEnd other(uint32_t code) { return RdpEnd(Kind::other, code); }

    // The end of a bridge session from its end code (0 to 5) and the library's last error.
    // A stop asked for by the user always ends as userStopped, except that an
    // authentication failure (code 1) stays authFailed.
    [[nodiscard]] static RdpEnd fromBridge(int32_t endCode, uint32_t lastError, bool stopRequested);

    [[nodiscard]] Kind kind() const { return kind_; }
    // The library's error for `other`; 0 for every other kind.
    [[nodiscard]] uint32_t code() const { return code_; }

    // The case name, with the code for `other`: for logs and test output.
    [[nodiscard]] std::string describe() const;

    friend bool operator==(const RdpEnd&, const RdpEnd&) = default;

private:
    explicit RdpEnd(Kind kind, uint32_t code = 0) : kind_(kind), code_(code) {}

    Kind kind_;
    uint32_t code_;
};

}  // namespace pelmora
