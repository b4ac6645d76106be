/*
 * Reads two values that need more care than a plain field: secret bytes and a core error carried
 * as data. Both stop at the first failed read and return its fault.
 */
#include "ffi/wire.h"

namespace pelmora::ffi {

Result<SecretBytes> Wire<SecretBytes>::read(BufferReader& in) {
    // Not through read_byte_string, whose vector would leave an unwiped copy behind.
    auto count = in.read_count();
    if (!count) return std::move(count).error();
    auto bytes = in.read_bytes(*count);
    if (!bytes) return std::move(bytes).error();
    return SecretBytes(*bytes);
}

// The returned Result says whether reading worked, while `out` receives the error that was read;
// on a fault `out` is left unchanged.
Result<void> read_core_error(BufferReader& in, CoreError& out) {
    auto number = in.read_i32();
    if (!number) return std::move(number).error();
    using Kind = CoreError::Kind;
    // Checked before the cast. The bounds are the first and last kinds, so a kind added past
    // either end needs a new bound, and one added between them needs its own case below.
    if (*number < static_cast<int32_t>(Kind::IceTimeout) || *number > static_cast<int32_t>(Kind::HostBusy)) {
        return CoreError::protocol("Invalid CoreError enum value: " + std::to_string(*number));
    }
    const auto kind = static_cast<Kind>(*number);
    std::string text;
    // Text follows the number only for some kinds. This test must agree with the cases below that
    // use `text`, or the next read would start at the wrong place.
    if (CoreError::kind_has_text(kind)) {
        auto read = in.read_string();
        if (!read) return std::move(read).error();
        text = std::move(read).value();
    }
    switch (kind) {
        case Kind::IceTimeout: out = CoreError::ice_timeout(); break;
        case Kind::Ice: out = CoreError::ice(std::move(text)); break;
        case Kind::PeerAuth: out = CoreError::peer_auth(); break;
        case Kind::BadPassword: out = CoreError::bad_password(); break;
        case Kind::Locked: out = CoreError::locked(); break;
        case Kind::Rejected: out = CoreError::rejected(std::move(text)); break;
        case Kind::Signaling: out = CoreError::signaling(std::move(text)); break;
        case Kind::Io: out = CoreError::io(std::move(text)); break;
        case Kind::Protocol: out = CoreError::protocol(std::move(text)); break;
        case Kind::Closed: out = CoreError::closed(); break;
        case Kind::HostBusy: out = CoreError::host_busy(); break;
    }
    return success();
}

}  // namespace pelmora::ffi
