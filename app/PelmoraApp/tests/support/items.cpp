/*
 * Walks a window's visual item tree, depth first in childItems() order, to find items or list
 * their accessible parts. Lookups start at contentItem and differ on a miss: item() gives null,
 * need() throws. Typed keys and clicks are sent to the window, which passes them on to its items.
 */
#include "support/items.h"

#include <QTest>

#include <gtest/gtest.h>

namespace PelmoraApp::test {

namespace {

// Delegates of views are in the item tree only, not among the window's QObject children.
QQuickItem* findInTree(QQuickItem& root, const QString& objectName) {
    // The root itself can match, and a parent wins over its descendants when names repeat.
    if (root.objectName() == objectName) return &root;
    for (QQuickItem* child : root.childItems()) {
        if (QQuickItem* found = findInTree(*child, objectName)) return found;
    }
    return nullptr;
}

}  // namespace

QQuickItem* item(const QQuickWindow& window, const QString& objectName) {
    return findInTree(*window.contentItem(), objectName);
}

QQuickItem& need(const QQuickWindow& window, const QString& objectName) {
    QQuickItem* found = item(window, objectName);
    EXPECT_TRUE(found != nullptr) << "no item " << objectName.toStdString();
    // EXPECT_TRUE only records the failure; the throw keeps a null from becoming a reference.
    if (found == nullptr) throw std::runtime_error("missing item " + objectName.toStdString());
    return *found;
}

namespace {

void collect(QQuickItem& item, std::vector<std::pair<QAccessible::Role, QString>>& parts) {
    // A hidden item ends the walk for its whole subtree, whereas a role filtered out below drops
    // only the item itself.
    if (!item.isVisible()) return;
    if (QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&item)) {
        const QAccessible::Role role = face->role();
        if (role != QAccessible::Client && role != QAccessible::NoRole && role != QAccessible::Pane) {
            parts.emplace_back(role, face->text(QAccessible::Name));
        }
    }
    for (QQuickItem* child : item.childItems()) collect(*child, parts);
}

}  // namespace

std::vector<std::pair<QAccessible::Role, QString>> accessibleParts(QQuickItem& root) {
    std::vector<std::pair<QAccessible::Role, QString>> parts;
    collect(root, parts);
    return parts;
}

void typeText(QQuickWindow& window, const QString& text) {
    for (const QChar c : text) QTest::keyClick(&window, c.toLatin1());
}

void click(QQuickItem& item) {
    const QPointF centre = item.mapToScene(QPointF(item.width() / 2, item.height() / 2));
    QTest::mouseClick(item.window(), Qt::LeftButton, {}, centre.toPoint());
}

}  // namespace PelmoraApp::test
