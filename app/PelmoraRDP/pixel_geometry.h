#pragma once
// Integral rectangles and points in desktop pixels, origin at the top-left corner.

#include <cstdint>
#include <optional>

namespace pelmora {

struct PixelPoint {
    int64_t x = 0;
    int64_t y = 0;

    friend bool operator==(const PixelPoint&, const PixelPoint&) = default;
};

// A rectangle with a width or height of 0 or less covers no pixel: it is empty.
// Edges are computed with saturation, so no field value can overflow.
struct PixelRect {
    int64_t x = 0;
    int64_t y = 0;
    int64_t width = 0;
    int64_t height = 0;

    [[nodiscard]] bool empty() const { return width <= 0 || height <= 0; }
    [[nodiscard]] int64_t maxX() const;
    [[nodiscard]] int64_t maxY() const;
    [[nodiscard]] bool contains(int64_t px, int64_t py) const;

    // The smallest rectangle covering the pixels of both; an empty one adds nothing.
    [[nodiscard]] static PixelRect unite(const PixelRect& a, const PixelRect& b);
    // The pixels both cover, or nothing when they share none.
    [[nodiscard]] static std::optional<PixelRect> intersect(const PixelRect& a, const PixelRect& b);
    // `a`, or its union with `b` when `b` is set.
    [[nodiscard]] static PixelRect unite(const PixelRect& a, const std::optional<PixelRect>& b);

    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

}  // namespace pelmora
