/*
 * Computes edges, unions and intersections of pixel rectangles with arithmetic that clamps to the
 * int64_t range instead of overflowing. Right and bottom edges are exclusive; unite() and
 * intersect() work on edges and turn them back into sizes at the end.
 */
#include "pixel_geometry.h"

#include <algorithm>
#include <limits>

namespace pelmora {

namespace {

int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        // A sum overflows only when both operands have the same sign, so the sign of b tells which
        // limit was passed.
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return sum;
}

int64_t saturatingSub(int64_t a, int64_t b) {
    int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference)) {
        // Subtracting a negative b can only pass the upper limit: 0 minus the int64_t minimum
        // gives the maximum.
        return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return difference;
}

}  // namespace

int64_t PixelRect::maxX() const { return saturatingAdd(x, width); }

int64_t PixelRect::maxY() const { return saturatingAdd(y, height); }

bool PixelRect::contains(int64_t px, int64_t py) const {
    return !empty() && px >= x && px < maxX() && py >= y && py < maxY();
}

PixelRect PixelRect::unite(const PixelRect& a, const PixelRect& b) {
    // An empty rectangle's position must not stretch the union.
    if (a.empty()) return b.empty() ? PixelRect{} : b;
    if (b.empty()) return a;
    const int64_t left = std::min(a.x, b.x);
    const int64_t top = std::min(a.y, b.y);
    return {left, top, saturatingSub(std::max(a.maxX(), b.maxX()), left),
            saturatingSub(std::max(a.maxY(), b.maxY()), top)};
}

PixelRect PixelRect::unite(const PixelRect& a, const std::optional<PixelRect>& b) {
    return b ? unite(a, *b) : a;
}

std::optional<PixelRect> PixelRect::intersect(const PixelRect& a, const PixelRect& b) {
    if (a.empty() || b.empty()) return std::nullopt;
    const int64_t left = std::max(a.x, b.x);
    const int64_t top = std::max(a.y, b.y);
    const int64_t right = std::min(a.maxX(), b.maxX());
    const int64_t bottom = std::min(a.maxY(), b.maxY());
    // Touching rectangles share no pixel: x 0 with width 10 and x 10 with width 5 give left 10 and
    // right 10.
    if (right <= left || bottom <= top) return std::nullopt;
    return PixelRect{left, top, saturatingSub(right, left), saturatingSub(bottom, top)};
}

}  // namespace pelmora
