#pragma once
// Writes values in the boundary's forms into a buffer the core allocates: integers big-endian,
// counted texts and byte strings, tags and counts as signed 32-bit numbers. The buffer grows
// by moving to a larger allocation and wiping the old one, so no stray copy of a secret stays
// behind; `reserve` avoids the move when the size is known.
//
// A count above what a signed 32-bit number holds throws std::length_error and memory running
// out throws std::bad_alloc: the export that lowers the value reports either as an internal
// failure.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "ffi/core_buffer.h"

namespace pelmora::ffi {

class WireWriter {
public:
    WireWriter() = default;
    ~WireWriter();
    WireWriter(const WireWriter&) = delete;
    WireWriter& operator=(const WireWriter&) = delete;

    void reserve(size_t total);

    void put_u8(uint8_t v) { put_big_endian(v, 1); }
    void put_i8(int8_t v) { put_big_endian(static_cast<uint8_t>(v), 1); }
    void put_u16(uint16_t v) { put_big_endian(v, 2); }
    void put_u32(uint32_t v) { put_big_endian(v, 4); }
    void put_i32(int32_t v) { put_big_endian(static_cast<uint32_t>(v), 4); }
    void put_u64(uint64_t v) { put_big_endian(v, 8); }
    void put_i64(int64_t v) { put_big_endian(static_cast<uint64_t>(v), 8); }
    void put_bool(bool v) { put_u8(v ? 1 : 0); }

    // A signed 32-bit element or byte count.
    void put_count(size_t count);
    // A counted UTF-8 text.
    void put_text(std::string_view text);
    // A counted byte string.
    void put_byte_string(std::span<const uint8_t> bytes);
    // Bytes as they are, with no count: a top-level text, an already lowered value.
    void put_raw(std::span<const uint8_t> bytes);

    [[nodiscard]] size_t size() const { return length_; }

    // The written bytes as an owned buffer; the writer is empty afterwards.
    [[nodiscard]] OwnedBuffer finish();

private:
    void put_big_endian(uint64_t value, size_t width);
    uint8_t* grow(size_t more);

    uint8_t* data_ = nullptr;
    size_t capacity_ = 0;
    size_t length_ = 0;
};

}  // namespace pelmora::ffi
