/*
 * Converts between view and desktop coordinates for a scaled picture. pictureRect() yields the
 * rectangle that desktopPoint() uses from view to desktop and viewRectOf() uses from desktop to
 * view. Sizes are tested as !(x > 0), which catches NaN along with zero and negative values.
 */
#include "picture_geometry.h"

#include <algorithm>
#include <cmath>

namespace PelmoraApp {
namespace {

// One coordinate: the share of the picture's side, times the desktop's side, held inside it.
int64_t desktopCoordinate(double offset, double pictureSide, double desktopSide) {
    // A picture without area (a view of size 0) would divide by zero: NaN has no integer.
    if (!(pictureSide > 0) || !(desktopSide >= 1) || !std::isfinite(offset)) return 0;
    const double scaled = offset / pictureSide * desktopSide;
    // For a picture 960 wide showing a desktop 1920 wide, offset 480 gives 960, while offset 960
    // gives 1920 and is held to 1919. The check for a side of at least 1 keeps the upper bound
    // from falling below 0.
    const double held = std::clamp(scaled, 0.0, desktopSide - 1);
    return static_cast<int64_t>(held);
}

}  // namespace

QRectF pictureRect(const QSizeF& bounds, const QSizeF& desktop) {
    if (!(desktop.width() > 0) || !(desktop.height() > 0)) return QRectF(QPointF(0, 0), bounds);
    // A 2000 x 1000 desktop in a 1000 x 1000 view has ratios 1 and 0.5; 0.5 wins, giving 1000 x
    // 500 with bars of 250 above and below.
    const double scale = std::min(bounds.height() / desktop.height(), bounds.width() / desktop.width());
    const QSizeF size(desktop.width() * scale, desktop.height() * scale);
    return QRectF(QPointF((bounds.width() - size.width()) * 0.5, (bounds.height() - size.height()) * 0.5),
                  size);
}

pelmora::PixelPoint desktopPoint(const QPointF& point, const QRectF& picture, const QSizeF& desktop) {
    return pelmora::PixelPoint{
        desktopCoordinate(point.x() - picture.x(), picture.width(), desktop.width()),
        desktopCoordinate(point.y() - picture.y(), picture.height(), desktop.height())};
}

QRect viewRectOf(const pelmora::PixelRect& dirty, const QRectF& picture, const QSizeF& desktop,
                 const QSizeF& bounds) {
    if (dirty.empty() || !(desktop.width() > 0) || !(desktop.height() > 0)) return {};
    const double sx = picture.width() / desktop.width();
    const double sy = picture.height() / desktop.height();
    const QRectF shown(picture.x() + static_cast<double>(dirty.x) * sx,
                       picture.y() + static_cast<double>(dirty.y) * sy, static_cast<double>(dirty.width) * sx,
                       static_cast<double>(dirty.height) * sy);
    // toAlignedRect() rounds outward, so partly covered pixels are included before the widening.
    const QRect widened = shown.toAlignedRect().adjusted(-1, -1, 1, 1);
    return widened.intersected(QRectF(QPointF(0, 0), bounds).toAlignedRect());
}

}  // namespace PelmoraApp
