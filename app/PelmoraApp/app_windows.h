#pragma once
// The application's windows besides the session windows: the main window (loaded by the
// program, raised here when a second start asks for it), the one settings window and the
// acknowledgements box, each made on first use and raised again when asked for while open,
// and the request to quit that the main window's menu makes.
// The about box is modal for the whole application but blocks nothing: it is a window of its
// own, shown without an event loop of its own.
//
// Main thread only. The windows made here are deleted with this object, which goes before
// the engine that loaded them.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QString>

#include <memory>

class QQmlEngine;

namespace PelmoraApp {

class AppState;

class AppWindows : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application")

public:
    AppWindows(QQmlEngine& engine, AppState& state, QObject* parent = nullptr);
    ~AppWindows() override;

    void setMainWindow(QQuickWindow* window) { main_ = window; }
    [[nodiscard]] QQuickWindow* mainWindow() const { return main_; }
    // Made on first use; null before.
    [[nodiscard]] QQuickWindow* settingsWindow() const { return settings_.get(); }
    [[nodiscard]] QQuickWindow* aboutWindow() const { return about_.get(); }

    // Shows the settings window, or raises it when it is open already.
    Q_INVOKABLE void showSettings();
    // Shows the acknowledgements over `over` (the window that asked), or raises them.
    Q_INVOKABLE void showAbout(QWindow* over = nullptr);
    // Shows the main window again (also after it was closed) and gives it the focus.
    Q_INVOKABLE void raiseMainWindow();
    // Asks the application to quit (the program quits its event loop; the state shuts down
    // on the way out).
    Q_INVOKABLE void quit() { emit quitRequested(); }

signals:
    void quitRequested();

private:
    [[nodiscard]] std::unique_ptr<QQuickWindow> load(const QString& file, const QVariantMap& properties);
    static void present(QQuickWindow& window);

    QQmlEngine& engine_;
    AppState& state_;
    QPointer<QQuickWindow> main_;
    std::unique_ptr<QQuickWindow> settings_;
    std::unique_ptr<QQuickWindow> about_;
};

}  // namespace PelmoraApp
