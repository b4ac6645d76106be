#pragma once
// The window of one remote desktop connection to one device. It owns the device's connect
// flow, the RDP session the flow's target asks for, the session view and the overlay; it
// turns flow steps into RDP sessions and session notifications into overlay states, keeps
// the clipboard in step both ways, asks the remote desktop to follow the window's size, and
// tears everything down when the window closes.
//
// Main thread only. The RDP session reports through a delegate adapter of its own that
// reaches this controller only while it exists and only while that session is the current
// one. Timers are children of the controller, so a controller that is gone hears no ticks.

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QSettings>
#include <QTimer>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "connect_flow_model.h"
#include "connector.h"
#include "credential_store.h"
#include "device_row.h"
#include "host_mode.h"
#include "overlay_state.h"
#include "rdp_target.h"
#include "resize_debouncer.h"
#include "session_port.h"
#include "session_preferences.h"

class QQmlEngine;

namespace PelmoraApp {

class SessionView;
class SessionDelegateAdapter;

class SessionWindowController : public QObject {
    Q_OBJECT

public:
    // What a window is made with.
    struct Services {
        std::shared_ptr<PelmoraKit::Connector> connector;
        PelmoraKit::CredentialStore credentials;
        QQmlEngine* engine = nullptr;             // loads the window's QML; outlives the window
        std::shared_ptr<QSettings> settings;      // session preferences and the window's place
        SessionFactory sessions;                  // makes the RDP sessions
        std::function<double()> clock;            // seconds, only forward; a steady clock when empty
        std::function<uint32_t()> layoutId;       // the keyboard layout; read from the system when empty
        std::function<bool()> applicationActive;  // the application has the focus; Qt's state when empty
    };

    static constexpr double kResizeInterval = 0.5;  // seconds of quiet before a size request
    static constexpr std::chrono::milliseconds kResizeTick{100};
    static constexpr std::chrono::milliseconds kClipboardTick{500};
    static inline const QString geometryKey = QStringLiteral("PelmoraSession");
    static constexpr QSize kDefaultSize{1280, 800};

    SessionWindowController(PelmoraKit::DeviceRow host, std::optional<PelmoraKit::HostMode> mode,
                            Services services, QObject* parent = nullptr);
    ~SessionWindowController() override;

    SessionWindowController(const SessionWindowController&) = delete;
    SessionWindowController& operator=(const SessionWindowController&) = delete;

    // Shows the window; start() then begins the connect flow, once.
    void show();
    QCoro::Task<> start();
    // Closes the window as its close button does.
    void close();
    // Runs once, at the end of the window's closing.
    void setOnClose(std::function<void()> onClose) { onClose_ = std::move(onClose); }

    // The desktop the window asks for: its content size, in physical pixels at scale 200
    // with the high-density preference on a screen of ratio 2 or more.
    [[nodiscard]] PelmoraKit::ConnectFlowModel::DesktopSize desiredSize() const;

    [[nodiscard]] const PelmoraKit::DeviceRow& host() const { return host_; }
    [[nodiscard]] QQuickWindow* window() const { return window_.get(); }
    [[nodiscard]] SessionView* sessionView() const { return view_; }
    [[nodiscard]] OverlayState& overlay() const { return *overlay_; }
    [[nodiscard]] PelmoraKit::ConnectFlowModel& flow() const { return *flow_; }
    [[nodiscard]] const PelmoraKit::SessionPreferences& preferences() const { return prefs_; }
    [[nodiscard]] bool isSessionLive() const { return live_; }
    // A session was started and has not reported its end yet (also after the window closed).
    [[nodiscard]] bool hasSession() const { return session_ != nullptr; }
    [[nodiscard]] bool isClosed() const { return closed_; }
    // The window holds the keyboard grab (full screen, active, system shortcuts sent; X11).
    [[nodiscard]] bool keyboardGrabbed() const { return keyboardGrabbed_; }

signals:
    // The session this window ran has reported its end.
    void sessionFinished();

private:
    friend class SessionDelegateAdapter;

    void stepChanged();
    void startSession(const pelmora::RdpTarget& target);

    void rdpConnected();
    void rdpFrame(const std::shared_ptr<pelmora::Framebuffer>& framebuffer, const pelmora::PixelRect& dirty);
    void rdpResized();
    void rdpPointer(const pelmora::RdpPointer& pointer);
    void rdpClipboardText(const std::string& text);
    void rdpReconnecting();
    void rdpEnded(const pelmora::RdpEnd& end);

    bool eventFilter(QObject* watched, QEvent* event) override;
    void windowResized();
    void resizeTick();
    void startClipboardSync();
    void clipboardTick();
    void toggleFullScreen();
    // Grabs the keyboard while the window is full screen and active with system shortcuts
    // sent, and lets it go as soon as any of these ends (or the window closes).
    void updateKeyboardGrab();
    [[nodiscard]] bool wantsKeyboardGrab() const;
    void windowClosing();
    void placeWindow();
    void saveGeometry();
    [[nodiscard]] double now() const;
    [[nodiscard]] bool applicationActive() const;

    const PelmoraKit::DeviceRow host_;
    const std::optional<PelmoraKit::HostMode> initialMode_;
    Services services_;
    PelmoraKit::SessionPreferences prefs_;
    PelmoraKit::ConnectFlowModel* flow_;  // child
    OverlayState* overlay_;               // child
    struct WindowDeleter {
        void operator()(QQuickWindow* window) const;
    };
    std::unique_ptr<QQuickWindow, WindowDeleter> window_;
    SessionView* view_ = nullptr;  // in window_

    std::shared_ptr<SessionPort> session_;
    std::shared_ptr<SessionDelegateAdapter> adapter_;  // the current session's
    std::optional<pelmora::RdpTarget> startedTarget_;
    bool live_ = false;
    bool closed_ = false;
    bool keyboardGrabbed_ = false;
    std::function<void()> onClose_;

    pelmora::ResizeDebouncer debouncer_{kResizeInterval};
    QTimer resizeTimer_;
    QTimer clipboardTimer_;
    uint64_t lastClipboardCount_ = 0;
};

}  // namespace PelmoraApp
