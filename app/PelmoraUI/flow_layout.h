#pragma once
// A layout that places its children left to right in their ideal (implicit) sizes and wraps
// them into further rows. Unlike Qt's Flow it caps each child at the available width: a child
// wider than the layout gets a row of its own and only the layout's width. A row wraps only
// when it already holds a child, so no row is ever empty. Children of one row share their top
// edge; `spacing` separates neighbours in a row and consecutive rows. Main thread only.

#include <QtQml/qqmlregistration.h>
#include <QQuickItem>
#include <QRectF>
#include <QSizeF>

#include <optional>
#include <span>
#include <vector>

namespace PelmoraUI {

// The size the children need: `width` is the proposed width, none when it is left open (all
// children then fit one row). With a proposed width the result has that width.
[[nodiscard]] QSizeF flowMeasure(std::span<const QSizeF> ideal, std::optional<qreal> width, qreal spacing);

// Where each child goes inside `bounds`, with the size it is offered.
[[nodiscard]] std::vector<QRectF> flowPlace(std::span<const QSizeF> ideal, const QRectF& bounds,
                                            qreal spacing);

class FlowLayout : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(qreal spacing READ spacing WRITE setSpacing NOTIFY spacingChanged)

public:
    explicit FlowLayout(QQuickItem* parent = nullptr);

    [[nodiscard]] qreal spacing() const { return spacing_; }
    void setSpacing(qreal spacing);

signals:
    void spacingChanged();

protected:
    void itemChange(ItemChange change, const ItemChangeData& value) override;
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
    void updatePolish() override;

private:
    // The children that take part: visible items, not the Repeaters that make them.
    [[nodiscard]] QList<QQuickItem*> laidOutChildren() const;
    void watch(QQuickItem* child);

    qreal spacing_ = 8;
};

}  // namespace PelmoraUI
