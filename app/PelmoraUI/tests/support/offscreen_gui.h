#pragma once
// The body of the GUI test programs' main: the tests run on a QGuiApplication's thread,
// offscreen with the software scene graph and the Basic style unless the environment says
// otherwise. Each program imports the QML modules it needs before calling it.

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickStyle>

#include <gtest/gtest.h>

namespace PelmoraUI::test {

inline int runOffscreenGuiTests(int argc, char** argv) {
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

}  // namespace PelmoraUI::test
