#pragma once
// Why a QUIC connection ended, as the endpoint reports it to the peer link and its logs.

#include <cstdint>
#include <optional>
#include <string>

namespace pelmora {

struct CloseReason {
    enum class Origin : uint8_t {
        Local,     // this side closed it: close(), a failed handshake, a protocol fault it found
        Peer,      // the peer sent CONNECTION_CLOSE
        TimedOut,  // nothing heard for the idle time-out
        Reset,     // the peer sent a stateless reset
        LinkLost,  // the datagram connection under the socket ended
    };
    Origin origin = Origin::Local;
    bool application = false;  // `code` is an application code; else a QUIC transport code
    uint64_t code = 0;
    std::string reason;

    // The TLS alert behind a transport code of 0x100 to 0x1ff (a failed handshake).
    [[nodiscard]] std::optional<uint8_t> tls_alert() const;
    [[nodiscard]] std::string describe() const;

    friend bool operator==(const CloseReason&, const CloseReason&) = default;
};

}  // namespace pelmora
