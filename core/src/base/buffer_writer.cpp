/*
 * Each call appends to the end of `out_` and returns the writer, so the order of chained calls is
 * the byte layout and nothing written is revisited.
 */
#include "base/buffer_writer.h"

#include <limits>

#include "base/error.h"

namespace pelmora {

BufferWriter& BufferWriter::u8(uint8_t value) {
    out_.push_back(value);
    return *this;
}

BufferWriter& BufferWriter::i32(int32_t value) {
    // Shifting the unsigned form keeps the two's complement bits: -2 goes out as ff ff ff fe.
    const auto v = static_cast<uint32_t>(value);
    for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<uint8_t>(v >> shift));
    return *this;
}

BufferWriter& BufferWriter::i64(int64_t value) {
    const auto v = static_cast<uint64_t>(value);
    for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<uint8_t>(v >> shift));
    return *this;
}

BufferWriter& BufferWriter::count(size_t value) {
    // Checked before the cast, so a size of 2147483648 stops the process and does not go out as a
    // negative count.
    if (value > static_cast<size_t>(std::numeric_limits<int32_t>::max())) fatal("buffer count");
    return i32(static_cast<int32_t>(value));
}

BufferWriter& BufferWriter::string(std::string_view text) {
    count(text.size());
    out_.insert(out_.end(), text.begin(), text.end());
    return *this;
}

BufferWriter& BufferWriter::optional_string(const std::optional<std::string>& text) {
    if (!text) return u8(0);
    u8(1);
    return string(*text);
}

BufferWriter& BufferWriter::optional_i64(const std::optional<int64_t>& value) {
    if (!value) return u8(0);
    u8(1);
    return i64(*value);
}

}  // namespace pelmora
