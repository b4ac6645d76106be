// The main of every PelmoraApp test program: the tests run on a QGuiApplication's thread,
// offscreen with the software scene graph and the Basic style unless the environment says
// otherwise, with the application's QML modules linked in.

#include <QtQml/qqmlextensionplugin.h>
#include <QGuiApplication>
#include <QQuickStyle>

#include <gtest/gtest.h>

Q_IMPORT_QML_PLUGIN(Pelmora_UIPlugin)
Q_IMPORT_QML_PLUGIN(Pelmora_AppPlugin)

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
    QQuickStyle::setStyle("Basic");
    QGuiApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int result = RUN_ALL_TESTS();
    // Objects the tests handed to deleteLater go before the leak check at exit.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return result;
}
