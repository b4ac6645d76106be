/*
 * Appends values to one malloc'd buffer and hands it over as an OwnedBuffer. Writes go through
 * grow, which makes room and advances length_ before the caller fills the returned bytes. A writer
 * dropped before finish, say by an exception, releases the buffer in its destructor.
 */
#include "ffi/wire_writer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace pelmora::ffi {

WireWriter::~WireWriter() { release_buffer(CoreBuffer{capacity_, length_, data_}); }

// The new block is allocated and filled before the old one is released, so a bad_alloc leaves the
// writer as it was.
void WireWriter::reserve(size_t total) {
    if (total <= capacity_) return;
    auto* data = static_cast<uint8_t*>(std::malloc(total));
    if (data == nullptr) throw std::bad_alloc();
    if (length_ != 0) std::memcpy(data, data_, length_);
    release_buffer(CoreBuffer{capacity_, length_, data_});
    data_ = data;
    capacity_ = total;
}

uint8_t* WireWriter::grow(size_t more) {
    if (more > std::numeric_limits<size_t>::max() - length_) throw std::bad_alloc();
    const size_t needed = length_ + more;
    // With 62 of 64 bytes used, 4 more need 66 and get 128. `needed` still wins if the doubling
    // wraps.
    if (needed > capacity_) reserve(std::max({needed, capacity_ * 2, size_t{64}}));
    uint8_t* at = data_ + length_;
    length_ = needed;
    return at;
}

void WireWriter::put_big_endian(uint64_t value, size_t width) {
    uint8_t* at = grow(width);
    for (size_t i = 0; i < width; ++i) {
        at[i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
    }
}

void WireWriter::put_count(size_t count) {
    if (count > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        throw std::length_error("value too long for the call boundary (" + std::to_string(count) +
                                " elements or bytes)");
    }
    put_i32(static_cast<int32_t>(count));
}

void WireWriter::put_text(std::string_view text) {
    put_count(text.size());
    put_raw(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void WireWriter::put_byte_string(std::span<const uint8_t> bytes) {
    put_count(bytes.size());
    put_raw(bytes);
}

void WireWriter::put_raw(std::span<const uint8_t> bytes) {
    // An empty span may hold a null pointer, which memcpy must not be given.
    if (bytes.empty()) return;
    std::memcpy(grow(bytes.size()), bytes.data(), bytes.size());
}

OwnedBuffer WireWriter::finish() {
    if (length_ == 0) return OwnedBuffer();
    const CoreBuffer out{capacity_, length_, data_};
    // Cleared so that the destructor does not release memory the OwnedBuffer now holds.
    data_ = nullptr;
    capacity_ = 0;
    length_ = 0;
    return OwnedBuffer(out);
}

}  // namespace pelmora::ffi
