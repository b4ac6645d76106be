/*
 * Builds a window around a QML snippet and finds items or objects in it by object name. The
 * constructor adds the imports, creates the item, ties it to the window and waits until the window
 * is exposed. A snippet that does not load records a test failure and leaves the root null and the
 * window unshown. Named searches walk the visual tree and the QObject tree, because neither holds
 * everything.
 */
#include "support/qml_scene.h"

#include <QQmlComponent>
#include <QTest>

#include <chrono>
#include <stdexcept>

#include <gtest/gtest.h>

#include "qml_imports.h"
#include "support/items.h"

namespace PelmoraApp::test {

QmlScene::QmlScene(const QByteArray& qml, const QVariantMap& properties, QSize size) {
    PelmoraUI::addModuleImportPath(engine);
    QQmlComponent component(&engine);
    component.setData(
        "import QtQuick\nimport QtQuick.Controls.Basic\nimport Pelmora.UI\nimport Pelmora.App\n" + qml,
        QUrl("qrc:/scene.qml"));
    if (component.isError()) {
        ADD_FAILURE() << qPrintable(component.errorString());
        return;
    }
    // Initial properties are set before creation completes, so the snippet may declare them as
    // required.
    QObject* made = component.createWithInitialProperties(properties);
    root_ = qobject_cast<QQuickItem*>(made);
    EXPECT_TRUE(root_ != nullptr) << qPrintable(component.errorString());
    if (root_ == nullptr) {
        // A snippet whose root is a plain QtObject is created but fails the cast, and nothing else
        // owns it yet.
        delete made;
        return;
    }
    // A child of the window, so that the window's findChild reaches it.
    root_->setParent(&window);
    // The visual parent is separate from the QObject parent: without it the item would be neither
    // drawn nor reached by findVisual().
    root_->setParentItem(window.contentItem());
    window.resize(size);
    root_->setSize(size);
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
}

QmlScene::~QmlScene() {
    // The items go before the engine that made them.
    delete root_;
}

namespace {

// Depth first, the item itself included; of several items with the same name the first one met
// wins.
QQuickItem* findVisual(QQuickItem& item, const QString& objectName) {
    if (item.objectName() == objectName) return &item;
    for (QQuickItem* child : item.childItems()) {
        if (QQuickItem* found = findVisual(*child, objectName)) return found;
    }
    return nullptr;
}

}  // namespace

QQuickItem* lookup(const QQuickWindow& window, const QString& objectName) {
    // Repeater and Loader delegates are not the QObject children of what made them: the item
    // tree holds them (popups too, in the window's overlay).
    if (QQuickItem* found = findVisual(*window.contentItem(), objectName)) return found;
    return item(window, objectName);
}

QQuickItem* QmlScene::lookup(const QString& objectName) { return test::lookup(window, objectName); }

QQuickItem& QmlScene::find(const QString& objectName) {
    if (QQuickItem* found = lookup(objectName)) return *found;
    return need(window, objectName);
}

QObject& QmlScene::object(const QString& objectName) {
    // The reverse order of lookup(): QObject children first, which finds popups, then the visual
    // tree for delegates.
    QObject* found = window.findChild<QObject*>(objectName, Qt::FindChildrenRecursively);
    if (found == nullptr) found = findVisual(*window.contentItem(), objectName);
    if (found == nullptr) {
        ADD_FAILURE() << "no object " << objectName.toStdString();
        throw std::runtime_error("missing object " + objectName.toStdString());
    }
    return *found;
}

void QmlScene::resize(int width, int height) {
    window.resize(width, height);
    if (root_ != nullptr) root_->setSize(QSizeF(width, height));
    const QSize wanted(width, height);
    // The platform may apply the size late or not at all; after five seconds the loop gives up and
    // the expectation below fails instead of the test hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (window.size() != wanted && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_EQ(window.size(), wanted);
    QCoreApplication::processEvents();
}

}  // namespace PelmoraApp::test
