// The main of the live PelmoraApp test programs: the program moves into a network of its own
// (before its second thread starts), starts an X server for its windows and runs the tests
// on a QGuiApplication there, on X11 with the software scene graph, as on a desktop.

#include <QtQml/qqmlextensionplugin.h>
#include <QGuiApplication>
#include <QQuickStyle>

#include <gtest/gtest.h>

#include <cstdio>

#include "application_names.h"
#include "client_desktop.h"
#include "support/live_desktop.h"

Q_IMPORT_QML_PLUGIN(Pelmora_UIPlugin)
Q_IMPORT_QML_PLUGIN(Pelmora_AppPlugin)

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

    std::string failure;
    const auto desktop = PelmoraDemo::ClientDesktop::start(PelmoraDemo::ClientDesktop::Display::Own, failure);
    if (!desktop) {
        std::fprintf(stderr, "%s\n", failure.c_str());
        return 1;
    }
    PelmoraApp::test::LiveDesktop::display = desktop->display();
    PelmoraApp::test::LiveDesktop::privateNetworkFailure = desktop->networkFailure();
    QQuickStyle::setStyle("Basic");
    QGuiApplication app(argc, argv);
    PelmoraApp::nameApplication();
    const int result = RUN_ALL_TESTS();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return result;
}
