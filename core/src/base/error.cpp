/*
 * Gives a `CoreError` its readable form and its byte form, and ends the process on internal
 * faults. Both forms ask `kind_has_text` whether a text follows the kind, so that one switch
 * decides their layout.
 */
#include "base/error.h"

#include <cstdio>
#include <cstdlib>

namespace pelmora {

namespace {

void put_be32(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

const char* kind_name(CoreError::Kind kind) {
    switch (kind) {
        case CoreError::Kind::IceTimeout: return "IceTimeout";
        case CoreError::Kind::Ice: return "Ice";
        case CoreError::Kind::PeerAuth: return "PeerAuth";
        case CoreError::Kind::BadPassword: return "BadPassword";
        case CoreError::Kind::Locked: return "Locked";
        case CoreError::Kind::Rejected: return "Rejected";
        case CoreError::Kind::Signaling: return "Signaling";
        case CoreError::Kind::Io: return "Io";
        case CoreError::Kind::Protocol: return "Protocol";
        case CoreError::Kind::Closed: return "Closed";
        case CoreError::Kind::HostBusy: return "HostBusy";
    }
    // Reached only by a value that is none of the enumerators.
    return "?";
}

}  // namespace

// A new kind that carries a text must be listed here; otherwise it falls to the default, and
// `describe` and `lower` both drop its text.
bool CoreError::kind_has_text(Kind kind) {
    switch (kind) {
        case Kind::Ice:
        case Kind::Rejected:
        case Kind::Signaling:
        case Kind::Io:
        case Kind::Protocol: return true;
        default: return false;
    }
}

std::string CoreError::describe() const {
    std::string out = kind_name(kind_);
    if (has_text()) {
        out += "(\"";
        out += text_;
        out += "\")";
    }
    return out;
}

std::vector<uint8_t> CoreError::lower() const {
    std::vector<uint8_t> out;
    // Io with the text "abc" takes 8 + 3 = 11 bytes: 00 00 00 08, 00 00 00 03, 61 62 63.
    out.reserve(has_text() ? 8 + text_.size() : 4);
    put_be32(out, static_cast<uint32_t>(kind_));
    if (has_text()) {
        put_be32(out, static_cast<uint32_t>(text_.size()));
        out.insert(out.end(), text_.begin(), text_.end());
    }
    return out;
}

void fatal(const char* what) {
    std::fprintf(stderr, "pelmora: fatal: %s\n", what);
    // `abort` need not flush open streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

}  // namespace pelmora
