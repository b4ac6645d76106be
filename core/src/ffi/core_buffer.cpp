/*
 * Makes, checks and frees the buffers passed over the call boundary. Buffers with content come
 * from malloc and are wiped and freed by release_buffer; empty ones share a static byte and own
 * nothing. OwnedBuffer checks its buffer before reading or releasing it, so a malformed one gives
 * an error from bytes() and is not freed by reset().
 */
#include "ffi/core_buffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include <sodium.h>

namespace pelmora::ffi {

namespace {

// What the data pointer of every empty buffer points at; never read or written.
uint8_t placeholder_byte = 0;

}  // namespace

CoreBuffer empty_buffer() { return CoreBuffer{0, 0, &placeholder_byte}; }

CoreBuffer copy_to_buffer(std::span<const uint8_t> bytes) {
    // malloc(0) may return null, which would look like a failed allocation below.
    if (bytes.empty()) return empty_buffer();
    auto* data = static_cast<uint8_t*>(std::malloc(bytes.size()));
    if (data == nullptr) throw std::bad_alloc();
    std::memcpy(data, bytes.data(), bytes.size());
    return CoreBuffer{bytes.size(), bytes.size(), data};
}

Result<void> check_buffer(const CoreBuffer& buffer) {
    // A null pointer passes when both sizes are zero and counts as empty.
    if (buffer.data == nullptr && (buffer.capacity != 0 || buffer.length != 0)) {
        return CoreError::protocol("buffer with a null data pointer and capacity " +
                                   std::to_string(buffer.capacity) + ", length " +
                                   std::to_string(buffer.length));
    }
    if (buffer.length > buffer.capacity) {
        return CoreError::protocol("buffer length " + std::to_string(buffer.length) + " above its capacity " +
                                   std::to_string(buffer.capacity));
    }
    return success();
}

void release_buffer(CoreBuffer buffer) {
    // Zero capacity means nothing was allocated, whatever the pointer (null or placeholder).
    if (buffer.capacity == 0) return;
    // Wipes the whole capacity, since bytes past the length may hold data too, and does so while
    // the memory is still owned.
    sodium_memzero(buffer.data, buffer.capacity);
    std::free(buffer.data);
}

Result<std::span<const uint8_t>> OwnedBuffer::bytes() const {
    if (auto valid = check_buffer(buffer_); !valid) return std::move(valid).error();
    if (buffer_.length == 0) return std::span<const uint8_t>{};
    return std::span<const uint8_t>(buffer_.data, buffer_.length);
}

void OwnedBuffer::reset() {
    if (check_buffer(buffer_)) release_buffer(buffer_);
    // Leaves nothing to release, so a second reset cannot free the same memory again.
    buffer_ = empty_buffer();
}

}  // namespace pelmora::ffi
