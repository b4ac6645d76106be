// The application's entry: a GUI application on the Qt main thread with the shared state,
// the main window, its settings and acknowledgements windows, and the session windows it
// opens. One runs per user: a second start shows the running one's main window and exits.
// On X11 desktops it runs on X11 itself (the keyboard layout and the key codes are read from
// there). It quits when its last window closes, or from the main window's menu.

#include <QtQml/qqmlextensionplugin.h>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>

#include "app_info.h"
#include "app_state.h"
#include "app_windows.h"
#include "l10n.h"
#include "qml_imports.h"
#include "single_instance.h"

Q_IMPORT_QML_PLUGIN(Pelmora_UIPlugin)
Q_IMPORT_QML_PLUGIN(Pelmora_AppPlugin)

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    QQuickStyle::setStyle("Basic");
    QGuiApplication app(argc, argv);
    QGuiApplication::setOrganizationName("Pelmora");
    QGuiApplication::setApplicationName("Pelmora");
    QGuiApplication::setApplicationDisplayName(PelmoraKit::L10n::text("Pelmora"));
    QGuiApplication::setQuitOnLastWindowClosed(true);

    // Two instances would share one device identity and one stored sign-in.
    PelmoraApp::SingleInstance instance(PelmoraKit::AppInfo::applicationId());
    switch (instance.claim()) {
        case PelmoraApp::SingleInstance::Outcome::first: break;
        case PelmoraApp::SingleInstance::Outcome::handedOver: return 0;
        case PelmoraApp::SingleInstance::Outcome::unreachable:
            qCritical("pelmora: another instance holds %s but does not answer",
                      qPrintable(instance.lockPath()));
            return 1;
    }

    QQmlApplicationEngine engine;
    PelmoraUI::addModuleImportPath(engine);
    PelmoraApp::AppState state(PelmoraApp::AppState::applicationServices(engine));
    // Session windows are closed and their RDP sessions ended before the tunnels close and
    // before anything is destroyed under a running session thread.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &state, [&state] { state.shutdown(); });
    PelmoraApp::AppWindows windows(engine, state);
    QObject::connect(&instance, &PelmoraApp::SingleInstance::raiseRequested, &windows,
                     &PelmoraApp::AppWindows::raiseMainWindow);
    QObject::connect(&windows, &PelmoraApp::AppWindows::quitRequested, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);

    engine.setInitialProperties(
        {{"appState", QVariant::fromValue(&state)}, {"appWindows", QVariant::fromValue(&windows)}});
    engine.load(QUrl(PelmoraUI::qmlFile("Pelmora/App", "MainWindow.qml")));
    // The main window's root view restores the stored sign-in when it shows.
    if (engine.rootObjects().isEmpty()) return 1;
    windows.setMainWindow(qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst()));
    return QGuiApplication::exec();
}
