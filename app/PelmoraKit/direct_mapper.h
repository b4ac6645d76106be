#pragma once
// Makes a touch surface act like a touch screen: the finger's place in the view, where the
// desktop is drawn scaled to fit and centred, is the pointer's place on the remote desktop.
// A plain value; it sends nothing itself.

#include "float_geometry.h"
#include "pixel_geometry.h"
#include "rdp_input.h"

#include <vector>

namespace PelmoraKit {

class DirectMapper {
public:
    DirectMapper(SizeF view, SizeF desktop) : view_(view), desktop_(desktop) {}

    [[nodiscard]] SizeF view() const { return view_; }
    void setView(SizeF view) { view_ = view; }
    [[nodiscard]] SizeF desktop() const { return desktop_; }
    void setDesktop(SizeF desktop) { desktop_ = desktop; }

    // Where the desktop is drawn: scaled by the smaller of the two view-to-desktop ratios and
    // centred; the whole view while the desktop has no extent.
    [[nodiscard]] RectF pictureRect() const;

    // The desktop pixel under a view point; points outside the picture land on its nearest
    // edge pixel. An axis on which the picture has no extent (a view of zero width or height)
    // maps to 0, or to −1 on a desktop without pixels.
    [[nodiscard]] pelmora::PixelPoint desktopPoint(PointF point) const;

    // A point, view or desktop that is not finite gives no input.
    [[nodiscard]] std::vector<pelmora::RdpInput> tap(PointF at) const;
    [[nodiscard]] std::vector<pelmora::RdpInput> dragBegan(PointF at) const;
    [[nodiscard]] std::vector<pelmora::RdpInput> dragMoved(PointF to) const;
    [[nodiscard]] std::vector<pelmora::RdpInput> dragEnded(PointF at) const;

private:
    [[nodiscard]] bool usable(PointF point) const;

    SizeF view_;     // the view that shows the desktop, points
    SizeF desktop_;  // remote desktop, pixels
};

}  // namespace PelmoraKit
