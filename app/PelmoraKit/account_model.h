#pragma once
// Who is signed in and which devices the account has. The model runs the two-step sign-in
// (an e-mail address, then the code mailed to it), restores a stored sign-in, owns this
// device's Core while signed in, follows the Core's events (the service's reachability, the
// presence of devices, the loss of the sign-in) and keeps two sorted lists: the hosts this
// device can connect to and the account's other devices. This device's own row is in neither.
//
// Main thread only. The asynchronous operations may outlive the model: each one checks that
// the model still exists after every wait. Results that come back after the sign-in changed
// (a sign-out, another sign-in) are dropped: every new identity and every sign-out starts a
// new sign-in generation.

#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "PelmoraCore/core.h"
#include "account_service.h"
#include "device_row.h"
#include "event_bridge.h"
#include "identity.h"
#include "identity_store.h"
#include "sign_in_state.h"

namespace PelmoraKit {

class AccountModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(PelmoraKit::SignInState state READ state NOTIFY stateChanged)
    Q_PROPERTY(QList<PelmoraKit::DeviceRow> hosts READ hosts NOTIFY hostsChanged)
    Q_PROPERTY(QList<PelmoraKit::DeviceRow> otherDevices READ otherDevices NOTIFY otherDevicesChanged)
    Q_PROPERTY(bool serviceOnline READ serviceOnline NOTIFY serviceOnlineChanged)
    Q_PROPERTY(QString email READ emailText NOTIFY emailChanged)
    Q_PROPERTY(QString devCode READ devCodeText NOTIFY devCodeChanged)

public:
    // Builds the Core of an identity; none for an identity without a token or when the core
    // refuses it.
    using MakeCore = std::function<std::shared_ptr<PelmoraCore::Core>(const Identity& identity)>;

    // The application's model: the service of ServiceConfig::current(), the identity in the
    // default secret store, Cores that signal at the service's WebSocket URL. Nothing is
    // loaded yet.
    [[nodiscard]] static std::unique_ptr<AccountModel> live(const QString& deviceName,
                                                            const QString& platform);

    AccountModel(std::shared_ptr<AccountService> service, IdentityStore identities, QString deviceName,
                 QString platform, MakeCore makeCore, QObject* parent = nullptr);
    ~AccountModel() override;

    [[nodiscard]] const SignInState& state() const { return state_; }
    [[nodiscard]] const QList<DeviceRow>& hosts() const { return hosts_; }
    [[nodiscard]] const QList<DeviceRow>& otherDevices() const { return otherDevices_; }
    // Whether the Core's event watch is connected to the service.
    [[nodiscard]] bool serviceOnline() const { return serviceOnline_; }
    [[nodiscard]] const std::optional<QString>& email() const { return email_; }
    // The code the service returned with the last successful sign-in start, if it did.
    [[nodiscard]] const std::optional<QString>& devCode() const { return devCode_; }
    [[nodiscard]] QString emailText() const { return email_.value_or(QString()); }
    [[nodiscard]] QString devCodeText() const { return devCode_.value_or(QString()); }
    // The running Core; present only while signed in with a working one.
    [[nodiscard]] const std::shared_ptr<PelmoraCore::Core>& core() const { return core_; }
    // The ids of the last presence event; none until the first one after creation or sign-out.
    [[nodiscard]] const std::optional<QSet<QString>>& onlineIds() const { return online_; }

    // Loads the stored identity (making a device key on first use). With a stored token the
    // model is signed in, gets a Core and fetches the device list; when it is already signed
    // in with a Core for that same token it only fetches the list, so the Core and the tunnels
    // that hang on it stay. Never fails.
    QCoro::Task<> restore();
    // Asks the service to mail a code to `email`, trimmed of white space and line breaks;
    // then the state is codeSent. Throws the service's error, changing nothing.
    QCoro::Task<> start(QString email);
    // Only while a code was sent: checks `code` (trimmed of spaces and tabs, line breaks kept)
    // and enrols this device, stores the sign-in, starts the Core and fetches the device list.
    // Throws the service's or the store's error, changing nothing.
    QCoro::Task<> verify(QString code);
    // Back from the code to the e-mail address.
    void cancelCode();
    // Fetches the device list; a failure leaves both lists as they are.
    QCoro::Task<> refresh();
    // Renames this device on the service, then refreshes. Throws the service's error.
    QCoro::Task<> rename(QString name);
    // Removes the device from the account and both lists, then refreshes. Throws the
    // service's error, leaving the lists.
    QCoro::Task<> remove(DeviceRow row);
    // Deletes the account, then signs out. Throws the service's error, staying signed in.
    QCoro::Task<> deleteAccount();
    // Forgets the stored sign-in (the device key stays), drops the Core and clears the state.
    // Touches no session window or tunnel.
    void signOut();

signals:
    void stateChanged();
    void hostsChanged();
    void otherDevicesChanged();
    void serviceOnlineChanged();
    void emailChanged();
    void devCodeChanged();

private:
    void apply(const QString& json);
    void applyPresence(const QJsonValue& online);
    void startCore();
    void setDevices(QList<DeviceRow> rows);
    // Each new identity, and each sign-out, starts a new generation.
    void setIdentity(std::optional<Identity> identity);

    void setState(SignInState state);
    void setHosts(QList<DeviceRow> hosts);
    void setOtherDevices(QList<DeviceRow> devices);
    void setServiceOnline(bool online);
    void setEmail(std::optional<QString> email);
    void setDevCode(std::optional<QString> code);

    SignInState state_;
    QList<DeviceRow> hosts_;
    QList<DeviceRow> otherDevices_;
    bool serviceOnline_ = false;
    std::optional<QString> email_;
    std::optional<QString> devCode_;
    std::shared_ptr<PelmoraCore::Core> core_;
    std::unique_ptr<EventBridge> bridge_;  // the current Core's; replaced and dropped with it
    std::shared_ptr<AccountService> service_;
    IdentityStore identities_;
    QString deviceName_;
    QString platform_;
    MakeCore makeCore_;
    std::optional<Identity> identity_;
    std::optional<QSet<QString>> online_;
    uint64_t generation_ = 0;
};

}  // namespace PelmoraKit
