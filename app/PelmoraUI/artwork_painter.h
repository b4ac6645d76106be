#pragma once
// The generated picture of a device: a diagonal gradient between the two colours of its
// palette pair (the grey pair while it is offline), two soft white highlights where its
// artwork puts them and, for white text on top, an optional dark shade over the lower part;
// all clipped to a rounded rectangle. The picture depends only on the artwork, so the same
// device id draws the same picture everywhere. Any thread, any paint device.

#include <QPainter>
#include <QSizeF>

#include "pc_card.h"

namespace PelmoraUI {

// Paints the picture into the rectangle (0, 0, size). `artwork` must come from
// PcCard::artwork (palette 0 to 7, steps 0 to 3).
void paintArtwork(QPainter& painter, const QSizeF& size, const PelmoraKit::Artwork& artwork, bool offline,
                  qreal cornerRadius, bool scrim);

}  // namespace PelmoraUI
