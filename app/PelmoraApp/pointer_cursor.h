#pragma once
// The local cursor for a remote pointer shape: blank when the pointer is hidden, the arrow
// when the shape has no image, else the image scaled with the picture (never below half its
// size) with its hot spot scaled alike. Main thread only (cursors need the GUI application).

#include <QCursor>

#include "rdp_pointer.h"

namespace PelmoraApp {

// The factor pointer images are drawn at: picture width ÷ desktop width, at least 0.5; 1
// when the desktop has no width.
[[nodiscard]] double pointerScale(double pictureWidth, double desktopWidth);

[[nodiscard]] QCursor cursorFor(const pelmora::RdpPointer& pointer, double scale);

}  // namespace PelmoraApp
