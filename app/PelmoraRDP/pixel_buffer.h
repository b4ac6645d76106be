#pragma once
// One picture of the frame buffer: 32-bit pixels with the bytes B, G, R and one more that
// the display ignores (the RDP library's alpha is not reliable), top row first, each row
// starting on a 64-byte boundary. It stands where a system surface would be on other
// platforms and keeps its size, and its memory, for its whole life.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <utility>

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
    [[nodiscard]] bool valid() const;
    [[nodiscard]] PixelRect bounds() const { return {0, 0, width, height}; }
};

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

    // Runs fn(first byte of the top row, bytes per row) while the picture is held for
    // reading, so no copy into it runs meanwhile; returns what fn returns, and lets what
    // it throws pass. fn must not call into the frame buffer that owns this picture.
    template <typename Fn>
    decltype(auto) withPixels(Fn&& fn) const {
        std::shared_lock hold(access_);
        return std::forward<Fn>(fn)(static_cast<const uint8_t*>(pixels_), stride_);
    }

    // Copies the part of `rect` that lies inside both pictures from `source`, row by row,
    // while holding the picture for writing. An invalid source copies nothing.
    void copyFrom(const PixelSource& source, const PixelRect& rect);

private:
    PixelBuffer(int64_t width, int64_t height, size_t stride, uint8_t* pixels);

    const int64_t width_;
    const int64_t height_;
    const size_t stride_;
    uint8_t* const pixels_;             // owned; aligned to rowAlignment
    mutable std::shared_mutex access_;  // held exclusively by copyFrom, shared by withPixels
};

}  // namespace pelmora
