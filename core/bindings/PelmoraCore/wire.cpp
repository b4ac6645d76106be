/*
 * Turns values into the bytes that cross the call boundary and back. WireWriter appends to a
 * growing buffer, while WireReader moves an offset over a borrowed span, with every read passing
 * through take and its bounds check. The Wire specializations build on these primitives and on
 * each other, so a record is just its fields one after another, with no names or padding. Each
 * write and read pair must therefore agree on field order and types. Malformed input raises
 * BindingInternalError.
 */
#include "PelmoraCore/wire.h"

#include <limits>
#include <string>

namespace PelmoraCore::detail {

namespace {

// A view, not a copy: it is valid only while the byte array lives unchanged. In the QString writer
// the temporary from toUtf8() lasts until putBytes has returned.
std::span<const uint8_t> spanOf(const QByteArray& bytes) {
    return {reinterpret_cast<const uint8_t*>(bytes.constData()), static_cast<size_t>(bytes.size())};
}

[[noreturn]] void noSuchCase(const char* type, int32_t number) {
    throw BindingInternalError(std::string("no ") + type + " case numbered " + std::to_string(number));
}

}  // namespace

// ---- Writer ----

void WireWriter::putBigEndian(uint64_t v, int width) {
    // Highest byte first: for 0x0102 with width 2, shift 8 puts 0x01 and shift 0 puts 0x02. The
    // cast keeps only the low eight bits of each shifted value.
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
        putU8(static_cast<uint8_t>(v >> shift));
    }
}

