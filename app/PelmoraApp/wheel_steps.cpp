#include "wheel_steps.h"

#include <algorithm>
#include <cmath>

namespace PelmoraApp {

WheelStep WheelSteps::precise(const QPointF& pixels) {
    return take(remainder_.x() - 4 * pixels.x(), remainder_.y() + 4 * pixels.y());
}

WheelStep WheelSteps::notched(const QPointF& angle) {
    // Qt's angle is already 120 per notch; earlier fractions are not added to a notch.
    return take(-angle.x(), angle.y());
}

WheelStep WheelSteps::take(double x, double y) {
    // Far beyond any wheel, and inside what an integer holds.
    constexpr double kLimit = 1e9;
    if (!std::isfinite(x) || !std::isfinite(y)) return {};
    x = std::clamp(x, -kLimit, kLimit);
    y = std::clamp(y, -kLimit, kLimit);
    const double dx = std::trunc(x);
    const double dy = std::trunc(y);
    remainder_ = QPointF(x - dx, y - dy);
    return WheelStep{static_cast<int64_t>(dx), static_cast<int64_t>(dy)};
}

}  // namespace PelmoraApp
