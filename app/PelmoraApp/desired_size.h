#pragma once
// The desktop size a session window asks for: its content size in device-independent pixels
// at scale 100, or, with the high-density preference on a screen of device pixel ratio 2 or
// more, in physical pixels at scale 200. The width is made even (the RDP server needs it);
// the height may stay odd. Pure.

#include <QSizeF>

#include "connect_flow_model.h"

namespace PelmoraApp {

[[nodiscard]] PelmoraKit::ConnectFlowModel::DesktopSize desiredSizeFor(const QSizeF& contentSize,
                                                                       double devicePixelRatio, bool retina);

}  // namespace PelmoraApp
