#include "desired_size.h"

#include <algorithm>
#include <cmath>

namespace PelmoraApp {
namespace {

// Truncated toward zero, and kept where an RDP size can go (NaN counts as 0).
int64_t wholePixels(double value) {
    if (!(value > 0)) return 0;
    return static_cast<int64_t>(std::min(value, 65535.0));
}

}  // namespace

PelmoraKit::ConnectFlowModel::DesktopSize desiredSizeFor(const QSizeF& contentSize, double devicePixelRatio,
                                                         bool retina) {
    const bool physical = retina && devicePixelRatio >= 2;
    const double factor = physical ? devicePixelRatio : 1.0;
    const int64_t width = wholePixels(contentSize.width() * factor) & ~int64_t{1};
    const int64_t height = wholePixels(contentSize.height() * factor);
    return {width, height, physical ? 200 : 100};
}

}  // namespace PelmoraApp