void WireWriter::putBytes(std::span<const uint8_t> bytes) {
    // Checked before anything is written, so a refused value leaves the buffer as it was. The
    // largest accepted length is 2147483647 bytes, beyond which the cast to the signed count would
    // not keep the value.
    if (bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        throw BindingInternalError("a value of " + std::to_string(bytes.size()) +
                                   " bytes is too long for the call boundary");
    }
    putI32(static_cast<int32_t>(bytes.size()));
    bytes_.append(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

// ---- Reader ----

std::span<const uint8_t> WireReader::take(size_t count) {
    // Comparing with what is left, instead of adding count to the offset, cannot overflow for a
    // huge count. A refused read does not move the offset, and a count of 0 is valid even at the
    // end.
    if (count > remaining()) {
        throw BindingInternalError("read past the end of a buffer: " + std::to_string(count) +
                                   " bytes wanted, " + std::to_string(remaining()) + " left");
    }
    // The part points into the caller's buffer, so it must be copied or decoded before that buffer
    // goes away.
    const auto part = bytes_.subspan(offset_, count);
    offset_ += count;
    return part;
}

uint8_t WireReader::getU8() { return take(1)[0]; }

uint64_t WireReader::getBigEndian(int width) {
    uint64_t v = 0;
    // The inverse of putBigEndian: bytes 0x01, 0x02 give 0x01, then 0x01 << 8 | 0x02 = 0x0102.
    for (uint8_t byte : take(static_cast<size_t>(width))) v = (v << 8) | byte;
    return v;
}

int32_t WireReader::getCount(const char* what) {
    const int32_t count = getI32();
    // Refusing negatives here matters to callers that cast the count to size_t, where -1 would
    // become an enormous length.
    if (count < 0) {
        throw BindingInternalError(std::string("negative ") + what + " count " + std::to_string(count));
    }
    return count;
}

std::span<const uint8_t> WireReader::getCounted() { return take(static_cast<size_t>(getCount("byte"))); }

// Catches a layout mismatch in which the reader expects fewer bytes than the writer produced; take
// catches the opposite case.
void WireReader::finish() const {
    if (remaining() != 0) {
        throw BindingInternalError(std::to_string(remaining()) + " bytes left over after the value");
    }
}

void badOptionTag(int8_t tag) {
    throw BindingInternalError("option tag " + std::to_string(tag) + " is neither 0 nor 1");
}

QString textFromUtf8(std::span<const uint8_t> bytes) {
    return QString::fromUtf8(reinterpret_cast<const char*>(bytes.data()),
                             static_cast<qsizetype>(bytes.size()));
}

// ---- Texts and byte strings ----

void Wire<QString>::write(WireWriter& out, const QString& v) { out.putBytes(spanOf(v.toUtf8())); }

QString Wire<QString>::read(WireReader& in) { return textFromUtf8(in.getCounted()); }

void Wire<QByteArray>::write(WireWriter& out, const QByteArray& v) { out.putBytes(spanOf(v)); }

// Copies the bytes, so the result does not depend on the buffer that was read.
QByteArray Wire<QByteArray>::read(WireReader& in) {
    const auto bytes = in.getCounted();
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

// ---- Enumerations ----

void Wire<Mode>::write(WireWriter& out, const Mode& v) { out.putI32(static_cast<int32_t>(v)); }

Mode Wire<Mode>::read(WireReader& in) {
    const int32_t number = in.getI32();
    // Each number is matched explicitly instead of being cast, so a Mode outside the declared
    // cases never reaches the application. A new case needs a line here as well as in the
    // enumeration.
    switch (number) {
        case 1: return Mode::session;
        case 2: return Mode::share;
    }
    noSuchCase("Mode", number);
}

void Wire<PathKind>::write(WireWriter& out, const PathKind& v) { out.putI32(static_cast<int32_t>(v)); }

PathKind Wire<PathKind>::read(WireReader& in) {
    const int32_t number = in.getI32();
    switch (number) {
        case 1: return PathKind::lan;
        case 2: return PathKind::direct;
        case 3: return PathKind::relay;
    }
    noSuchCase("PathKind", number);
}

// ---- Records ----

void Wire<DeviceInfo>::write(WireWriter& out, const DeviceInfo& v) {
    // The reader below must follow this exact order. With four empty texts, no modes and both
    // optionals absent, the record takes 4 * 4 + 1 + 4 + 1 + 1 = 23 bytes.
    Wire<QString>::write(out, v.id);
    Wire<QString>::write(out, v.publicKey);
    Wire<QString>::write(out, v.name);
    Wire<QString>::write(out, v.platform);
    Wire<std::optional<QString>>::write(out, v.edition);
    Wire<QList<Mode>>::write(out, v.modes);
    Wire<bool>::write(out, v.online);
    Wire<std::optional<int64_t>>::write(out, v.lastSeenAt);
}

DeviceInfo Wire<DeviceInfo>::read(WireReader& in) {
    // Each field is read in a statement of its own, which fixes the order in which bytes are
    // consumed.
    DeviceInfo v;
    v.id = Wire<QString>::read(in);
    v.publicKey = Wire<QString>::read(in);
    v.name = Wire<QString>::read(in);
    v.platform = Wire<QString>::read(in);
    v.edition = Wire<std::optional<QString>>::read(in);
    v.modes = Wire<QList<Mode>>::read(in);
    v.online = Wire<bool>::read(in);
    v.lastSeenAt = Wire<std::optional<int64_t>>::read(in);
    return v;
}

void Wire<SignedIn>::write(WireWriter& out, const SignedIn& v) {
    Wire<QString>::write(out, v.token);
    Wire<QString>::write(out, v.accountId);
    Wire<QString>::write(out, v.deviceId);
}

SignedIn Wire<SignedIn>::read(WireReader& in) {
    SignedIn v;
    v.token = Wire<QString>::read(in);
    v.accountId = Wire<QString>::read(in);
    v.deviceId = Wire<QString>::read(in);
    return v;
}

void Wire<TunnelStats>::write(WireWriter& out, const TunnelStats& v) {
    // Fixed size: 8 + 8 + 4 = 20 bytes, with no counts or tags.
    out.putU64(v.bytesUp);
    out.putU64(v.bytesDown);
    out.putU32(v.rttMs);
}

TunnelStats Wire<TunnelStats>::read(WireReader& in) {
    TunnelStats v;
    v.bytesUp = in.getU64();
    v.bytesDown = in.getU64();
    v.rttMs = in.getU32();
    return v;
}

void Wire<TurnServer>::write(WireWriter& out, const TurnServer& v) {
    Wire<QString>::write(out, v.url);
    Wire<QString>::write(out, v.username);
    Wire<QString>::write(out, v.credential);
}

TurnServer Wire<TurnServer>::read(WireReader& in) {
    TurnServer v;
    v.url = Wire<QString>::read(in);
    v.username = Wire<QString>::read(in);
    v.credential = Wire<QString>::read(in);
    return v;
}

void Wire<IceConfig>::write(WireWriter& out, const IceConfig& v) {
    Wire<QList<QString>>::write(out, v.stun);
    Wire<QList<TurnServer>>::write(out, v.turn);
    Wire<bool>::write(out, v.hostOnly);
    Wire<bool>::write(out, v.relayOnly);
}

IceConfig Wire<IceConfig>::read(WireReader& in) {
    // The braces matter: hostOnly and relayOnly have no default initializers, so a plain
    // declaration would leave them indeterminate until they are read.
    IceConfig v{};
    v.stun = Wire<QList<QString>>::read(in);
    v.turn = Wire<QList<TurnServer>>::read(in);
    v.hostOnly = Wire<bool>::read(in);
    v.relayOnly = Wire<bool>::read(in);
    return v;
}

// ---- CoreError ----

void Wire<CoreError>::write(WireWriter& out, const CoreError& v) {
    out.putI32(static_cast<int32_t>(v.kind()));
    // The text follows only for kinds that carry one, so carriesText must agree with the cases
    // below that read a QString. Otherwise the reader would take the wrong number of bytes.
    if (CoreError::carriesText(v.kind())) Wire<QString>::write(out, v.text());
}

CoreError Wire<CoreError>::read(WireReader& in) {
    const int32_t number = in.getI32();
    // The kind decides whether a text is read next. A number matching no case leaves the switch
    // and is reported with its original value.
    switch (static_cast<CoreError::Kind>(number)) {
        case CoreError::Kind::IceTimeout: return CoreError::IceTimeout();
        case CoreError::Kind::Ice: return CoreError::Ice(Wire<QString>::read(in));
        case CoreError::Kind::PeerAuth: return CoreError::PeerAuth();
        case CoreError::Kind::BadPassword: return CoreError::BadPassword();
        case CoreError::Kind::Locked: return CoreError::Locked();
        case CoreError::Kind::Rejected: return CoreError::Rejected(Wire<QString>::read(in));
        case CoreError::Kind::Signaling: return CoreError::Signaling(Wire<QString>::read(in));
        case CoreError::Kind::Io: return CoreError::Io(Wire<QString>::read(in));
        case CoreError::Kind::Protocol: return CoreError::Protocol(Wire<QString>::read(in));
        case CoreError::Kind::Closed: return CoreError::Closed();
        case CoreError::Kind::HostBusy: return CoreError::HostBusy();
    }
    noSuchCase("CoreError", number);
}

}  // namespace PelmoraCore::detail
