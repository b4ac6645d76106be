/*
 * Flows items into rows in two steps: flowMeasure finds the size the rows need, then flowPlace
 * computes a rectangle for each item. Both must keep the same capping and wrapping rule, or
 * children would not fit the height that was measured. FlowLayout applies them in updatePolish;
 * child, spacing and width changes only request a polish, so several changes before a frame cost
 * one pass.
 */
#include "flow_layout.h"

#include <algorithm>
#include <limits>

namespace PelmoraUI {

// With width 100 and spacing 8, items 60 and 32 wide share a row, since 68 + 32 is exactly 100; an
// item of 33 would start a second row.
QSizeF flowMeasure(std::span<const QSizeF> ideal, std::optional<qreal> width, qreal spacing) {
    const qreal limit = width.value_or(std::numeric_limits<qreal>::infinity());
    qreal x = 0;
    qreal y = 0;
    qreal rowHeight = 0;
    qreal widest = 0;
    for (const QSizeF& size : ideal) {
        const qreal w = std::min(size.width(), limit);
        if (x > 0 && x + w > limit) {
            y += rowHeight + spacing;
            x = 0;
            rowHeight = 0;
        }
        rowHeight = std::max(rowHeight, size.height());
        x += w + spacing;
        // x already includes the gap after this item, which is taken off so that a row does not
        // end in spacing.
        widest = std::max(widest, x - spacing);
    }
    return {width.value_or(widest), ideal.empty() ? 0 : y + rowHeight};
}

std::vector<QRectF> flowPlace(std::span<const QSizeF> ideal, const QRectF& bounds, qreal spacing) {
    std::vector<QRectF> placed;
    placed.reserve(ideal.size());
    qreal x = bounds.left();
    qreal y = bounds.top();
    qreal rowHeight = 0;
    for (const QSizeF& size : ideal) {
        const qreal w = std::min(bounds.width(), size.width());
        if (x > bounds.left() && x + w > bounds.right()) {
            x = bounds.left();
            y += rowHeight + spacing;
            rowHeight = 0;
        }
        placed.emplace_back(x, y, w, size.height());
        x += w + spacing;
        rowHeight = std::max(rowHeight, size.height());
    }
    return placed;
}

FlowLayout::FlowLayout(QQuickItem* parent) : QQuickItem(parent) {}

void FlowLayout::setSpacing(qreal spacing) {
    if (spacing == spacing_) return;
    spacing_ = spacing;
    emit spacingChanged();
    polish();
}

QList<QQuickItem*> FlowLayout::laidOutChildren() const {
    QList<QQuickItem*> children;
    for (QQuickItem* child : childItems()) {
        // A Repeater is an item too and would take an empty place plus a gap. isVisible() also
        // counts hidden ancestors, so a pass run while the layout is hidden finds no children.
        if (child->isVisible() && !child->inherits("QQuickRepeater")) children.append(child);
    }
    return children;
}

void FlowLayout::watch(QQuickItem* child) {
    // A child that changes its ideal size or shows or hides moves its followers.
    connect(child, &QQuickItem::implicitWidthChanged, this, &QQuickItem::polish, Qt::UniqueConnection);
    connect(child, &QQuickItem::implicitHeightChanged, this, &QQuickItem::polish, Qt::UniqueConnection);
    connect(child, &QQuickItem::visibleChanged, this, &QQuickItem::polish, Qt::UniqueConnection);
}

void FlowLayout::itemChange(ItemChange change, const ItemChangeData& value) {
    if (change == ItemChildAddedChange) {
        watch(value.item);
        polish();
    } else if (change == ItemChildRemovedChange) {
        // Without this, a child moved to another parent would go on requesting passes here.
        disconnect(value.item, nullptr, this, nullptr);
        polish();
    }
    QQuickItem::itemChange(change, value);
}

void FlowLayout::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    // Only the width decides where rows break; reacting to height would add needless passes.
    if (newGeometry.width() != oldGeometry.width()) polish();
}

void FlowLayout::updatePolish() {
    const QList<QQuickItem*> children = laidOutChildren();
    std::vector<QSizeF> ideal;
    ideal.reserve(children.size());
    for (QQuickItem* child : children) ideal.emplace_back(child->implicitWidth(), child->implicitHeight());

    // Without a width of its own the layout measures with the width left open.
    const std::optional<qreal> proposed = widthValid() ? std::optional(width()) : std::nullopt;
    const QSizeF needed = flowMeasure(ideal, proposed, spacing_);
    // When no width is set, this also changes the item's actual width, so geometryChange requests
    // another pass, which measures the same and settles.
    setImplicitSize(needed.width(), needed.height());

    const QRectF bounds(0, 0, proposed.value_or(needed.width()), needed.height());
    const std::vector<QRectF> placed = flowPlace(ideal, bounds, spacing_);
    for (qsizetype i = 0; i < children.size(); ++i) {
        children[i]->setPosition(placed[static_cast<size_t>(i)].topLeft());
        children[i]->setSize(placed[static_cast<size_t>(i)].size());
    }
}

}  // namespace PelmoraUI
