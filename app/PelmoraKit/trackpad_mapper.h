#pragma once
// Makes a touch surface act like a laptop trackpad over the remote desktop: a remote cursor of
// its own moved by one-finger pans, two-finger pans as the wheel, taps as clicks. A plain
// value; it sends nothing itself.
//
// Deltas, sizes, the speed and the scroll scale that are not finite give no input and leave
// the cursor where it was.

#include "float_geometry.h"
#include "rdp_input.h"

#include <vector>

namespace PelmoraKit {

class TrackpadMapper {
public:
    // The cursor starts at the middle pixel, (⌊width / 2⌋, ⌊height / 2⌋).
    TrackpadMapper(SizeF desktop, double speed);

    [[nodiscard]] SizeF desktop() const { return desktop_; }
    [[nodiscard]] PointF cursor() const { return cursor_; }
    [[nodiscard]] double speed() const { return speed_; }
    void setSpeed(double speed) { speed_ = speed; }
    // Wheel units per point of two-finger pan.
    [[nodiscard]] double scrollScale() const { return scrollScale_; }
    void setScrollScale(double scale) { scrollScale_ = scale; }

    // The remote desktop changed size: the cursor moves inside it.
    void resize(SizeF desktop);

    // Fewer than two fingers move the cursor by speed × (dx, dy) (one mouseMove); two or more
    // turn the pan into one wheel event at the cursor, or nothing when both amounts round to 0.
    [[nodiscard]] std::vector<pelmora::RdpInput> pan(double dx, double dy, int fingers);
    // Right click for two or more fingers, else left.
    [[nodiscard]] std::vector<pelmora::RdpInput> tap(int fingers) const;
    [[nodiscard]] std::vector<pelmora::RdpInput> longPress() const;
    [[nodiscard]] std::vector<pelmora::RdpInput> beginDrag() const;
    [[nodiscard]] std::vector<pelmora::RdpInput> endDrag() const;

private:
    [[nodiscard]] PointF clamped(PointF point) const;
    [[nodiscard]] std::vector<pelmora::RdpInput> click(pelmora::MouseButton button) const;
    [[nodiscard]] std::vector<pelmora::RdpInput> button(pelmora::MouseButton button, bool down) const;

    SizeF desktop_;  // remote desktop, pixels
    double speed_;   // pointer speed factor
    PointF cursor_;  // remote pointer, inside the last finite desktop size
    double scrollScale_ = 4.0;
};

}  // namespace PelmoraKit
