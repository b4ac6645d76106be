#pragma once
// One picture of the frame buffer: 32-bit pixels with the bytes B, G, R and one more that
// the display ignores (the RDP library's alpha is not reliable), top row first, each row
// starting on a 64-byte boundary. It stands where a system surface would be on other
// platforms and keeps its size, and its memory, for its whole life.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "pixel_geometry.h"

namespace pelmora {

// A picture to copy from: the RDP library's whole frame buffer, 32-bit BGRX, top row
// first, `stride` bytes per row. Valid only while the library's callback runs.
struct PixelSource {
    const uint8_t* pixels = nullptr;
    size_t stride = 0;
    int64_t width = 0;
    int64_t height = 0;

    // Whether the fields describe readable memory: pixels set, a size of at least 0 and a
    // stride that holds a row of `width` pixels.
    [[nodiscard]] bool valid() const {
        size_t rowBytes = 0;
        return pixels != nullptr && width >= 0 && height >= 0 &&
               !__builtin_mul_overflow(static_cast<uint64_t>(width), size_t{4}, &rowBytes) &&
               stride >= rowBytes;
    }
    [[nodiscard]] PixelRect bounds() const { return {0, 0, width, height}; }
};

// Its pixels are read and written only through the frame buffer that owns it, which keeps
// copies away from a picture while it is being read.
class PixelBuffer {
public:
    static constexpr size_t bytesPerPixel = 4;
    static constexpr size_t rowAlignment = 64;

    // A zero-filled (black) picture; nullptr when a side is below 1, the byte count
    // overflows or the memory is refused.
    [[nodiscard]] static std::unique_ptr<PixelBuffer> create(int64_t width, int64_t height);

    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;
    ~PixelBuffer();

    [[nodiscard]] int64_t width() const { return width_; }
    [[nodiscard]] int64_t height() const { return height_; }
    // Bytes per row: width × 4 rounded up to a multiple of 64.
    [[nodiscard]] size_t stride() const { return stride_; }
    [[nodiscard]] PixelRect bounds() const { return {0, 0, width_, height_}; }

private:
    friend class Framebuffer;

    PixelBuffer(int64_t width, int64_t height, size_t stride, uint8_t* pixels);

    [[nodiscard]] const uint8_t* pixels() const { return pixels_; }
    // Copies `rect` from `source` row by row; `rect` must lie inside both pictures.
    void copyRows(const PixelSource& source, const PixelRect& rect);

    const int64_t width_;
    const int64_t height_;
    const size_t stride_;
    uint8_t* const pixels_;  // owned; aligned to rowAlignment
};

}  // namespace pelmora
