/*
 * Reads a close reason back as a TLS alert number or as one line of text for errors and logs.
 */
#include "link/quic/close_reason.h"

#include <ngtcp2/ngtcp2.h>

namespace pelmora {

std::optional<uint8_t> CloseReason::tls_alert() const {
    // The low byte of a crypto error is the alert: transport code 0x128 gives alert 40. An
    // application code of the same value gives nothing.
    if (application || code < NGTCP2_CRYPTO_ERROR || code > (NGTCP2_CRYPTO_ERROR | 0xff)) return std::nullopt;
    return static_cast<uint8_t>(code & 0xff);
}

std::string CloseReason::describe() const {
    std::string out;
    switch (origin) {
        case Origin::Local: out = "closed locally"; break;
        case Origin::Peer: out = "closed by peer"; break;
        // These three ends carry no close code, so they return before one is added.
        case Origin::TimedOut: return "timed out";
        case Origin::Reset: return "reset by peer";
        case Origin::LinkLost: return "datagram link lost: " + reason;
    }
    if (auto alert = tls_alert()) {
        out += ": TLS alert " + std::to_string(*alert);
    } else {
        out += application ? ": application code " : ": transport code ";
        out += std::to_string(code);
    }
    if (!reason.empty()) out += " \"" + reason + "\"";
    return out;
}

}  // namespace pelmora
