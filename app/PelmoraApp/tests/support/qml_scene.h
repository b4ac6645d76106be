#pragma once
// A piece of QML (one item, importing QtQuick, the Basic controls, Pelmora.UI and Pelmora.App)
// in a window of its own, shown, with the initial properties the test gives it.

#include <QByteArray>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSize>
#include <QString>
#include <QVariantMap>

#include <memory>

namespace PelmoraApp::test {

// The item with this object name in the window's item tree (Repeater and Loader delegates and
// popups included), else among the window's objects; null when there is none.
[[nodiscard]] QQuickItem* lookup(const QQuickWindow& window, const QString& objectName);

class QmlScene {
public:
    explicit QmlScene(const QByteArray& qml, const QVariantMap& properties = {}, QSize size = {480, 320});
    ~QmlScene();
    QmlScene(const QmlScene&) = delete;
    QmlScene& operator=(const QmlScene&) = delete;

    // The item the QML made, filling the window; null when it did not load (the test has
    // failed then).
    [[nodiscard]] QQuickItem* root() const { return root_; }
    // The item with this object name in the item tree or among the window's objects; null when
    // there is none.
    [[nodiscard]] QQuickItem* lookup(const QString& objectName);
    // The same; fails
    // the test (and throws) when there is none.
    [[nodiscard]] QQuickItem& find(const QString& objectName);
    // Any object with this object name under the window (popups are no items); fails the test
    // (and throws) when there is none.
    [[nodiscard]] QObject& object(const QString& objectName);
    // Resizes the window and the item and runs events until both have the size.
    void resize(int width, int height);

    QQmlEngine engine;
    QQuickWindow window;

private:
    QQuickItem* root_ = nullptr;
};

}  // namespace PelmoraApp::test
