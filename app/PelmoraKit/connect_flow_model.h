#pragma once
// The state machine of one session window, from the chosen host to a running remote desktop and
// back: it picks the mode, gets a lease from the connector, asks for the host password or the
// Windows sign-in when needed, builds the RDP target and reacts to the end of the session. It
// never touches the network or the RDP engine itself: the window watches `step` and runs the
// session, the overlay shows the step and calls the user actions.
//
// Main thread only. The connector's answers may come after the user began again, cancelled or
// stopped: a generation counter tells such late results, which are dropped (a late lease is
// released at once). The flow holds at most one lease.

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "connect_step.h"
#include "connector.h"
#include "credential_store.h"
#include "device_row.h"
#include "host_mode.h"
#include "lease.h"
#include "rdp_end.h"
#include "session_preferences.h"

namespace PelmoraKit {

class ConnectFlowModel : public QObject {
    Q_OBJECT

public:
    // The desktop the window wants: pixels and scale in percent.
    struct DesktopSize {
        int64_t width = 0;
        int64_t height = 0;
        int64_t scalePercent = 100;
    };
    using SizeSource = std::function<DesktopSize()>;

    static constexpr uint32_t kDefaultLayoutId = 0x0409;  // US English

    ConnectFlowModel(std::shared_ptr<Connector> connector, PelmoraKit::CredentialStore credentials,
                     SessionPreferences preferences, SizeSource size, QObject* parent = nullptr);
    ~ConnectFlowModel() override;

    [[nodiscard]] const ConnectStep& step() const { return step_; }
    [[nodiscard]] const std::optional<DeviceRow>& host() const { return host_; }
    [[nodiscard]] HostMode mode() const { return mode_; }
    // The end that sent the flow back to the Windows sign-in, until the next begin().
    [[nodiscard]] const std::optional<pelmora::RdpEnd>& signInReason() const { return signInReason_; }
    // The current lease's path ("lan", "direct", "relay"); none without a lease.
    [[nodiscard]] std::optional<QString> pathName() const;

    [[nodiscard]] const SessionPreferences& preferences() const { return preferences_; }
    void setPreferences(const SessionPreferences& preferences) { preferences_ = preferences; }
    [[nodiscard]] const SizeSource& size() const { return size_; }
    void setSize(SizeSource size) { size_ = std::move(size); }
    // The Windows keyboard layout id of the next target.
    [[nodiscard]] uint32_t layoutId() const { return layoutId_; }
    void setLayoutId(uint32_t layoutId) { layoutId_ = layoutId; }

    // Starts a flow for `host`: asks for the mode when it offers both, else connects.
    QCoro::Task<> begin(DeviceRow host);
    // The user's choice of mode.
    QCoro::Task<> choose(HostMode mode);
    // The host password the user typed; later openings of this flow send it too.
    QCoro::Task<> submitHostPassword(QString password);
    // The Windows sign-in the user typed, saved for the host when `save` is set.
    QCoro::Task<> submitSignIn(QString user, QString password, bool save);
    // How the window's RDP session ended.
    void sessionEnded(const pelmora::RdpEnd& end);
    // The window closes or the user cancels: back to idle, the lease released.
    void cancel();
    // The user asks to connect again after an end or a failure: the same tunnel while this
    // flow's lease is alive, else a new one.
    QCoro::Task<> reconnect();

    // A typed user name split at its first backslash into user and domain; an empty domain is
    // none, and nothing else splits a name (an "@" stays in the user).
    [[nodiscard]] static std::pair<QString, std::optional<QString>> split(const QString& name);
    // A typed user name without the spaces and tabs around it (line breaks stay).
    [[nodiscard]] static QString trimUser(const QString& name);

signals:
    void stepChanged();
    void signInReasonChanged();

private:
    struct SignIn {
        QString user;
        QString password;
    };

    QCoro::Task<> openTunnel(bool retryingPassword);
    void startSession();
    void releaseLease();
    void setStep(ConnectStep step);
    void setSignInReason(std::optional<pelmora::RdpEnd> reason);

    std::shared_ptr<Connector> connector_;
    PelmoraKit::CredentialStore credentials_;
    SessionPreferences preferences_;
    SizeSource size_;
    uint32_t layoutId_ = kDefaultLayoutId;

    ConnectStep step_;
    std::optional<DeviceRow> host_;
    HostMode mode_ = HostMode::session;
    std::unique_ptr<Lease> lease_;
    std::optional<QString> hostPassword_;
    std::optional<SignIn> signIn_;
    int64_t generation_ = 0;  // bumped to make the results of earlier work stale
    std::optional<pelmora::RdpEnd> signInReason_;
};

}  // namespace PelmoraKit
