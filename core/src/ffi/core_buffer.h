#pragma once
// The boundary's byte buffers on the core's side: allocation, the placeholder of empty
// buffers, the checks a buffer from the application must pass, and the owner that releases a
// buffer exactly once. Buffers are wiped before their memory is released, since device
// secrets cross in them.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"
#include "pelmora_core.h"

namespace pelmora::ffi {

// An empty buffer: capacity 0, length 0 and a non-null placeholder pointer.
[[nodiscard]] CoreBuffer empty_buffer();

// A new buffer holding a copy of `bytes`; throws std::bad_alloc when memory runs out.
[[nodiscard]] CoreBuffer copy_to_buffer(std::span<const uint8_t> bytes);

// Whether the buffer is one the core could have handed out: a null pointer only with capacity
// and length 0, the length not above the capacity. Otherwise an internal fault, named.
[[nodiscard]] Result<void> check_buffer(const CoreBuffer& buffer);

// Wipes and releases a buffer that passed check_buffer; an empty one needs nothing.
void release_buffer(CoreBuffer buffer);

// Owns one buffer of the boundary and releases it when it goes away, unless handed out with
// `release`. An argument buffer is adopted as it comes: a buffer that fails check_buffer is
// never released (its memory cannot be trusted) and reports the fault when read.
class OwnedBuffer {
public:
    OwnedBuffer() : buffer_(empty_buffer()) {}
    explicit OwnedBuffer(CoreBuffer buffer) : buffer_(buffer) {}
    ~OwnedBuffer() { reset(); }

    OwnedBuffer(const OwnedBuffer&) = delete;
    OwnedBuffer& operator=(const OwnedBuffer&) = delete;
    OwnedBuffer(OwnedBuffer&& other) noexcept : buffer_(other.buffer_) { other.buffer_ = empty_buffer(); }
    OwnedBuffer& operator=(OwnedBuffer&& other) noexcept {
        if (this != &other) {
            reset();
            buffer_ = other.buffer_;
            other.buffer_ = empty_buffer();
        }
        return *this;
    }

    // A new owned copy of `bytes`.
    [[nodiscard]] static OwnedBuffer copy_of(std::span<const uint8_t> bytes) {
        return OwnedBuffer(copy_to_buffer(bytes));
    }

    // The bytes in use, or the fault of a buffer that fails check_buffer.
    [[nodiscard]] Result<std::span<const uint8_t>> bytes() const;

    // Hands the buffer over; this owner is empty afterwards.
    [[nodiscard]] CoreBuffer release() {
        const CoreBuffer out = buffer_;
        buffer_ = empty_buffer();
        return out;
    }

private:
    void reset();

    CoreBuffer buffer_;
};

}  // namespace pelmora::ffi
