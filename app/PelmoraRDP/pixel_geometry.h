#pragma once
// Integral rectangles and points in desktop pixels, origin at the top-left corner.
// Everything is inline: the frame buffer clips and unites rectangles for every paint, and
// for a small one these calls would cost as much as copying its pixels.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

namespace pelmora {

namespace geometry_detail {

inline int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return sum;
}

inline int64_t saturatingSub(int64_t a, int64_t b) {
    int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference)) {
        return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return difference;
}

}  // namespace geometry_detail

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
    [[nodiscard]] int64_t maxX() const { return geometry_detail::saturatingAdd(x, width); }
    [[nodiscard]] int64_t maxY() const { return geometry_detail::saturatingAdd(y, height); }
    [[nodiscard]] bool contains(int64_t px, int64_t py) const {
        return !empty() && px >= x && px < maxX() && py >= y && py < maxY();
    }
    // Whether every pixel of `other` is one of this rectangle's; an empty one has none.
    [[nodiscard]] bool contains(const PixelRect& other) const {
        return !empty() && !other.empty() && other.x >= x && other.y >= y && other.maxX() <= maxX() &&
               other.maxY() <= maxY();
    }

    // The smallest rectangle covering the pixels of both; an empty one adds nothing.
    [[nodiscard]] static PixelRect unite(const PixelRect& a, const PixelRect& b) {
        if (a.empty()) return b.empty() ? PixelRect{} : b;
        if (b.empty()) return a;
        const int64_t left = std::min(a.x, b.x);
        const int64_t top = std::min(a.y, b.y);
        return {left, top, geometry_detail::saturatingSub(std::max(a.maxX(), b.maxX()), left),
                geometry_detail::saturatingSub(std::max(a.maxY(), b.maxY()), top)};
    }
    // The pixels both cover, or nothing when they share none.
    [[nodiscard]] static std::optional<PixelRect> intersect(const PixelRect& a, const PixelRect& b) {
        if (a.empty() || b.empty()) return std::nullopt;
        const int64_t left = std::max(a.x, b.x);
        const int64_t top = std::max(a.y, b.y);
        const int64_t right = std::min(a.maxX(), b.maxX());
        const int64_t bottom = std::min(a.maxY(), b.maxY());
        if (right <= left || bottom <= top) return std::nullopt;
        return PixelRect{left, top, geometry_detail::saturatingSub(right, left),
                         geometry_detail::saturatingSub(bottom, top)};
    }
    // `a`, or its union with `b` when `b` is set.
    [[nodiscard]] static PixelRect unite(const PixelRect& a, const std::optional<PixelRect>& b) {
        return b ? unite(a, *b) : a;
    }

    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

}  // namespace pelmora
