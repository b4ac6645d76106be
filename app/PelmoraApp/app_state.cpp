/*
 * Session windows move through two lists: open() adds to sessions_, a window's close callback
 * takes it out and either releases it or parks it in closing_, and its sessionFinished signal
 * releases a parked one. The windows share one connector, cached for as long as the account model
 * keeps the same Core. Sign-out, account deletion and shutdown close the windows first and the
 * tunnels after them, because the windows' flows lease those tunnels.
 */
#include "app_state.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSysInfo>

#include "core_tunnel.h"
#include "default_secret_store.h"
#include "qt_main_thread_dispatcher.h"
#include "qt_scheduler.h"
#include "rdp_session_port.h"
#include "session_window_controller.h"

namespace PelmoraApp {

using PelmoraKit::AccountModel;
using PelmoraKit::Connector;
using PelmoraKit::CredentialStore;
using PelmoraKit::DeviceRow;
using PelmoraKit::HostMode;

namespace {

// Takes the window out of `list`, if it is there.
std::unique_ptr<SessionWindowController> takeOut(std::vector<std::unique_ptr<SessionWindowController>>& list,
                                                 SessionWindowController* window) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->get() != window) continue;
        // The pointer is moved out before erase() destroys its slot. Erasing also invalidates
        // `it`, so the function returns without advancing the loop.
        std::unique_ptr<SessionWindowController> taken = std::move(*it);
        list.erase(it);
        return taken;
    }
    return nullptr;
}

// A window is deleted from the event loop, never inside one of its own notifications.
void release(std::unique_ptr<SessionWindowController> window) {
    // Accepts null, so callers can pass on the result of takeOut() unchecked.
    if (window) window.release()->deleteLater();
}

}  // namespace

QString AppState::deviceName() {
    const QString host = QSysInfo::machineHostName().trimmed();
    return host.isEmpty() ? QStringLiteral("Linux") : host;
}

AppState::Services AppState::applicationServices(QQmlEngine& engine) {
    return Services{
        .account = AccountModel::live(deviceName(), QStringLiteral("linux")),
        .credentials = CredentialStore(PelmoraKit::defaultSecretStore()),
        .scheduler = std::make_shared<PelmoraKit::QtScheduler>(),
        .openerFor =
            [](std::shared_ptr<PelmoraCore::Core> core) {
                return std::make_shared<PelmoraKit::CoreTunnelOpener>(std::move(core));
            },
        .sessions = RdpSessionPort::factory(std::make_shared<QtMainThreadDispatcher>()),
        .settings = std::make_shared<QSettings>(),
        .engine = &engine,
    };
}

AppState::AppState(Services services, QObject* parent) : QObject(parent), services_(std::move(services)) {}

// Deletes the windows directly rather than through release(), whose deferred deletion could run
// after the connector is gone.
AppState::~AppState() {
    // The windows' flows hold leases on the connector's tunnels: they go first.
    sessions_.clear();
    closing_.clear();
}

std::shared_ptr<Connector> AppState::connectorForCurrentCore() {
    const std::shared_ptr<PelmoraCore::Core>& core = account().core();
    if (!core) return nullptr;
    // An expired weak pointer locks to null, which cannot equal the non-null `core`, so a new Core
    // that happens to reuse an old one's address is not taken for it.
    if (connector_ && connectorCore_.lock() == core) return connector_;
    // Made for an earlier Core: its tunnels belong to that one.
    if (connector_) connector_->closeAll();
    connector_ = Connector::make(services_.openerFor(core), services_.scheduler, services_.grace);
    connectorCore_ = core;
    return connector_;
}

SessionWindowController* AppState::open(const DeviceRow& host, std::optional<HostMode> mode) {
    const auto connector = connectorForCurrentCore();
    if (!connector) return nullptr;
    // The system's clock, keyboard layout and application state.
    SessionWindowController::Services windowServices{.connector = connector,
                                                     .credentials = services_.credentials,
                                                     .engine = services_.engine,
                                                     .settings = services_.settings,
                                                     .sessions = services_.sessions,
                                                     .clock = {},
                                                     .layoutId = {},
                                                     .applicationActive = {}};
    auto owned = std::make_unique<SessionWindowController>(host, mode, std::move(windowServices));
    SessionWindowController* window = owned.get();
    // Listed before the callbacks are set and the window starts, because windowClosed() ignores a
    // window it cannot find in sessions_.
    sessions_.push_back(std::move(owned));
    window->setOnClose([this, window] { windowClosed(window); });
    connect(window, &SessionWindowController::sessionFinished, this,
            [this, window] { sessionFinished(window); });
    window->show();
    (void)window->start();
    // Borrowed by the caller: the pointer is good only until the window has closed and the event
    // loop has deleted it.
    return window;
}

void AppState::openHost(const QString& hostId, const QString& mode) {
    // An id that matches no current host falls out of the loop and opens nothing.
    for (const DeviceRow& host : account().hosts()) {
        if (host.id == hostId) {
            open(host, PelmoraKit::hostModeFromText(mode));
            return;
        }
    }
}

// Returns a new vector of borrowed pointers, so a caller can close windows while walking it even
// though windowClosed() erases from sessions_.
std::vector<SessionWindowController*> AppState::sessions() const {
    std::vector<SessionWindowController*> open;
    for (const auto& window : sessions_) open.push_back(window.get());
    return open;
}

void AppState::windowClosed(SessionWindowController* window) {
    auto closed = takeOut(sessions_, window);
    // A repeated close notification finds nothing in sessions_ and ends here, so a window is never
    // parked or released twice.
    if (!closed) return;
    // Its RDP session may still be ending on its own thread.
    if (closed->hasSession()) {
        closing_.push_back(std::move(closed));
    } else {
        release(std::move(closed));
    }
}

void AppState::sessionFinished(SessionWindowController* window) {
    // A session can end while its window is still open; that window stays in sessions_ until it
    // closes. For a closed window that is not parked, takeOut() gives null and nothing is
    // released.
    if (!window->isClosed()) return;
    release(takeOut(closing_, window));
}

void AppState::closeSessionsAndTunnels() {
    for (SessionWindowController* window : sessions()) window->close();
    if (connector_) connector_->closeAll();
    // Dropping the connector makes the next open() build a new one, even if the Core is still the
    // same.
    connector_.reset();
}

void AppState::signOut() {
    closeSessionsAndTunnels();
    account().signOut();
}

QCoro::Task<> AppState::deleteAccount() {
    // Runs before the request is sent, so a deletion that fails still leaves the session windows
    // closed; the error passes to whoever awaits this task.
    closeSessionsAndTunnels();
    co_await account().deleteAccount();
}

void AppState::shutdown(std::chrono::milliseconds limit) {
    for (SessionWindowController* window : sessions()) window->close();
    QElapsedTimer waited;
    waited.start();
    // Events must keep running here, since closing_ shrinks only when sessionFinished() is called.
    // The 10 ms cap on a pass lets the elapsed time be checked again under a steady stream of
    // events: with a limit of 3000, a last pass can begin at 2999 ms and end near 3009, or later
    // if one handler is slow.
    while (!closing_.empty() && waited.elapsed() < limit.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    // Reached on timeout too, when closing_ may still hold windows.
    if (connector_) connector_->closeAll();
}

}  // namespace PelmoraApp
