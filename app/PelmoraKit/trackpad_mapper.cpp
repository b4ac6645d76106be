#include "trackpad_mapper.h"

#include <cmath>

namespace PelmoraKit {
namespace {

// Into 0 ... extent − 1; an upper bound below 0 (or not a number) counts as 0, and so does a
// value that is not a number.
double clampToAxis(double value, double extent) {
    double upper = extent - 1;
    if (!(upper >= 0)) upper = 0;
    if (!(value >= 0)) return 0;
    return value > upper ? upper : value;
}

// Pixels sent are the cursor's coordinates with the fraction cut off.
int64_t pixel(double coordinate) { return saturatedInt64(std::trunc(coordinate)); }

}  // namespace

TrackpadMapper::TrackpadMapper(SizeF desktop, double speed) : desktop_(desktop), speed_(speed) {
    if (desktop.finite()) cursor_ = clamped({std::floor(desktop.width / 2), std::floor(desktop.height / 2)});
}

PointF TrackpadMapper::clamped(PointF point) const {
    return {clampToAxis(point.x, desktop_.width), clampToAxis(point.y, desktop_.height)};
}

void TrackpadMapper::resize(SizeF desktop) {
    desktop_ = desktop;
    // A size that is not finite silences the mapper until the next one; the cursor waits.
    if (desktop.finite()) cursor_ = clamped(cursor_);
}

std::vector<pelmora::RdpInput> TrackpadMapper::pan(double dx, double dy, int fingers) {
    if (!std::isfinite(dx) || !std::isfinite(dy) || !desktop_.finite()) return {};
    if (fingers < 2) {
        if (!std::isfinite(speed_)) return {};
        cursor_ = clamped({cursor_.x + speed_ * dx, cursor_.y + speed_ * dy});
        return {pelmora::RdpInput::mouseMove(pixel(cursor_.x), pixel(cursor_.y))};
    }
    if (!std::isfinite(scrollScale_)) return {};
    // std::round takes halves away from zero.
    const int64_t horizontal = saturatedInt64(std::round(-dx * scrollScale_));
    const int64_t vertical = saturatedInt64(std::round(dy * scrollScale_));
    if (horizontal == 0 && vertical == 0) return {};
    return {pelmora::RdpInput::wheel(horizontal, vertical, pixel(cursor_.x), pixel(cursor_.y))};
}

std::vector<pelmora::RdpInput> TrackpadMapper::tap(int fingers) const {
    return click(fingers >= 2 ? pelmora::MouseButton::right : pelmora::MouseButton::left);
}

std::vector<pelmora::RdpInput> TrackpadMapper::longPress() const {
    return click(pelmora::MouseButton::right);
}

std::vector<pelmora::RdpInput> TrackpadMapper::beginDrag() const {
    return button(pelmora::MouseButton::left, true);
}

std::vector<pelmora::RdpInput> TrackpadMapper::endDrag() const {
    return button(pelmora::MouseButton::left, false);
}

std::vector<pelmora::RdpInput> TrackpadMapper::click(pelmora::MouseButton which) const {
    if (!desktop_.finite()) return {};
    const int64_t x = pixel(cursor_.x);
    const int64_t y = pixel(cursor_.y);
    return {pelmora::RdpInput::mouseButton(which, true, x, y),
            pelmora::RdpInput::mouseButton(which, false, x, y)};
}

std::vector<pelmora::RdpInput> TrackpadMapper::button(pelmora::MouseButton which, bool down) const {
    if (!desktop_.finite()) return {};
    return {pelmora::RdpInput::mouseButton(which, down, pixel(cursor_.x), pixel(cursor_.y))};
}

}  // namespace PelmoraKit
