#pragma once
// The application's one shared state: the account model, the tunnel connector of the current
// Core (made on the first window, replaced when the Core is another one), the saved Windows
// sign-ins and the open session windows. It opens a session window for a device; signing out
// and deleting the account close every session window and every tunnel before the account
// model lets go of the sign-in; when the application quits, it closes every window and waits
// for their RDP sessions to end before it closes the tunnels, so no session thread is left
// running while the process exits.
//
// Main thread only. The windows are owned here: an open one until it closes, a closed one
// until its RDP session has reported its end.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QSettings>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "account_model.h"
#include "connector.h"
#include "credential_store.h"
#include "device_row.h"
#include "host_mode.h"
#include "scheduler.h"
#include "session_port.h"
#include "tunnel_opening.h"

class QQmlEngine;

namespace PelmoraApp {

class SessionWindowController;

class AppState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application")
    Q_PROPERTY(PelmoraKit::AccountModel* account READ accountObject CONSTANT)

public:
    struct Services {
        std::unique_ptr<PelmoraKit::AccountModel> account;
        PelmoraKit::CredentialStore credentials;
        std::shared_ptr<PelmoraKit::Scheduler> scheduler;
        // How tunnels of a Core are opened; through the Core itself in the application.
        std::function<std::shared_ptr<PelmoraKit::TunnelOpening>(std::shared_ptr<PelmoraCore::Core>)>
            openerFor;
        SessionFactory sessions;
        std::shared_ptr<QSettings> settings;
        QQmlEngine* engine = nullptr;  // loads the session windows; outlives this state
        std::chrono::milliseconds grace = std::chrono::seconds(30);
    };

    // The application's services: the live account model for this computer (its host name,
    // platform "linux"), the default secret store, RDP sessions on the Qt main thread.
    [[nodiscard]] static Services applicationServices(QQmlEngine& engine);
    // The device name this computer enrols with: its host name, or "Linux" without one.
    [[nodiscard]] static QString deviceName();

    explicit AppState(Services services, QObject* parent = nullptr);
    ~AppState() override;

    [[nodiscard]] PelmoraKit::AccountModel& account() const { return *services_.account; }
    [[nodiscard]] const PelmoraKit::CredentialStore& credentials() const { return services_.credentials; }
    // Where the session preferences and the windows' places are kept.
    [[nodiscard]] const std::shared_ptr<QSettings>& settings() const { return services_.settings; }

    // The connector of the account model's current Core, made when there is none yet or the
    // cached one belongs to another Core (whose tunnels it closes first); none without a Core.
    [[nodiscard]] std::shared_ptr<PelmoraKit::Connector> connectorForCurrentCore();

    // Opens and starts a session window for the device in the mode asked for (or the
    // device's choice); none while signed out. A device may have several windows.
    SessionWindowController* open(const PelmoraKit::DeviceRow& host,
                                  std::optional<PelmoraKit::HostMode> mode = std::nullopt);
    // The same for one of the account model's hosts, by its id; `mode` is "session", "share"
    // or empty for the device's choice.
    Q_INVOKABLE void openHost(const QString& hostId, const QString& mode = QString());

    // The open session windows, in opening order.
    [[nodiscard]] std::vector<SessionWindowController*> sessions() const;
    // Closed windows whose RDP session has not ended yet.
    [[nodiscard]] size_t closingCount() const { return closing_.size(); }

    // Signs out: every session window closed, every tunnel closed and the connector dropped,
    // then the account model forgets the stored sign-in (the device key stays). Never fails.
    Q_INVOKABLE void signOut();
    // Deletes the account: windows and tunnels go as in signOut(), then the service is asked
    // to delete the account, and the model signs out once it has. Throws the service's error,
    // still signed in.
    QCoro::Task<> deleteAccount();

    // Quitting: closes every session window, waits up to `limit` for their RDP sessions to
    // end, then closes every tunnel.
    void shutdown(std::chrono::milliseconds limit = kQuitWait);

    static constexpr std::chrono::milliseconds kQuitWait{3000};

private:
    [[nodiscard]] PelmoraKit::AccountModel* accountObject() const { return services_.account.get(); }
    // Closes every session window (over a copy of the list, which shrinks as they close),
    // then every tunnel, and drops the connector.
    void closeSessionsAndTunnels();
    void windowClosed(SessionWindowController* window);
    void sessionFinished(SessionWindowController* window);

    Services services_;
    std::shared_ptr<PelmoraKit::Connector> connector_;
    std::weak_ptr<PelmoraCore::Core> connectorCore_;  // never keeps a Core alive
    std::vector<std::unique_ptr<SessionWindowController>> sessions_;
    std::vector<std::unique_ptr<SessionWindowController>> closing_;
};

}  // namespace PelmoraApp
