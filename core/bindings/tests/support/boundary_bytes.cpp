/*
 * Builds byte strings in the call boundary's form and moves them into and out of buffers owned by
 * the core. Tests put expected bytes together from the small helpers, coreBuffer has the core copy
 * them, and takeBytes copies a buffer out and releases it. A buffer may therefore go to takeBytes
 * once at most.
 */
#include "support/boundary_bytes.h"

#include <gtest/gtest.h>

namespace PelmoraCore::testing {

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes count32(uint32_t n) {
    // Highest byte first: 0x01020304 becomes 1, 2, 3, 4.
    return {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
            static_cast<uint8_t>(n)};
}

Bytes ascii(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes counted(std::string_view text) {
    return join({count32(static_cast<uint32_t>(text.size())), ascii(text)});
}

Bytes toBytes(const QByteArray& bytes) { return Bytes(bytes.begin(), bytes.end()); }

QByteArray toQByteArray(const Bytes& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

CoreBuffer coreBuffer(const Bytes& bytes) {
    CallStatus status{0, CoreBuffer{0, 0, nullptr}};
    const CoreBuffer buffer =
        pelmora_core_buffer_from_bytes(ByteView{static_cast<int32_t>(bytes.size()), bytes.data()}, &status);
    EXPECT_EQ(status.code, 0);
    return buffer;
}

Bytes takeBytes(CoreBuffer buffer) {
    Bytes bytes;
    // An empty buffer may carry a null pointer, so nothing is read from it, but it is still
    // released.
    if (buffer.length != 0) bytes.assign(buffer.data, buffer.data + buffer.length);
    CallStatus status{0, CoreBuffer{0, 0, nullptr}};
    pelmora_core_buffer_free(buffer, &status);
    EXPECT_EQ(status.code, 0);
    return bytes;
}

}  // namespace PelmoraCore::testing
