#pragma once
// Finding the items of a window's QML and what assistive technology hears of them.

#include <QAccessible>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>

#include <utility>
#include <vector>

namespace PelmoraApp::test {

// The item with this object name anywhere in the window; null when there is none.
[[nodiscard]] QQuickItem* item(const QQuickWindow& window, const QString& objectName);
// The same, failing the test when it is missing.
[[nodiscard]] QQuickItem& need(const QQuickWindow& window, const QString& objectName);

// Role and name of every item under `root` that is visible and tells assistive technology
// something (a role other than a plain client area), in the order of the item tree.
[[nodiscard]] std::vector<std::pair<QAccessible::Role, QString>> accessibleParts(QQuickItem& root);

// Types `text` into the window's focused item, one character at a time.
void typeText(QQuickWindow& window, const QString& text);

// Clicks the middle of the item with the left button.
void click(QQuickItem& item);

}  // namespace PelmoraApp::test
