/*
 * Maps a bridge session's numeric end code to an RdpEnd and names each kind as text.
 */
#include "rdp_end.h"

namespace pelmora {

RdpEnd RdpEnd::fromBridge(int32_t endCode, uint32_t lastError, bool stopRequested) {
    // Tested before the switch, so a network loss (4) during a requested stop gives userStopped,
    // not networkLost.
    if (stopRequested) return endCode == 1 ? authFailed() : userStopped();
    switch (endCode) {
        case 0: return userStopped();
        case 1: return authFailed();
        case 2: return logonDenied();
        case 3: return serverEnded();
        case 4: return networkLost();
        // Code 5 and unlisted values end here, the one case that keeps lastError.
        default: return other(lastError);
    }
}

std::string RdpEnd::describe() const {
    switch (kind_) {
        case Kind::userStopped: return "userStopped";
        case Kind::authFailed: return "authFailed";
        case Kind::logonDenied: return "logonDenied";
        case Kind::serverEnded: return "serverEnded";
        case Kind::networkLost: return "networkLost";
        case Kind::other: return "other(code: " + std::to_string(code_) + ")";
    }
    return "?";
}

}  // namespace pelmora
