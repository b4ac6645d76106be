#pragma once
// The application's main road, walked with its real windows on an X display: keys and clicks
// come from xdotool, so they arrive as a person's would (real key codes, the window manager's
// focus). Each step waits, with a bound, on what a person would see and returns "" when it
// holds, else what went wrong. The steps run in order, each from where the one before ended:
//
//   showSignIn → requestCode → showDevices → openHost → typeWindowsSignIn →
//   showRemoteDesktop → typeKeys → resize → openSettings → signOut
//
// The application's state is made as its main makes it, with its RDP sessions watched.

#include <QElapsedTimer>
#include <QQmlEngine>
#include <QString>

#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_state.h"
#include "app_windows.h"
#include "rdp_target.h"
#include "watched_session.h"

class QQuickItem;
class QQuickWindow;

namespace PelmoraApp {
class SessionView;
class SessionWindowController;
}  // namespace PelmoraApp

namespace PelmoraDemo {

class RoadWorld;

// The item with this object name in the window's item tree (view and loader delegates and
// popups included) or among the window's objects; null when there is none.
[[nodiscard]] QQuickItem* findItem(const QQuickWindow& window, const QString& objectName);

// Runs the main thread's events for about `duration`.
void runEvents(std::chrono::milliseconds duration);

// Runs the main thread's events until `done` holds or `limit` passes; gives `done()`.
template <typename Condition>
bool waitUntil(Condition done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) runEvents(std::chrono::milliseconds(20));
    return done();
}

class Road {
public:
    // A key typed on the session window and the lines the remote display's probe prints for
    // it ("key press <code> <keysym>", "key release …").
    struct KeyCheck {
        std::string key;  // as xdotool names it
        std::string pressed;
        std::string released;
    };

    // `display` holds the application's windows; tunnels stay open for `grace` after their
    // last window closes.
    Road(RoadWorld& world, std::string display, std::chrono::milliseconds grace = std::chrono::seconds(30));
    ~Road();
    Road(const Road&) = delete;
    Road& operator=(const Road&) = delete;

    // The main window, loaded as the application loads it, at the sign-in screen with the
    // e-mail field focused.
    std::string showSignIn();
    // The e-mail address typed and Return: the code step, with the code the service sent
    // filled in and focused.
    std::string requestCode();
    // Return: the devices screen, with the host's card online and "connect" its main action.
    std::string showDevices();
    // A click on the host's card: its session window, asking for the Windows sign-in.
    std::string openHost();
    // The Windows sign-in typed into the session window, not sent yet.
    std::string typeWindowsSignIn();
    // Return: the session is live and the window shows the remote desktop's picture.
    std::string showRemoteDesktop();
    // Keys typed on the session window reach the remote display, by their position.
    std::string typeKeys(const std::vector<KeyCheck>& keys);
    // The session window resized in three quick steps asks the host for one desktop size,
    // about half a second after the last step, and shows the picture fitted into the window.
    std::string resize();
    // Ctrl+, on the main window: the settings window shows (or comes to the front).
    std::string openSettings();
    // The settings' sign-out button and its question's confirmation: every window of the
    // account closes and the main window is back at the sign-in screen. `onQuestion` sees the
    // settings window while the question is open.
    std::string signOut(const std::function<void(QQuickWindow&)>& onQuestion = {});

    [[nodiscard]] PelmoraApp::AppState& state() const { return *state_; }
    [[nodiscard]] PelmoraApp::AppWindows& windows() const { return *windows_; }
    [[nodiscard]] QQuickWindow* mainWindow() const { return mainWindow_; }
    // The first open session window; null before one opened.
    [[nodiscard]] PelmoraApp::SessionWindowController* sessionWindow() const;
    // The window the last step acted on (the main window before any).
    [[nodiscard]] QQuickWindow* frontWindow() const { return front_ ? front_.data() : mainWindow_; }
    [[nodiscard]] const QElapsedTimer& clock() const { return clock_; }
    // When the resize step last changed the window's width, on the road's clock.
    [[nodiscard]] qint64 lastResizeMs() const { return lastResizeMs_; }
    // Every RDP target the application connected to, and its sessions, in order.
    [[nodiscard]] const std::vector<pelmora::RdpTarget>& targets() const { return targets_; }
    [[nodiscard]] const std::vector<std::shared_ptr<WatchedSession>>& sessions() const { return sessions_; }

    // Runs an X11 tool (xdotool, setxkbmap) on the windows' display.
    bool runTool(std::vector<std::string> argv) const;
    // Clicks the middle of the item with the mouse of the windows' display.
    bool click(const QQuickItem& item) const;
    // The next line of the remote display's probe that starts with `prefix`, while this
    // program's events go on; none within `limit`.
    std::optional<std::string> probeLine(const std::string& prefix,
                                         std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Makes the window the active one, through the window manager when it must.
    std::string activate(QQuickWindow& window);
    // Whether the window shows the remote pattern's four quadrants at their centres.
    [[nodiscard]] static bool showsPattern(QQuickWindow& window, const PelmoraApp::SessionView& view);

    // Closes every window and ends the sessions, as quitting the application does.
    void shutdown();

private:
    RoadWorld& world_;
    std::string display_;
    QElapsedTimer clock_;
    QQmlEngine engine_;
    std::vector<pelmora::RdpTarget> targets_;
    std::vector<std::shared_ptr<WatchedSession>> sessions_;
    std::unique_ptr<PelmoraApp::AppState> state_;
    std::unique_ptr<PelmoraApp::AppWindows> windows_;
    std::unique_ptr<QObject> mainObject_;
    QQuickWindow* mainWindow_ = nullptr;
    QPointer<QQuickWindow> front_;
    qint64 lastResizeMs_ = 0;
};

}  // namespace PelmoraDemo
