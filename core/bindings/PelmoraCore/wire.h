#pragma once
// The values of the call boundary in their form inside a buffer, application side. All
// integers are big-endian; texts and byte strings are a signed 32-bit count and the bytes;
// optionals a tag byte (0 absent, 1 present) and the value; lists a signed 32-bit count and
// the elements; records their fields in order; enumerations their case number.
//
// Reading is strict: a read past the end, a negative count, an unknown tag or case number,
// and bytes left over after a top-level value raise BindingInternalError. Texts are decoded
// as UTF-8 with invalid sequences replaced.

#include <QByteArray>
#include <QList>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

#include "PelmoraCore/core_error.h"
#include "PelmoraCore/records.h"

namespace PelmoraCore::detail {

class WireWriter {
public:
    void putU8(uint8_t v) { bytes_.append(static_cast<char>(v)); }
    void putI8(int8_t v) { putU8(static_cast<uint8_t>(v)); }
    void putU16(uint16_t v) { putBigEndian(v, 2); }
    void putU32(uint32_t v) { putBigEndian(v, 4); }
    void putI32(int32_t v) { putBigEndian(static_cast<uint32_t>(v), 4); }
    void putU64(uint64_t v) { putBigEndian(v, 8); }
    void putI64(int64_t v) { putBigEndian(static_cast<uint64_t>(v), 8); }
    void putBool(bool v) { putI8(v ? 1 : 0); }
    // A count and the bytes; a count above the signed 32-bit range is refused.
    void putBytes(std::span<const uint8_t> bytes);

    [[nodiscard]] const QByteArray& bytes() const { return bytes_; }
    [[nodiscard]] QByteArray take() { return std::move(bytes_); }

private:
    void putBigEndian(uint64_t v, int width);

    QByteArray bytes_;
};

class WireReader {
public:
    explicit WireReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    [[nodiscard]] uint8_t getU8();
    [[nodiscard]] int8_t getI8() { return static_cast<int8_t>(getU8()); }
    [[nodiscard]] uint16_t getU16() { return static_cast<uint16_t>(getBigEndian(2)); }
    [[nodiscard]] uint32_t getU32() { return static_cast<uint32_t>(getBigEndian(4)); }
    [[nodiscard]] int32_t getI32() { return static_cast<int32_t>(getU32()); }
    [[nodiscard]] uint64_t getU64() { return getBigEndian(8); }
    [[nodiscard]] int64_t getI64() { return static_cast<int64_t>(getU64()); }
    [[nodiscard]] bool getBool() { return getI8() != 0; }
    // A count and that many bytes.
    [[nodiscard]] std::span<const uint8_t> getCounted();
    // A count for `what` (a list's elements): refused when negative.
    [[nodiscard]] int32_t getCount(const char* what);

    [[nodiscard]] size_t remaining() const { return bytes_.size() - offset_; }
    // Raises BindingInternalError when bytes are left over.
    void finish() const;

private:
    [[nodiscard]] std::span<const uint8_t> take(size_t count);
    [[nodiscard]] uint64_t getBigEndian(int width);

    std::span<const uint8_t> bytes_;
    size_t offset_ = 0;
};

// How one type is written into and read from a buffer.
template <typename T>
struct Wire;

#define PELMORA_CORE_WIRE_SCALAR(type, put, get)                   \
    template <>                                                    \
    struct Wire<type> {                                            \
        static void write(WireWriter& out, type v) { out.put(v); } \
        static type read(WireReader& in) { return in.get(); }      \
    };
PELMORA_CORE_WIRE_SCALAR(uint8_t, putU8, getU8)
PELMORA_CORE_WIRE_SCALAR(int8_t, putI8, getI8)
PELMORA_CORE_WIRE_SCALAR(uint16_t, putU16, getU16)
PELMORA_CORE_WIRE_SCALAR(uint32_t, putU32, getU32)
PELMORA_CORE_WIRE_SCALAR(int32_t, putI32, getI32)
PELMORA_CORE_WIRE_SCALAR(uint64_t, putU64, getU64)
PELMORA_CORE_WIRE_SCALAR(int64_t, putI64, getI64)
PELMORA_CORE_WIRE_SCALAR(bool, putBool, getBool)
#undef PELMORA_CORE_WIRE_SCALAR

template <>
struct Wire<QString> {
    static void write(WireWriter& out, const QString& v);
    static QString read(WireReader& in);
};

template <>
struct Wire<QByteArray> {
    static void write(WireWriter& out, const QByteArray& v);
    static QByteArray read(WireReader& in);
};

template <typename T>
struct Wire<std::optional<T>> {
    static void write(WireWriter& out, const std::optional<T>& v) {
        out.putI8(v ? 1 : 0);
        if (v) Wire<T>::write(out, *v);
    }
    static std::optional<T> read(WireReader& in);
};

[[noreturn]] void badOptionTag(int8_t tag);

template <typename T>
std::optional<T> Wire<std::optional<T>>::read(WireReader& in) {
    const int8_t tag = in.getI8();
    if (tag == 0) return std::nullopt;
    if (tag != 1) badOptionTag(tag);
    return Wire<T>::read(in);
}

template <typename T>
struct Wire<QList<T>> {
    static void write(WireWriter& out, const QList<T>& v) {
        out.putI32(static_cast<int32_t>(v.size()));
        for (const T& element : v) Wire<T>::write(out, element);
    }
    static QList<T> read(WireReader& in) {
        const int32_t count = in.getCount("list");
        QList<T> list;
        // Every element takes at least one byte: a count the buffer cannot hold fails on
        // the first read past the end, not on a huge reservation.
        list.reserve(static_cast<qsizetype>(std::min<size_t>(count, in.remaining())));
        for (int32_t i = 0; i < count; ++i) list.append(Wire<T>::read(in));
        return list;
    }
};

#define PELMORA_CORE_WIRE_RECORD(type)                     \
    template <>                                            \
    struct Wire<type> {                                    \
        static void write(WireWriter& out, const type& v); \
        static type read(WireReader& in);                  \
    };
PELMORA_CORE_WIRE_RECORD(Mode)
PELMORA_CORE_WIRE_RECORD(PathKind)
PELMORA_CORE_WIRE_RECORD(DeviceInfo)
PELMORA_CORE_WIRE_RECORD(SignedIn)
PELMORA_CORE_WIRE_RECORD(TunnelStats)
PELMORA_CORE_WIRE_RECORD(TurnServer)
PELMORA_CORE_WIRE_RECORD(IceConfig)
PELMORA_CORE_WIRE_RECORD(CoreError)
#undef PELMORA_CORE_WIRE_RECORD

// One value as the whole content of a buffer.
template <typename T>
QByteArray lowerValue(const T& value) {
    WireWriter out;
    Wire<T>::write(out, value);
    return out.take();
}

template <typename T>
T liftValue(std::span<const uint8_t> bytes) {
    WireReader in(bytes);
    T value = Wire<T>::read(in);
    in.finish();
    return value;
}

// A text at the top level: its bare UTF-8 bytes.
[[nodiscard]] QString textFromUtf8(std::span<const uint8_t> bytes);

}  // namespace PelmoraCore::detail
