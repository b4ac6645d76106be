/*
 * Runs one session window from its making to its close. start() begins the connect flow; when the
 * flow reaches its session step, stepChanged() starts an RDP session, whose notifications come
 * back through an adapter to the rdp methods. These feed the view, the overlay and the clipboard.
 * An end either closes the window or returns to the flow, which may lead to another session. live_
 * holds back size requests until the session is connected, and closed_ makes the close handling
 * run once, whichever way the close began.
 */
#include "session_window_controller.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QScreen>

#include "clipboard_changes.h"
#include "desired_size.h"
#include "keyboard_layout_source.h"
#include "l10n.h"
#include "modifier_policy.h"
#include "qml_imports.h"
#include "rdp_session_delegate.h"
#include "session_view.h"

namespace PelmoraApp {
using pelmora::DesktopSize;
using pelmora::Framebuffer;
using pelmora::PixelRect;
using pelmora::RdpEnd;
using pelmora::RdpPointer;
using pelmora::RdpSessionDelegate;
using pelmora::RdpTarget;
using PelmoraKit::ConnectFlowModel;
using PelmoraKit::ConnectStep;
using PelmoraKit::DeviceRow;
using PelmoraKit::HostMode;
using PelmoraKit::L10n;
using PelmoraKit::ModifierPolicy;
using PelmoraKit::SessionPreferences;
using PelmoraUI::qmlFile;

// Forwards one RDP session's notifications to its window while the window exists and the
// session is still the window's current one; a replaced session's late notifications (its
// end above all, which would close the window) go nowhere.
class SessionDelegateAdapter final : public RdpSessionDelegate {
public:
    explicit SessionDelegateAdapter(SessionWindowController* controller) : controller_(controller) {}

    void rdpConnected() override {
        if (auto* c = current()) c->rdpConnected();
    }
    void rdpFrame(const std::shared_ptr<Framebuffer>& framebuffer, const PixelRect& dirty) override {
        if (auto* c = current()) c->rdpFrame(framebuffer, dirty);
    }
    void rdpResized(int64_t, int64_t) override {
        if (auto* c = current()) c->rdpResized();
    }
    void rdpPointer(const RdpPointer& pointer) override {
        if (auto* c = current()) c->rdpPointer(pointer);
    }
    void rdpClipboardText(const std::string& text) override {
        if (auto* c = current()) c->rdpClipboardText(text);
    }
    void rdpReconnecting() override {
        if (auto* c = current()) c->rdpReconnecting();
    }
    void rdpEnded(const RdpEnd& end) override {
        if (auto* c = current()) c->rdpEnded(end);
    }

private:
    // Starting another session replaces adapter_, and an end moves it out, so an adapter that is
    // no longer current fails the comparison. The QPointer turns null by itself when the
    // controller is destroyed.
    [[nodiscard]] SessionWindowController* current() const {
        SessionWindowController* controller = controller_.data();
        return controller != nullptr && controller->adapter_.get() == this ? controller : nullptr;
    }

