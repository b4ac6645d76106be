// The main of the live PelmoraApp test programs: the program moves into a network of its own
// (before its second thread starts), starts an X server for its windows and runs the tests
// on a QGuiApplication there, on X11 with the software scene graph, as on a desktop.

#include <QtQml/qqmlextensionplugin.h>
#include <QDir>
#include <QGuiApplication>
#include <QQuickStyle>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "support/live_desktop.h"
#include "support/live_servers.h"
#include "support/private_network.h"

Q_IMPORT_QML_PLUGIN(Pelmora_UIPlugin)
Q_IMPORT_QML_PLUGIN(Pelmora_AppPlugin)

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

    PelmoraApp::test::LiveDesktop::privateNetworkFailure = pelmora::test::enter_private_network();
    auto display = pelmora::test::XvfbDisplay::start(1600, 1000);
    if (!display) {
        std::fprintf(stderr, "Xvfb did not start for the client's windows\n");
        return 1;
    }
    PelmoraApp::test::LiveDesktop::display = display->name();
    // The application's settings and runtime files stay inside the test.
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", QDir(home.path()).filePath("config").toUtf8());
    qputenv("XDG_RUNTIME_DIR", home.path().toUtf8());
    qputenv("DISPLAY", QByteArray::fromStdString(display->name()));
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("QT_QUICK_BACKEND", "software");
    QQuickStyle::setStyle("Basic");
    QGuiApplication app(argc, argv);
    QGuiApplication::setOrganizationName("Pelmora");
    QGuiApplication::setApplicationName("Pelmora");
    const int result = RUN_ALL_TESTS();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return result;
}
