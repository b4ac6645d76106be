// The application's entry: a GUI application on the Qt main thread with the shared state,
// the main window, and the session windows it opens. On X11 desktops it runs on X11 itself
// (the keyboard layout and the key codes are read from there).

#include <QtQml/qqmlextensionplugin.h>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>

#include "app_state.h"
#include "application_names.h"
#include "qml_imports.h"

Q_IMPORT_QML_PLUGIN(Pelmora_UIPlugin)
Q_IMPORT_QML_PLUGIN(Pelmora_AppPlugin)

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    QQuickStyle::setStyle("Basic");
    QGuiApplication app(argc, argv);
    PelmoraApp::nameApplication();

    QQmlApplicationEngine engine;
    PelmoraUI::addModuleImportPath(engine);
    PelmoraApp::AppState state(PelmoraApp::AppState::applicationServices(engine));
    // Session windows are closed and their RDP sessions ended before the tunnels close and
    // before anything is destroyed under a running session thread.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &state, [&state] { state.shutdown(); });

    engine.setInitialProperties({{"appState", QVariant::fromValue(&state)}});
    engine.load(QUrl(PelmoraUI::qmlFile("Pelmora/App", "MainWindow.qml")));
    // The main window's root view restores the stored sign-in when it shows.
    if (engine.rootObjects().isEmpty()) return 1;
    return QGuiApplication::exec();
}