    const QPointer<SessionWindowController> controller_;
};

void SessionWindowController::WindowDeleter::operator()(QQuickWindow* window) const { delete window; }

// Several initialisers read members set before them: the preferences need the services and the
// host, the flow needs the preferences, and the overlay needs the flow. Members are initialised in
// the order of their declaration, so the class has to declare them in this sequence.
SessionWindowController::SessionWindowController(DeviceRow host, std::optional<HostMode> mode,
                                                 Services services, QObject* parent)
    : QObject(parent),
      host_(std::move(host)),
      initialMode_(mode),
      services_(std::move(services)),
      prefs_(services_.settings ? SessionPreferences::load(*services_.settings, host_.id)
                                : SessionPreferences{}),
      flow_(new ConnectFlowModel(
          services_.connector, services_.credentials, prefs_,
          [] {
              // A fixed size serves until the window exists; setSize() below then puts the
              // window's own size in its place.
              return ConnectFlowModel::DesktopSize{1280, 800, 100};
          },
          this)),
      overlay_(new OverlayState(*flow_, host_.name, this)) {
    lastClipboardCount_ = ClipboardChanges::count();

    QQmlComponent component(services_.engine, QUrl(qmlFile("Pelmora/App", "SessionWindow.qml")));
    // The overlay state goes in as an initial property, so the window's bindings find it when they
    // are first evaluated.
    QObject* made = component.createWithInitialProperties({{"overlayState", QVariant::fromValue(overlay_)}});
    window_.reset(qobject_cast<QQuickWindow*>(made));
    // The cast also gives null when the root object is something other than a window; that object
    // is then still ours to delete.
    if (!window_) {
        delete made;
        qFatal("the session window cannot be made: %s", qPrintable(component.errorString()));
    }
    // The lookup goes by object name, so the QML file must keep an item of this type named
    // sessionView.
    view_ = window_->findChild<SessionView*>("sessionView");
    Q_ASSERT(view_ != nullptr);
    placeWindow();

    const QPointer<SessionWindowController> self(this);
    // The flow may ask for a size when the controller is already gone, hence the guarded pointer
    // and the fixed answer.
    flow_->setSize([self] {
        return self ? self->desiredSize() : ConnectFlowModel::DesktopSize{1280, 800, 100};
    });
    flow_->setLayoutId(services_.layoutId ? services_.layoutId() : KeyboardLayoutSource::current());
    connect(flow_, &ConnectFlowModel::stepChanged, this, &SessionWindowController::stepChanged);
    // Called by hand because no signal announces the step the flow is already in. It may start a
    // session, so window and view must exist by now.
    stepChanged();

    view_->setPolicy(ModifierPolicy{.cmdAsCtrl = prefs_.cmdAsCtrl});
    view_->setSendSystemShortcuts(prefs_.sendSystemShortcuts);
    connect(view_, &SessionView::fullScreenToggleRequested, this, &SessionWindowController::toggleFullScreen);

    connect(window_.get(), &QQuickWindow::widthChanged, this, &SessionWindowController::windowResized);
    connect(window_.get(), &QQuickWindow::heightChanged, this, &SessionWindowController::windowResized);
    connect(window_.get(), &QQuickWindow::activeChanged, this, [this] {
        // Keys held when the window stops being the active one would stay down remotely.
        if (!window_->isActive()) view_->releaseAll();
        updateKeyboardGrab();
    });
    connect(window_.get(), &QWindow::windowStateChanged, this, &SessionWindowController::updateKeyboardGrab);
    window_->installEventFilter(this);
    connect(overlay_, &OverlayState::closeRequested, this, &SessionWindowController::close);

    resizeTimer_.setInterval(kResizeTick);
    connect(&resizeTimer_, &QTimer::timeout, this, &SessionWindowController::resizeTick);
    clipboardTimer_.setInterval(kClipboardTick);
    connect(&clipboardTimer_, &QTimer::timeout, this, &SessionWindowController::clipboardTick);
}

SessionWindowController::~SessionWindowController() {
    // The window's bindings refer to the overlay state: the window goes first.
    window_.reset();
    if (session_) {
        // The delegate is detached before the stop, or the reported end would reach a controller
        // whose view is already gone.
        session_->detachDelegate();
        session_->stop();
    }
}

void SessionWindowController::show() {
    if (window_ && !closed_) window_->show();
}

QCoro::Task<> SessionWindowController::start() {
    DeviceRow row = host_;
    // Only the copy is narrowed, and host_ keeps all its modes. A host with fewer than two modes
    // goes to the flow as it is, whatever mode was asked for.
    if (initialMode_ && host_.modes.size() >= 2) {
        // The mode asked for when the window was opened: no choice is offered.
        row.modes = {*initialMode_};
        row.isSelf = false;
        row.lastSeenAt = std::nullopt;
    }
    co_await flow_->begin(std::move(row));
}

void SessionWindowController::close() {
    if (closed_) return;
    // Closing a visible window sends its close event within this call. The event filter then runs
    // windowClosing(), so closed_ is normally already set at the next test.
    if (window_ && window_->isVisible()) window_->close();
    // A window that was never shown gets no close event.
    if (!closed_) windowClosing();
}

ConnectFlowModel::DesktopSize SessionWindowController::desiredSize() const {
    if (!window_) return desiredSizeFor(QSizeF(kDefaultSize), 1.0, false);
    return desiredSizeFor(QSizeF(window_->width(), window_->height()), window_->devicePixelRatio(),
                          prefs_.retina);
}

void SessionWindowController::stepChanged() {
    if (const auto* session = flow_->step().as<ConnectStep::Session>()) {
        overlay_->setBusy(true, L10n::format("Session_Connecting", {host_.name}));
        // The flow may signal its session step again for the same target, and that must not
        // restart a running session. rdpEnded() clears the started target, so connecting again to
        // the same one does start anew.
        if (!startedTarget_ || *startedTarget_ != session->target) startSession(session->target);
    } else {
        overlay_->setShowBusy(false);
    }
    overlay_->setShown(true);
}

void SessionWindowController::startSession(const RdpTarget& target) {
    if (session_) {
        // The old session must not report to this window any more: its end would close it.
        // What it held pressed is let go first, and the new one is not live before it says so.
        view_->releaseAll();
        session_->detachDelegate();
        session_->stop();
        live_ = false;
        clipboardTimer_.stop();
    }
    startedTarget_ = target;
    // The session gets only a weak pointer to the adapter, so this member keeps it alive. It is
    // set before the session is made and started, because current() would turn away a notification
    // that came while adapter_ still held the old one.
    adapter_ = std::make_shared<SessionDelegateAdapter>(this);
    session_ = services_.sessions(target, adapter_);
    view_->setSession(session_);
    session_->start();
}

// From here on size changes may be sent, and the overlay gives way to the picture. The view takes
// the focus, without which key events would not reach it.
void SessionWindowController::rdpConnected() {
    live_ = true;
    overlay_->setShowBusy(false);
    overlay_->setShown(false);
    view_->forceActiveFocus();
    startClipboardSync();
}

void SessionWindowController::rdpFrame(const std::shared_ptr<Framebuffer>& framebuffer,
                                       const PixelRect& dirty) {
    view_->show(framebuffer, dirty);
}

// The view takes its size from the buffer, so the notified numbers are not needed. Without a
// rectangle the picture is copied whole; if there is no buffer yet, the next frame brings it.
void SessionWindowController::rdpResized() {
    if (!session_) return;
    if (const auto framebuffer = session_->currentFramebuffer()) view_->show(framebuffer);
}

void SessionWindowController::rdpPointer(const RdpPointer& pointer) { view_->setPointer(pointer); }

void SessionWindowController::rdpClipboardText(const std::string& text) {
    if (!prefs_.clipboard) return;
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        clipboard->setText(QString::fromStdString(text));
        // Our own write counts as a change too; taken after it, the poll does not send it back.
        lastClipboardCount_ = ClipboardChanges::count();
    }
}

