#pragma once
// Where the remote desktop's picture lies in the session view and which desktop pixel a
// point of the view stands for. The picture keeps its proportions, is centred and leaves
// black bars; a point in a bar lands on the nearest desktop edge. Pure functions.

#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QSizeF>

#include "pixel_geometry.h"

namespace PelmoraApp {

// The picture's rectangle in a view of `bounds` (origin at 0, 0): the desktop scaled by the
// smaller of the two ratios, centred. The whole view when a side of `desktop` is not above 0.
[[nodiscard]] QRectF pictureRect(const QSizeF& bounds, const QSizeF& desktop);

// The desktop pixel under `point`: each coordinate scaled from the picture to the desktop,
// held to 0 … side − 1 and truncated. (0, 0) when the picture or the desktop has no area.
[[nodiscard]] pelmora::PixelPoint desktopPoint(const QPointF& point, const QRectF& picture,
                                               const QSizeF& desktop);

// The view pixels that show the desktop rectangle `dirty`, widened by one pixel on each side
// for the smoothing of a scaled picture and held to the view's `bounds`.
[[nodiscard]] QRect viewRectOf(const pelmora::PixelRect& dirty, const QRectF& picture, const QSizeF& desktop,
                               const QSizeF& bounds);

}  // namespace PelmoraApp
