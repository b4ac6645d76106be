/*
 * Turns touches into mouse events for the remote desktop. Each gesture method drops input that is
 * not finite, maps the point through the rectangle the picture fills, and returns the events for
 * the caller to send. No drag state is kept, so the caller must keep the order: dragBegan presses
 * the button, dragMoved only moves, dragEnded releases.
 */
#include "direct_mapper.h"

#include <algorithm>
#include <cmath>

namespace PelmoraKit {
namespace {

// One axis of desktopPoint: the place in the picture scaled to the desktop, then at least 0,
// then at most extent − 1, then rounded down. Without a picture extent there is no place to
// scale (the division would be by zero), so the axis starts from 0.
int64_t desktopAxis(double point, double pictureMin, double pictureExtent, double desktopExtent) {
    double value = pictureExtent > 0 ? (point - pictureMin) / pictureExtent * desktopExtent : 0;
    // The negated test also catches NaN, which fails every comparison.
    if (!(value >= 0)) value = 0;
    // The right edge of a 1920-pixel desktop scales to 1920 and becomes 1919, the last pixel.
    if (value > desktopExtent - 1) value = desktopExtent - 1;
    return saturatedInt64(std::floor(value));
}

}  // namespace

RectF DirectMapper::pictureRect() const {
    if (!(desktop_.width > 0 && desktop_.height > 0)) return {{0, 0}, view_};
    // A 1000 by 1000 view of a 2000 by 1000 desktop gives min(1, 0.5) = 0.5: a picture of 1000 by
    // 500 with 250 left above and below.
    const double scale = std::min(view_.height / desktop_.height, view_.width / desktop_.width);
    const SizeF size{scale * desktop_.width, scale * desktop_.height};
    return {{(view_.width - size.width) / 2, (view_.height - size.height) / 2}, size};
}

pelmora::PixelPoint DirectMapper::desktopPoint(PointF point) const {
    const RectF picture = pictureRect();
    return {desktopAxis(point.x, picture.minX(), picture.width(), desktop_.width),
            desktopAxis(point.y, picture.minY(), picture.height(), desktop_.height)};
}

bool DirectMapper::usable(PointF point) const {
    // Without this check desktopAxis would turn a NaN coordinate into 0 and an infinite one into
    // an edge pixel, and the touch would click there.
    return std::isfinite(point.x) && std::isfinite(point.y) && view_.finite() && desktop_.finite();
}

std::vector<pelmora::RdpInput> DirectMapper::tap(PointF at) const {
    if (!usable(at)) return {};
    const pelmora::PixelPoint p = desktopPoint(at);
    return {pelmora::RdpInput::mouseMove(p.x, p.y),
            pelmora::RdpInput::mouseButton(pelmora::MouseButton::left, true, p.x, p.y),
            pelmora::RdpInput::mouseButton(pelmora::MouseButton::left, false, p.x, p.y)};
}

std::vector<pelmora::RdpInput> DirectMapper::dragBegan(PointF at) const {
    if (!usable(at)) return {};
    const pelmora::PixelPoint p = desktopPoint(at);
    return {pelmora::RdpInput::mouseMove(p.x, p.y),
            pelmora::RdpInput::mouseButton(pelmora::MouseButton::left, true, p.x, p.y)};
}

std::vector<pelmora::RdpInput> DirectMapper::dragMoved(PointF to) const {
    if (!usable(to)) return {};
    const pelmora::PixelPoint p = desktopPoint(to);
    return {pelmora::RdpInput::mouseMove(p.x, p.y)};
}

std::vector<pelmora::RdpInput> DirectMapper::dragEnded(PointF at) const {
    if (!usable(at)) return {};
    const pelmora::PixelPoint p = desktopPoint(at);
    return {pelmora::RdpInput::mouseButton(pelmora::MouseButton::left, false, p.x, p.y)};
}

}  // namespace PelmoraKit
