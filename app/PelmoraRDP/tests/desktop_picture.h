#pragma once
// A stand-in for the RDP library's frame buffer in tests: a whole BGRX picture with its own
// stride (deliberately not the frame buffer's), painted one rectangle at a time. Each pixel
// painted gets a value that names the paint and the pixel's position, so a copy from the
// wrong place or of the wrong area shows.

#include <cstdint>
#include <cstring>
#include <vector>

#include "framebuffer.h"
#include "pixel_buffer.h"
#include "pixel_geometry.h"

namespace pelmora::test {

// The pixel a paint with `tag` (1..255) leaves at x, y; 0 is the frame buffer's black.
inline uint32_t paintedPixel(uint32_t tag, int64_t x, int64_t y) {
    return tag << 24 | static_cast<uint32_t>(y & 0xfff) << 12 | static_cast<uint32_t>(x & 0xfff);
}

class DesktopPicture {
public:
    DesktopPicture(int64_t width, int64_t height)
        : width_(width),
          height_(height),
          stride_(static_cast<size_t>(width) * 4 + 20),
          bytes_(stride_ * static_cast<size_t>(height)) {}

    // Paints the part of `rect` inside the picture with `tag`.
    void paint(const PixelRect& rect, uint32_t tag) {
        const auto area = PixelRect::intersect(rect, {0, 0, width_, height_});
        if (!area) return;
        for (int64_t y = area->y; y < area->maxY(); ++y) {
            for (int64_t x = area->x; x < area->maxX(); ++x) set(x, y, paintedPixel(tag, x, y));
        }
    }

    [[nodiscard]] uint32_t at(int64_t x, int64_t y) const {
        uint32_t value = 0;
        std::memcpy(&value, bytes_.data() + offset(x, y), 4);
        return value;
    }

    [[nodiscard]] PixelSource source() const { return {bytes_.data(), stride_, width_, height_}; }
    [[nodiscard]] const uint8_t* pixels() const { return bytes_.data(); }
    [[nodiscard]] uint32_t stride() const { return static_cast<uint32_t>(stride_); }
    [[nodiscard]] int64_t width() const { return width_; }
    [[nodiscard]] int64_t height() const { return height_; }

private:
    [[nodiscard]] size_t offset(int64_t x, int64_t y) const {
        return static_cast<size_t>(y) * stride_ + static_cast<size_t>(x) * 4;
    }
    void set(int64_t x, int64_t y, uint32_t value) { std::memcpy(bytes_.data() + offset(x, y), &value, 4); }

    int64_t width_;
    int64_t height_;
    size_t stride_;
    std::vector<uint8_t> bytes_;
};

// The front picture of a frame buffer, one value per pixel, rows packed.
inline std::vector<uint32_t> frontPixels(const Framebuffer& framebuffer) {
    return framebuffer.withPixels([&](const uint8_t* pixels, size_t stride) {
        std::vector<uint32_t> out(static_cast<size_t>(framebuffer.width() * framebuffer.height()));
        for (int64_t y = 0; y < framebuffer.height(); ++y) {
            std::memcpy(out.data() + y * framebuffer.width(), pixels + static_cast<size_t>(y) * stride,
                        static_cast<size_t>(framebuffer.width()) * 4);
        }
        return out;
    });
}

// Pixels of `front` that differ from what is expected: the desktop's pixel inside one of
// `shown`, black elsewhere. Returns how many differ (0 when it matches).
inline size_t mismatches(const std::vector<uint32_t>& front, int64_t width, int64_t height,
                         const DesktopPicture& desktop, const std::vector<PixelRect>& shown) {
    size_t wrong = 0;
    for (int64_t y = 0; y < height; ++y) {
        for (int64_t x = 0; x < width; ++x) {
            bool inside = false;
            for (const auto& rect : shown) inside = inside || rect.contains(x, y);
            const uint32_t expected = inside ? desktop.at(x, y) : 0;
            if (front[static_cast<size_t>(y * width + x)] != expected) ++wrong;
        }
    }
    return wrong;
}

}  // namespace pelmora::test