void SessionWindowController::rdpReconnecting() {
    overlay_->setBusy(true, L10n::text("Session_Reconnecting"));
    overlay_->setShown(true);
}

void SessionWindowController::rdpEnded(const RdpEnd& end) {
    live_ = false;
    // Done before the session is dropped, while the view can still reach it. It also empties the
    // view's record, so that no key counts as held when another session starts.
    view_->releaseAll();
    session_.reset();
    view_->setSession({});
    startedTarget_.reset();
    clipboardTimer_.stop();
    overlay_->setShown(true);
    // Whatever this session still had queued goes nowhere.
    const auto finished = std::move(adapter_);
    emit sessionFinished();
    // After a close, the stop it asked for comes back as userStopped: closing again would run
    // the close handling twice.
    if (closed_) return;
    if (end.kind() == RdpEnd::Kind::userStopped) {
        close();
    } else {
        // Any other end is the flow's to handle; the overlay is already up to show what follows.
        flow_->sessionEnded(end);
    }
}

void SessionWindowController::windowResized() {
    if (!prefs_.fitWindow || !live_) return;
    const auto size = desiredSize();
    // One resize can change both width and height and so call this twice, and a drag calls it many
    // times. The debouncer collects these, and the timer runs only while it has a size pending.
    debouncer_.offer(DesktopSize{static_cast<double>(size.width), static_cast<double>(size.height)}, now());
    if (!resizeTimer_.isActive()) resizeTimer_.start();
}

void SessionWindowController::resizeTick() {
    // The session may have ended since the size was offered, and the size is then dropped. The
    // scale is read at this moment, so it fits the screen the window is on now.
    if (const auto size = debouncer_.flush(now()); size && session_) {
        (void)session_->requestSize(static_cast<int64_t>(size->width), static_cast<int64_t>(size->height),
                                    desiredSize().scalePercent);
    }
    if (!debouncer_.hasPending()) resizeTimer_.stop();
}

void SessionWindowController::startClipboardSync() {
    // Stopped first, so that both early returns leave no poll running.
    clipboardTimer_.stop();
    if (!prefs_.clipboard) return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr) return;
    if (const QString text = clipboard->text(); !text.isEmpty() && session_) {
        session_->setClipboardText(text.toStdString());
    }
    // Taken after the text was sent, so the first tick does not send the same text again.
    lastClipboardCount_ = ClipboardChanges::count();
    clipboardTimer_.start();
}

