#pragma once
// Reads values out of a call-boundary buffer: integers big-endian, a text as a signed 32-bit
// byte count and UTF-8 bytes, bytes as a signed 32-bit count and the bytes, an optional value
// as a tag byte (0 absent, 1 present), a list as a signed 32-bit count and the elements.
//
// Every fault is a `CoreError::protocol` carrying the boundary's text, which the call boundary
// puts into its internal-failure message together with the argument's name:
//   "not enough bytes remaining in buffer (<remaining> < <needed>)"
//   "junk data left in buffer after lifting (count: <left>)"           (`finish`)
//   "out of range integral type conversion attempted"                  (a negative count)
//   "invalid UTF-8 in text", "unexpected tag byte for optional value: <tag>"
// A failed read consumes nothing.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace pelmora {

class BufferReader {
public:
    explicit BufferReader(std::span<const uint8_t> buffer) : buffer_(buffer) {}

    [[nodiscard]] size_t remaining() const { return buffer_.size() - at_; }

    Result<uint8_t> read_u8();
    Result<int8_t> read_i8();
    Result<uint16_t> read_u16();
    Result<uint32_t> read_u32();
    Result<int32_t> read_i32();
    Result<uint64_t> read_u64();
    Result<int64_t> read_i64();
    // A signed 8-bit value; anything but 0 is true.
    Result<bool> read_bool();

    // The next `count` bytes, as a view into the buffer.
    Result<std::span<const uint8_t>> read_bytes(size_t count);
    // A signed 32-bit element or byte count; negative counts are refused.
    Result<size_t> read_count();
    // A counted UTF-8 text.
    Result<std::string> read_string();
    // A counted byte string.
    Result<std::vector<uint8_t>> read_byte_string();
    // The tag of an optional value: whether the value follows.
    Result<bool> read_option_tag();

    // Succeeds when the buffer is used up: a value read from a whole buffer must fill it.
    [[nodiscard]] Result<void> finish() const;

private:
    template <typename T>
    Result<T> read_big_endian();

    std::span<const uint8_t> buffer_;
    size_t at_ = 0;
};

}  // namespace pelmora
