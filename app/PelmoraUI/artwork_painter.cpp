/*
 * Paints a device's picture in layers from back to front: the diagonal base, two highlights, then
 * the optional shade. Each layer fills the whole area and relies on its gradient's transparency to
 * let the lower ones through, so their order matters. The rounded clip set beforehand shapes them
 * all.
 */
#include "artwork_painter.h"

#include <QLinearGradient>
#include <QPainterPath>
#include <QRadialGradient>

#include <algorithm>

namespace PelmoraUI {
namespace {

constexpr qreal kHighlightOpacity = 0.25;
constexpr qreal kHighlightReach = 0.45;  // of the larger side
constexpr qreal kShadeStart = 0.4;       // of the height, from the top
constexpr qreal kShadeFull = 0.66;
constexpr qreal kShadeOpacity = 0.55;

// Any alpha bits in the number are ignored, so the colour is always opaque.
QColor rgb(uint32_t value) { return QColor::fromRgb(static_cast<QRgb>(value)); }

QColor white(qreal opacity) {
    QColor colour(Qt::white);
    colour.setAlphaF(static_cast<float>(opacity));
    return colour;
}

QColor black(qreal opacity) {
    QColor colour(Qt::black);
    colour.setAlphaF(static_cast<float>(opacity));
    return colour;
}

// The steps are indices into a table of fractions, not positions. The radius follows the larger
// side: an area of 400 by 200 gets 0.45 * 400 = 180. Beyond it the gradient stays at its last,
// fully transparent stop, so filling the whole area is harmless.
void paintHighlight(QPainter& painter, const QRectF& area, int xStep, int yStep) {
    const QPointF centre(area.width() * PelmoraKit::PcCard::steps[static_cast<size_t>(xStep)],
                         area.height() * PelmoraKit::PcCard::steps[static_cast<size_t>(yStep)]);
    QRadialGradient glow(centre, kHighlightReach * std::max(area.width(), area.height()));
    glow.setColorAt(0, white(kHighlightOpacity));
    glow.setColorAt(1, white(0));
    painter.fillRect(area, glow);
}

}  // namespace

void paintArtwork(QPainter& painter, const QSizeF& size, const PelmoraKit::Artwork& artwork, bool offline,
                  qreal cornerRadius, bool scrim) {
    const QRectF area(QPointF(0, 0), size);
    if (area.isEmpty()) return;
    // The palette number is used as an index without a range check, hence the precondition on the
    // artwork.
    const PelmoraKit::PcCard::ColourPair pair =
        offline ? PelmoraKit::PcCard::offline
                : PelmoraKit::PcCard::palette[static_cast<size_t>(artwork.palette)];

    // Paired with the restore at the end, so the caller gets the painter back without this clip
    // and render hint.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    QPainterPath clip;
    clip.addRoundedRect(area, cornerRadius, cornerRadius);
    painter.setClipPath(clip);

    QLinearGradient base(area.topLeft(), area.bottomRight());
    base.setColorAt(0, rgb(pair.first));
    base.setColorAt(1, rgb(pair.second));
    painter.fillRect(area, base);

    paintHighlight(painter, area, artwork.x1, artwork.y1);
    paintHighlight(painter, area, artwork.x2, artwork.y2);

    if (scrim) {
        // For a height of 200 the shade is clear down to 80, darkens until 132 and then stays even
        // to the bottom.
        QLinearGradient shade(area.topLeft(), area.bottomLeft());
        shade.setColorAt(0, black(0));
        shade.setColorAt(kShadeStart, black(0));
        shade.setColorAt(kShadeFull, black(kShadeOpacity));
        shade.setColorAt(1, black(kShadeOpacity));
        painter.fillRect(area, shade);
    }
    painter.restore();
}

}  // namespace PelmoraUI
