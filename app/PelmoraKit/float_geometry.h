#pragma once
// Points, sizes and rectangles in fractional units (view points, or desktop pixels before
// they are cut to whole ones), and the one safe way from such a value to a whole pixel.

#include <cmath>
#include <cstdint>

namespace PelmoraKit {

struct PointF {
    double x = 0;
    double y = 0;

    friend bool operator==(const PointF&, const PointF&) = default;
};

struct SizeF {
    double width = 0;
    double height = 0;

    [[nodiscard]] bool finite() const { return std::isfinite(width) && std::isfinite(height); }

    friend bool operator==(const SizeF&, const SizeF&) = default;
};

struct RectF {
    PointF origin;
    SizeF size;

    [[nodiscard]] double minX() const { return origin.x; }
    [[nodiscard]] double minY() const { return origin.y; }
    [[nodiscard]] double width() const { return size.width; }
    [[nodiscard]] double height() const { return size.height; }

    friend bool operator==(const RectF&, const RectF&) = default;
};

// `value` as a whole number, saturated to the 64-bit range; not a number gives 0. Converting
// a double out of range (or NaN) with a plain cast is undefined behaviour, so every whole
// pixel or wheel amount made from a double goes through here. The caller rounds first.
[[nodiscard]] int64_t saturatedInt64(double value);

}  // namespace PelmoraKit
