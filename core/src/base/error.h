#pragma once
// The one error type of every fallible core operation.

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace pelmora {

class CoreError {
public:
    // The order fixes the numbers the call boundary carries (1 to 11).
    enum class Kind : int32_t {
        IceTimeout = 1,
        Ice = 2,
        PeerAuth = 3,
        BadPassword = 4,
        Locked = 5,
        Rejected = 6,
        Signaling = 7,
        Io = 8,
        Protocol = 9,
        Closed = 10,
        HostBusy = 11,
    };

    static CoreError ice_timeout() { return CoreError(Kind::IceTimeout); }
    static CoreError ice(std::string text) { return CoreError(Kind::Ice, std::move(text)); }
    static CoreError peer_auth() { return CoreError(Kind::PeerAuth); }
    static CoreError bad_password() { return CoreError(Kind::BadPassword); }
    static CoreError locked() { return CoreError(Kind::Locked); }
    static CoreError rejected(std::string text) { return CoreError(Kind::Rejected, std::move(text)); }
    static CoreError signaling(std::string text) { return CoreError(Kind::Signaling, std::move(text)); }
    static CoreError io(std::string text) { return CoreError(Kind::Io, std::move(text)); }
    static CoreError protocol(std::string text) { return CoreError(Kind::Protocol, std::move(text)); }
    static CoreError closed() { return CoreError(Kind::Closed); }
    static CoreError host_busy() { return CoreError(Kind::HostBusy); }

    // An operating-system I/O error is always `Io` with the error's display text.
    static CoreError from_io(const std::error_code& ec) { return io(ec.message()); }

    // Whether the case carries a text (Ice, Rejected, Signaling, Io, Protocol).
    static bool kind_has_text(Kind kind);

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const std::string& text() const { return text_; }
    [[nodiscard]] bool has_text() const { return kind_has_text(kind_); }

    // The case name and text, for logs and test output.
    [[nodiscard]] std::string describe() const;

    // The call boundary's form: the case number as a 4-byte big-endian integer, then
    // for the text cases a 4-byte big-endian byte count and the UTF-8 bytes.
    [[nodiscard]] std::vector<uint8_t> lower() const;

    friend bool operator==(const CoreError&, const CoreError&) = default;

private:
    explicit CoreError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
};

// Stops the process for an internal fault that valid inputs cannot cause; the
// message names the step or the lock.
[[noreturn]] void fatal(const char* what);

}  // namespace pelmora
