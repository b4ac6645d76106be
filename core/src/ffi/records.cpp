/*
 * Turns the boundary's records into buffer bytes and back. Nothing in the bytes names a field, so
 * each write and its read must keep the same order and the same types. Reading goes through one
 * helper that picks the form from each field's C++ type and stops at the first fault, so a caller
 * gets a whole record or an error.
 */
#include "ffi/records.h"

namespace pelmora::ffi {

namespace {

// On failure the field keeps its old value and the error goes into `fault`, which leaves the bool
// free to stop the fold in read_fields.
template <typename T>
bool read_field(BufferReader& in, T& out, std::optional<CoreError>& fault) {
    auto value = Wire<T>::read(in);
    if (!value) {
        fault = std::move(value).error();
        return false;
    }
    out = std::move(value).value();
    return true;
}

// Reads the fields in declaration order, stopping at the first that fails.
template <typename... Fields>
Result<void> read_fields(BufferReader& in, Fields&... fields) {
    // The && fold runs left to right and short-circuits: if the second of three fields fails, the
    // third is never read and the second's error is returned.
    std::optional<CoreError> fault;
    (read_field(in, fields, fault) && ...);
    if (fault) return std::move(*fault);
    return success();
}

}  // namespace

Result<PathKind> Wire<PathKind>::read(BufferReader& in) {
    auto number = in.read_i32();
    if (!number) return std::move(number).error();
    switch (*number) {
        case 1: return PathKind::Lan;
        case 2: return PathKind::Direct;
        case 3: return PathKind::Relay;
        // Checked by case, so an unknown number never becomes a PathKind: 0 or 4 is refused with
        // the number in the message.
        default: return CoreError::protocol("Invalid PathKind enum value: " + std::to_string(*number));
    }
}

void Wire<TunnelStats>::write(WireWriter& out, const TunnelStats& v) {
    out.put_u64(v.bytes_up);
    out.put_u64(v.bytes_down);
    // The width is named here but follows from the field's type in read, so a change of rtt_ms to
    // another type has to be made in both.
    out.put_u32(v.rtt_ms);
}

Result<TunnelStats> Wire<TunnelStats>::read(BufferReader& in) {
    TunnelStats v;
    if (auto read = read_fields(in, v.bytes_up, v.bytes_down, v.rtt_ms); !read)
        return std::move(read).error();
    return v;
}

void Wire<TurnServer>::write(WireWriter& out, const TurnServer& v) {
    // All three fields are text, so a swap on one side would read back without a fault, into the
    // wrong fields.
    out.put_text(v.url);
    out.put_text(v.username);
    out.put_text(v.credential);
}

Result<TurnServer> Wire<TurnServer>::read(BufferReader& in) {
    TurnServer v;
    if (auto read = read_fields(in, v.url, v.username, v.credential); !read) return std::move(read).error();
    return v;
}

void Wire<IceConfig>::write(WireWriter& out, const IceConfig& v) {
    Wire<std::vector<std::string>>::write(out, v.stun);
    Wire<std::vector<TurnServer>>::write(out, v.turn);
    // Two flags of one type follow each other; their order alone tells them apart.
    out.put_bool(v.host_only);
    out.put_bool(v.relay_only);
}

Result<IceConfig> Wire<IceConfig>::read(BufferReader& in) {
    IceConfig v;
    if (auto read = read_fields(in, v.stun, v.turn, v.host_only, v.relay_only); !read)
        return std::move(read).error();
    return v;
}

void Wire<DeviceInfo>::write(WireWriter& out, const DeviceInfo& v) {
    out.put_text(v.id);
    out.put_text(v.public_key);
    out.put_text(v.name);
    out.put_text(v.platform);
    // The optional and list fields go through Wire, the same forms read_fields picks for them when
    // reading.
    Wire<std::optional<std::string>>::write(out, v.edition);
    Wire<std::vector<Mode>>::write(out, v.modes);
    out.put_bool(v.online);
    Wire<std::optional<int64_t>>::write(out, v.last_seen_at);
}

Result<DeviceInfo> Wire<DeviceInfo>::read(BufferReader& in) {
    DeviceInfo v;
    if (auto read = read_fields(in, v.id, v.public_key, v.name, v.platform, v.edition, v.modes, v.online,
                                v.last_seen_at);
        !read)
        return std::move(read).error();
    return v;
}

void Wire<SignedIn>::write(WireWriter& out, const SignedIn& v) {
    out.put_text(v.token);
    out.put_text(v.account_id);
    out.put_text(v.device_id);
}

Result<SignedIn> Wire<SignedIn>::read(BufferReader& in) {
    SignedIn v;
    if (auto read = read_fields(in, v.token, v.account_id, v.device_id); !read)
        return std::move(read).error();
    return v;
}

}  // namespace pelmora::ffi
