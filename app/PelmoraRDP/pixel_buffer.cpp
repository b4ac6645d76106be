#include "pixel_buffer.h"

#include <cstdlib>
#include <cstring>

namespace pelmora {

std::unique_ptr<PixelBuffer> PixelBuffer::create(int64_t width, int64_t height) {
    if (width < 1 || height < 1) return nullptr;
    size_t rowBytes = 0;
    size_t stride = 0;
    size_t total = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(width), bytesPerPixel, &rowBytes) ||
        __builtin_add_overflow(rowBytes, rowAlignment - 1, &stride)) {
        return nullptr;
    }
    stride -= stride % rowAlignment;
    if (__builtin_mul_overflow(stride, static_cast<uint64_t>(height), &total)) return nullptr;
    // The total is a multiple of the alignment, as aligned_alloc wants.
    auto* pixels = static_cast<uint8_t*>(std::aligned_alloc(rowAlignment, total));
    if (pixels == nullptr) return nullptr;
    std::memset(pixels, 0, total);
    return std::unique_ptr<PixelBuffer>(new PixelBuffer(width, height, stride, pixels));
}

PixelBuffer::PixelBuffer(int64_t width, int64_t height, size_t stride, uint8_t* pixels)
    : width_(width), height_(height), stride_(stride), pixels_(pixels) {}

PixelBuffer::~PixelBuffer() { std::free(pixels_); }

void PixelBuffer::copyRows(const PixelSource& source, const PixelRect& rect) {
    const size_t rowBytes = static_cast<size_t>(rect.width) * bytesPerPixel;
    const size_t column = static_cast<size_t>(rect.x) * bytesPerPixel;
    const size_t fromStride = source.stride;
    uint8_t* to = pixels_ + static_cast<size_t>(rect.y) * stride_ + column;
    const uint8_t* from = source.pixels + static_cast<size_t>(rect.y) * fromStride + column;
    for (int64_t rows = rect.height; rows > 0; --rows, to += stride_, from += fromStride) {
        std::memcpy(to, from, rowBytes);
    }
}

}  // namespace pelmora