void SessionWindowController::clipboardTick() {
    // What the user copies in another application is sent once this one is active again.
    if (!applicationActive()) return;
    const uint64_t count = ClipboardChanges::count();
    if (count == lastClipboardCount_) return;
    // Stored before the content is looked at, so a change without text, such as an image, is
    // examined only once. While the application is inactive the count is left alone: if it goes
    // from 7 to 9 meanwhile, the first active tick sends the latest text once and stores 9.
    lastClipboardCount_ = count;
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr) return;
    if (const QString text = clipboard->text(); !text.isEmpty() && session_) {
        session_->setClipboardText(text.toStdString());
    }
}

// The keyboard grab is not touched here; the window's state change signal brings it up to date.
void SessionWindowController::toggleFullScreen() {
    if (!window_) return;
    if (window_->windowStates().testFlag(Qt::WindowFullScreen)) {
        window_->showNormal();
    } else {
        window_->showFullScreen();
    }
}

bool SessionWindowController::wantsKeyboardGrab() const {
    // In full screen the system's own shortcuts go to the remote desktop only when asked for;
    // the grab keeps the window manager from taking them first, and only X11 offers one.
    return !closed_ && window_ && prefs_.sendSystemShortcuts && window_->isActive() &&
           window_->windowStates().testFlag(Qt::WindowFullScreen) &&
           QGuiApplication::platformName() == u"xcb";
}

void SessionWindowController::updateKeyboardGrab() {
    const bool wanted = wantsKeyboardGrab();
    if (wanted == keyboardGrabbed_) return;
    if (wanted) {
        // The window system may refuse the grab. The result is what gets stored, so after a
        // refusal the next change of state or activity tries again.
        keyboardGrabbed_ = window_->setKeyboardGrabEnabled(true);
    } else {
        if (window_) window_->setKeyboardGrabEnabled(false);
        keyboardGrabbed_ = false;
    }
}

bool SessionWindowController::eventFilter(QObject* watched, QEvent* event) {
    // The close button, the window manager and close() all come this way.
    if (watched == window_.get() && event->type() == QEvent::Close) windowClosing();
    // The close event is only observed, not consumed, so the window still closes.
    return QObject::eventFilter(watched, event);
}

void SessionWindowController::windowClosing() {
    if (closed_) return;
    // Set before everything else: it keeps a nested close out, makes wantsKeyboardGrab() false so
    // that the next line lets the keyboard go, and tells rdpEnded() not to close again.
    closed_ = true;
    updateKeyboardGrab();
    resizeTimer_.stop();
    clipboardTimer_.stop();
    saveGeometry();
    // The delegate stays attached here, so the end still arrives and sessionFinished goes out.
    if (session_) session_->stop();
    flow_->cancel();
    if (onClose_) {
        // The callback may destroy this controller, so it runs from a local copy and as the last
        // step, with no member used afterwards. Clearing the member is needed because a moved-from
        // function may still hold something.
        const auto onClose = std::move(onClose_);
        onClose_ = nullptr;
        onClose();
    }
}

void SessionWindowController::placeWindow() {
    window_->resize(kDefaultSize);
    if (services_.settings) {
        const QRect saved = services_.settings->value(geometryKey).toRect();
        // A saved place counts only if it is not below the window's minimum size; otherwise the
        // window keeps its default size and is centred on the primary screen.
        if (saved.width() >= window_->minimumWidth() && saved.height() >= window_->minimumHeight()) {
            for (const QScreen* screen : QGuiApplication::screens()) {
                // A place on a screen that is no longer there would hide the window.
                if (screen->availableGeometry().contains(saved.center())) {
                    window_->setGeometry(saved);
                    return;
                }
            }
        }
    }
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        QRect frame(QPoint(), kDefaultSize);
        frame.moveCenter(available.center());
        // A frame larger than the free area would begin outside it: 1000 wide on an area from 0 to
        // 799, it is centred at left −100. Taking the larger value gives 0, which keeps the top
        // left corner and the title bar in reach.
        window_->setPosition(std::max(frame.left(), available.left()),
                             std::max(frame.top(), available.top()));
    }
}

void SessionWindowController::saveGeometry() {
    if (!services_.settings || !window_) return;
    services_.settings->setValue(geometryKey, window_->geometry());
}

double SessionWindowController::now() const {
    if (services_.clock) return services_.clock();
    using Seconds = std::chrono::duration<double>;
    // The steady clock does not jump when the system time is set, so the debouncer's waits keep
    // their length. Offers and flushes must both take their time from here.
    return std::chrono::duration_cast<Seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool SessionWindowController::applicationActive() const {
    if (services_.applicationActive) return services_.applicationActive();
    return QGuiApplication::applicationState() == Qt::ApplicationActive;
}

}  // namespace PelmoraApp
