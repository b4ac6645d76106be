/*
 * Walks a borrowed byte span with a single position, at_, that stays or is put back where it was
 * when a read fails. The fixed-width reads share read_big_endian, and the counted ones take a
 * count and then that many bytes. Callers read the values in the order they were written and call
 * finish last.
 */
#include "base/buffer_reader.h"

#include <type_traits>

#include "base/utf8.h"

namespace pelmora {

namespace {

CoreError short_buffer(size_t remaining, size_t needed) {
    return CoreError::protocol("not enough bytes remaining in buffer (" + std::to_string(remaining) + " < " +
                               std::to_string(needed) + ")");
}

}  // namespace

// The bytes are gathered in the unsigned type and cast once at the end, so the top bit gives the
// sign: FF FF FF FE read as int32_t is -2.
template <typename T>
Result<T> BufferReader::read_big_endian() {
    if (remaining() < sizeof(T)) return short_buffer(remaining(), sizeof(T));
    std::make_unsigned_t<T> value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        value = static_cast<std::make_unsigned_t<T>>((value << 8) | buffer_[at_ + i]);
    }
    at_ += sizeof(T);
    return static_cast<T>(value);
}

Result<uint8_t> BufferReader::read_u8() { return read_big_endian<uint8_t>(); }
Result<int8_t> BufferReader::read_i8() { return read_big_endian<int8_t>(); }
Result<uint16_t> BufferReader::read_u16() { return read_big_endian<uint16_t>(); }
Result<uint32_t> BufferReader::read_u32() { return read_big_endian<uint32_t>(); }
Result<int32_t> BufferReader::read_i32() { return read_big_endian<int32_t>(); }
Result<uint64_t> BufferReader::read_u64() { return read_big_endian<uint64_t>(); }
Result<int64_t> BufferReader::read_i64() { return read_big_endian<int64_t>(); }

Result<bool> BufferReader::read_bool() {
    auto byte = read_i8();
    if (!byte) return std::move(byte).error();
    return *byte != 0;
}

Result<std::span<const uint8_t>> BufferReader::read_bytes(size_t count) {
    // Compares with what is left instead of adding count to at_, so a huge count cannot wrap
    // round.
    if (remaining() < count) return short_buffer(remaining(), count);
    auto bytes = buffer_.subspan(at_, count);
    at_ += count;
    return bytes;
}

Result<size_t> BufferReader::read_count() {
    auto count = read_i32();
    if (!count) return std::move(count).error();
    if (*count < 0) {
        // read_i32 has already moved past the four bytes, so they are given back.
        at_ -= 4;
        return CoreError::protocol("out of range integral type conversion attempted");
    }
    return static_cast<size_t>(*count);
}

Result<std::string> BufferReader::read_string() {
    // Taken before the count, so a failure undoes both steps: a count of 5 with 3 bytes left
    // reports (3 < 5) and returns to the count's first byte.
    const size_t start = at_;
    auto count = read_count();
    if (!count) return std::move(count).error();
    auto bytes = read_bytes(*count);
    if (!bytes) {
        at_ = start;
        return std::move(bytes).error();
    }
    // Copied out of the view, so the text does not depend on the buffer's lifetime.
    std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!is_valid_utf8(text)) {
        at_ = start;
        return CoreError::protocol("invalid UTF-8 in text");
    }
    return text;
}

Result<std::vector<uint8_t>> BufferReader::read_byte_string() {
    const size_t start = at_;
    auto count = read_count();
    if (!count) return std::move(count).error();
    auto bytes = read_bytes(*count);
    if (!bytes) {
        at_ = start;
        return std::move(bytes).error();
    }
    return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

Result<bool> BufferReader::read_option_tag() {
    auto tag = read_i8();
    if (!tag) return std::move(tag).error();
    // The tag is signed, so a byte of FF is reported as -1.
    if (*tag == 0 || *tag == 1) return *tag == 1;
    at_ -= 1;
    return CoreError::protocol("unexpected tag byte for optional value: " + std::to_string(*tag));
}

Result<void> BufferReader::finish() const {
    if (remaining() == 0) return success();
    return CoreError::protocol(
        "junk data left in buffer after lifting (count: " + std::to_string(remaining()) + ")");
}

}  // namespace pelmora
