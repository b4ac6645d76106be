#pragma once
// Byte strings for boundary tests: golden forms written out byte by byte, and real core
// buffers holding them.

#include <QByteArray>

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "pelmora_core.h"

namespace PelmoraCore::testing {

using Bytes = std::vector<uint8_t>;

// The concatenation of the parts.
Bytes join(std::initializer_list<Bytes> parts);
// A signed 32-bit count, big-endian.
Bytes count32(uint32_t n);
// A text inside a buffer: its count, then its UTF-8 bytes.
Bytes counted(std::string_view text);
Bytes ascii(std::string_view text);
Bytes toBytes(const QByteArray& bytes);
QByteArray toQByteArray(const Bytes& bytes);

// A buffer made by the core holding a copy of `bytes`.
CoreBuffer coreBuffer(const Bytes& bytes);
// The bytes of a buffer the core made, which is then released.
Bytes takeBytes(CoreBuffer buffer);

}  // namespace PelmoraCore::testing
