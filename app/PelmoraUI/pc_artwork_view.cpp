#include "pc_artwork_view.h"

#include "artwork_painter.h"

namespace PelmoraUI {

PcArtworkView::PcArtworkView(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    // The highlights' reach follows the size, so every new size is a new picture.
    connect(this, &QQuickItem::widthChanged, this, [this] { QQuickPaintedItem::update(); });
    connect(this, &QQuickItem::heightChanged, this, [this] { QQuickPaintedItem::update(); });
}

void PcArtworkView::update(bool differs) {
    if (!differs) return;
    emit changed();
    QQuickPaintedItem::update();
}

void PcArtworkView::setDeviceId(const QString& deviceId) {
    const bool differs = deviceId != deviceId_;
    deviceId_ = deviceId;
    update(differs);
}

QList<int> PcArtworkView::artworkNumbers() const {
    return {fixed_.palette, fixed_.x1, fixed_.y1, fixed_.x2, fixed_.y2};
}

void PcArtworkView::setArtworkNumbers(const QList<int>& numbers) {
    const auto inRange = [](int value, int last) { return value >= 0 && value <= last; };
    if (numbers.size() != 5 || !inRange(numbers[0], 7)) return;
    for (qsizetype i = 1; i < 5; ++i) {
        if (!inRange(numbers[i], 3)) return;
    }
    const PelmoraKit::Artwork art{
        .palette = numbers[0], .x1 = numbers[1], .y1 = numbers[2], .x2 = numbers[3], .y2 = numbers[4]};
    const bool differs = art != fixed_;
    fixed_ = art;
    update(differs);
}

void PcArtworkView::setOffline(bool offline) {
    const bool differs = offline != offline_;
    offline_ = offline;
    update(differs);
}

void PcArtworkView::setCornerRadius(qreal radius) {
    const bool differs = radius != cornerRadius_;
    cornerRadius_ = radius;
    update(differs);
}

void PcArtworkView::setScrim(bool scrim) {
    const bool differs = scrim != scrim_;
    scrim_ = scrim;
    update(differs);
}

PelmoraKit::Artwork PcArtworkView::artwork() const {
    return deviceId_.isEmpty() ? fixed_ : PelmoraKit::PcCard::artwork(deviceId_);
}

void PcArtworkView::paint(QPainter* painter) {
    paintArtwork(*painter, size(), artwork(), offline_, cornerRadius_, scrim_);
}

}  // namespace PelmoraUI
