/*
 * Loads the settings and about windows from QML on first request and keeps them until this object
 * is destroyed, so later requests reuse the same window. Every request to show one ends in
 * present(), as does raising the main window, which is only pointed at and not owned.
 */
#include "app_windows.h"

#include <QQmlComponent>
#include <QQmlEngine>

#include "app_state.h"
#include "qml_imports.h"
#include "settings_controller.h"

namespace PelmoraApp {

AppWindows::AppWindows(QQmlEngine& engine, AppState& state, QObject* parent)
    : QObject(parent), engine_(engine), state_(state) {}

AppWindows::~AppWindows() = default;

std::unique_ptr<QQuickWindow> AppWindows::load(const QString& file, const QVariantMap& properties) {
    QQmlComponent component(&engine_, QUrl(PelmoraUI::qmlFile("Pelmora/App", file)));
    QObject* made = component.createWithInitialProperties(properties);
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(made));
    // The cast gives null both when creation failed and when the root object is not a window;
    // `made` is deleted for the second case and is null in the first. qFatal() ends the program,
    // so callers never receive null.
    if (!window) {
        delete made;
        qFatal("%s cannot be made: %s", qPrintable(file), qPrintable(component.errorString()));
    }
    return window;
}

void AppWindows::present(QQuickWindow& window) {
    // show() would leave a minimised window minimised, while showNormal() used for every window
    // would undo a maximised one.
    if (window.windowStates().testFlag(Qt::WindowMinimized)) {
        window.showNormal();
    } else {
        window.show();
    }
    window.raise();
    window.requestActivate();
}

void AppWindows::showSettings() {
    if (!settings_) {
        settings_ = load("SettingsWindow.qml", {{"appState", QVariant::fromValue(&state_)},
                                                {"appWindows", QVariant::fromValue(this)}});
    }
    present(*settings_);
}

void AppWindows::showAbout(QWindow* over) {
    if (!about_) about_ = load("AboutWindow.qml", {{"message", SettingsController::acknowledgementText()}});
    // Placed over the window that asked, when it is not the box itself.
    if (!about_->isVisible() && over != about_.get()) about_->setTransientParent(over);
    present(*about_);
}

void AppWindows::raiseMainWindow() {
    // The QPointer turns null when the main window is deleted, and the request then does nothing.
    if (main_) present(*main_);
}

}  // namespace PelmoraApp
