/*
 * Draws a named SVG from the resources as a single-colour shape. Setting the name reads the file
 * once for its proportions and derives the implicit size; paint() reads it again, renders it into
 * a temporary image and tints that. No renderer or image is kept between paints, so name and
 * colour are the only state.
 */
#include "symbol_icon.h"

#include <QFile>
#include <QImage>
#include <QPainter>
#include <QQuickWindow>
#include <QSvgRenderer>

#include <cmath>

namespace PelmoraUI {
namespace {

constexpr qreal kImplicitHeight = 16;

}  // namespace

SymbolIcon::SymbolIcon(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    connect(this, &QQuickItem::widthChanged, this, [this] { update(); });
    connect(this, &QQuickItem::heightChanged, this, [this] { update(); });
}

QString SymbolIcon::symbolPath(const QString& name) {
    return QStringLiteral(":/qt/qml/Pelmora/UI/symbols/%1.svg").arg(name);
}

bool SymbolIcon::exists(const QString& name) { return !name.isEmpty() && QFile::exists(symbolPath(name)); }

void SymbolIcon::setName(const QString& name) {
    if (name == name_) return;
    name_ = name;
    QSvgRenderer renderer(symbolPath(name));
    // A 20 by 10 symbol gets the implicit size 32 by 16. An invalid file yields an empty size, so
    // the height test also prevents a division by zero. The size is set before nameChanged, so
    // handlers already see it.
    const QSizeF own = renderer.isValid() ? QSizeF(renderer.defaultSize()) : QSizeF();
    if (own.height() > 0) {
        setImplicitSize(kImplicitHeight * own.width() / own.height(), kImplicitHeight);
    } else {
        setImplicitSize(0, 0);
    }
    emit nameChanged();
    update();
}

void SymbolIcon::setColor(const QColor& color) {
    if (color == color_) return;
    color_ = color;
    emit colorChanged();
    update();
}

void SymbolIcon::paint(QPainter* painter) {
    QSvgRenderer renderer(symbolPath(name_));
    if (!renderer.isValid() || width() <= 0 || height() <= 0) return;
    QSizeF target = QSizeF(renderer.defaultSize()).scaled(size(), Qt::KeepAspectRatio);
    const QRectF place(QPointF((width() - target.width()) / 2, (height() - target.height()) / 2), target);

    // The symbol's shape in the device's pixels, then filled with the one colour.
    const qreal ratio = window() != nullptr ? window()->effectiveDevicePixelRatio() : 1.0;
    // Rounded up so a fractional size loses no edge pixels: 15 wide at ratio 1.5 is 22.5, hence
    // 23.
    QImage shape(
        QSize(static_cast<int>(std::ceil(width() * ratio)), static_cast<int>(std::ceil(height() * ratio))),
        QImage::Format_ARGB32_Premultiplied);
    // Lets the painter below work in item coordinates while filling device pixels.
    shape.setDevicePixelRatio(ratio);
    shape.fill(Qt::transparent);
    {
        QPainter shapePainter(&shape);
        shapePainter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&shapePainter, place);
        // SourceIn keeps the alpha already drawn and replaces its colour, so the SVG's own colours
        // do not matter. The inner scope ends this painter before the image is drawn.
        shapePainter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        shapePainter.fillRect(QRectF(QPointF(0, 0), size()), color_);
    }
    painter->drawImage(QPointF(0, 0), shape);
}

}  // namespace PelmoraUI
