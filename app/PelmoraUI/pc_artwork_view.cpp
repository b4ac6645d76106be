/*
 * Holds the inputs of a device picture and repaints when one changes. The setters go through
 * change(), which emits the one shared signal and schedules paint(); paint() then resolves the
 * artwork afresh, so no derived picture data is stored here.
 */
#include "pc_artwork_view.h"

#include "artwork_painter.h"

namespace PelmoraUI {

PcArtworkView::PcArtworkView(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    // The highlights' reach follows the size, so every new size is a new picture.
    connect(this, &QQuickItem::widthChanged, this, [this] { QQuickPaintedItem::update(); });
    connect(this, &QQuickItem::heightChanged, this, [this] { QQuickPaintedItem::update(); });
}

// An equal value returns early, so rebinding the same value neither signals nor repaints. The
// template's body lives here, so it can be used only from this file.
template <typename T>
void PcArtworkView::change(T& field, const T& value) {
    if (field == value) return;
    field = value;
    emit changed();
    update();
}

void PcArtworkView::setDeviceId(const QString& deviceId) { change(deviceId_, deviceId); }

QList<int> PcArtworkView::artworkNumbers() const {
    return {fixed_.palette, fixed_.x1, fixed_.y1, fixed_.x2, fixed_.y2};
}

void PcArtworkView::setArtworkNumbers(const QList<int>& numbers) {
    const auto inRange = [](int value, int last) { return value >= 0 && value <= last; };
    // The size is checked first so the indexing below stays in bounds, and the field is written
    // only after all five pass: [7, 3, 0, 0, 3] is taken, [8, 0, 0, 0, 0] leaves the old artwork.
    if (numbers.size() != 5 || !inRange(numbers[0], 7)) return;
    for (qsizetype i = 1; i < 5; ++i) {
        if (!inRange(numbers[i], 3)) return;
    }
    change(
        fixed_,
        PelmoraKit::Artwork{
            .palette = numbers[0], .x1 = numbers[1], .y1 = numbers[2], .x2 = numbers[3], .y2 = numbers[4]});
}

void PcArtworkView::setOffline(bool offline) { change(offline_, offline); }

void PcArtworkView::setCornerRadius(qreal radius) { change(cornerRadius_, radius); }

void PcArtworkView::setScrim(bool scrim) { change(scrim_, scrim); }

PelmoraKit::Artwork PcArtworkView::artwork() const {
    return deviceId_.isEmpty() ? fixed_ : PelmoraKit::PcCard::artwork(deviceId_);
}

void PcArtworkView::paint(QPainter* painter) {
    paintArtwork(*painter, size(), artwork(), offline_, cornerRadius_, scrim_);
}

}  // namespace PelmoraUI
