#pragma once
// A remote pointer shape: an optional image, the hot spot, and whether the pointer is
// hidden. No image and not hidden means: show the system's arrow.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "pixel_geometry.h"

namespace pelmora {

// A pointer image of our own: 8-bit R, G, B, A per pixel with the colour premultiplied
// by alpha, top row first, width × 4 bytes per row. Immutable once made.
class PointerImage {
public:
    // The largest pointer RDP carries (large pointers are at most 384 × 384).
    static constexpr uint32_t maxSide = 384;

    // Copies width × height × 4 bytes from `rgba`; nullptr when the pixels are missing, a
    // side is 0 or above maxSide, or the memory is refused.
    [[nodiscard]] static std::shared_ptr<const PointerImage> copy(const uint8_t* rgba, uint32_t width,
                                                                  uint32_t height);

    [[nodiscard]] uint32_t width() const { return width_; }
    [[nodiscard]] uint32_t height() const { return height_; }
    [[nodiscard]] size_t stride() const { return static_cast<size_t>(width_) * 4; }
    [[nodiscard]] const uint8_t* pixels() const { return pixels_.data(); }
    [[nodiscard]] size_t byteCount() const { return pixels_.size(); }

private:
    PointerImage(uint32_t width, uint32_t height, std::vector<uint8_t> pixels)
        : width_(width), height_(height), pixels_(std::move(pixels)) {}

    uint32_t width_;
    uint32_t height_;
    std::vector<uint8_t> pixels_;
};

struct RdpPointer {
    std::shared_ptr<const PointerImage> image;  // none: the arrow, or nothing when hidden
    PixelPoint hotspot;                         // pixels from the image's top-left corner
    bool hidden = false;

    [[nodiscard]] static RdpPointer arrow() { return {}; }
    [[nodiscard]] static RdpPointer hiddenPointer() { return {nullptr, {}, true}; }

    // The shape the bridge reports: a NULL image is the system's arrow; an image with a
    // side of 0 hides the pointer; anything else is an image of width × height premultiplied
    // RGBA pixels. An image that cannot be made gives the arrow.
    [[nodiscard]] static RdpPointer fromBridge(const uint8_t* image, uint32_t width, uint32_t height,
                                               uint32_t hotspotX, uint32_t hotspotY);
};

}  // namespace pelmora
