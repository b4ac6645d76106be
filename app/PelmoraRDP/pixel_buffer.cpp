#include "pixel_buffer.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace pelmora {

bool PixelSource::valid() const {
    if (pixels == nullptr || width < 0 || height < 0) return false;
    size_t rowBytes = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(width), PixelBuffer::bytesPerPixel, &rowBytes)) {
        return false;
    }
    return stride >= rowBytes;
}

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

void PixelBuffer::copyFrom(const PixelSource& source, const PixelRect& rect) {
    if (!source.valid()) return;
    const auto inside = PixelRect::intersect(rect, bounds());
    if (!inside) return;
    const auto area = PixelRect::intersect(*inside, source.bounds());
    if (!area) return;

    const size_t rowBytes = static_cast<size_t>(area->width) * bytesPerPixel;
    const size_t column = static_cast<size_t>(area->x) * bytesPerPixel;
    std::unique_lock hold(access_);
    for (int64_t y = area->y; y < area->maxY(); ++y) {
        const auto row = static_cast<size_t>(y);
        std::memcpy(pixels_ + row * stride_ + column, source.pixels + row * source.stride + column, rowBytes);
    }
}

}  // namespace pelmora
