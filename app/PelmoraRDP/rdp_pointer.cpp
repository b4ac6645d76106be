/*
 * Turns raw pointer pixels into an RdpPointer that holds a copy of its own, falling back to the
 * arrow when no image can be made.
 */
#include "rdp_pointer.h"

#include <new>

namespace pelmora {

std::shared_ptr<const PointerImage> PointerImage::copy(const uint8_t* rgba, uint32_t width, uint32_t height) {
    if (rgba == nullptr || width == 0 || height == 0 || width > maxSide || height > maxSide) {
        return nullptr;
    }
    // Both sides are at most 384 here, so this is at most 384 × 384 × 4 = 589,824 and cannot
    // overflow.
    const size_t count = static_cast<size_t>(width) * height * 4;
    try {
        std::vector<uint8_t> pixels(rgba, rgba + count);
        return std::shared_ptr<const PointerImage>(new PointerImage(width, height, std::move(pixels)));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

RdpPointer RdpPointer::fromBridge(const uint8_t* image, uint32_t width, uint32_t height, uint32_t hotspotX,
                                  uint32_t hotspotY) {
    if (image == nullptr) return arrow();
    // Tested before copy(), which also returns nullptr for a zero side: without this line a hidden
    // pointer would show as the arrow.
    if (width == 0 || height == 0) return hiddenPointer();
    auto made = PointerImage::copy(image, width, height);
    if (!made) return arrow();
    return {std::move(made), {hotspotX, hotspotY}, false};
}

}  // namespace pelmora
