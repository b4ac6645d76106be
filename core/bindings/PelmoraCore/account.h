#pragma once
// The account service client of the core: sign-in, enrolment and the device list of one
// service base URL.

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

#include "PelmoraCore/object_handle.h"
#include "PelmoraCore/records.h"

namespace PelmoraCore {

// Every asynchronous operation throws CoreError as the service client reports it.
class AccountProtocol {
public:
    virtual ~AccountProtocol() = default;

    virtual QCoro::Task<SignedIn> enrollWithToken(QString token, QString accountId, QByteArray secret,
                                                  QString name, QString platform,
                                                  std::optional<QString> edition, QList<Mode> modes) = 0;
    virtual QCoro::Task<QList<DeviceInfo>> listDevices(QString token) = 0;
    virtual QCoro::Task<> removeDevice(QString token, QString deviceId) = 0;
    virtual QCoro::Task<> signInStart(QString email) = 0;
    virtual QCoro::Task<SignedIn> signInVerify(QString email, QString code, QByteArray secret, QString name,
                                               QString platform, std::optional<QString> edition,
                                               QList<Mode> modes) = 0;
    // An absent name or modes list is left unchanged on the service.
    virtual QCoro::Task<> updateSelf(QString token, std::optional<QString> name,
                                     std::optional<QList<Mode>> modes) = 0;
    // The signaling WebSocket URL of the service base.
    virtual QString wsUrl() = 0;
};

class Account : public AccountProtocol {
public:
    // A client of the service at `serviceBase`.
    explicit Account(const QString& serviceBase);
    Account(UnsafeFromHandle, uint64_t handle) : handle_(handle) {}
    explicit Account(NoHandle) {}
    ~Account() override;
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    [[nodiscard]] uint64_t handle() const { return handle_; }
    [[nodiscard]] virtual uint64_t cloneHandle();

    QCoro::Task<SignedIn> enrollWithToken(QString token, QString accountId, QByteArray secret, QString name,
                                          QString platform, std::optional<QString> edition,
                                          QList<Mode> modes) override;
    QCoro::Task<QList<DeviceInfo>> listDevices(QString token) override;
    QCoro::Task<> removeDevice(QString token, QString deviceId) override;
    QCoro::Task<> signInStart(QString email) override;
    QCoro::Task<SignedIn> signInVerify(QString email, QString code, QByteArray secret, QString name,
                                       QString platform, std::optional<QString> edition,
                                       QList<Mode> modes) override;
    QCoro::Task<> updateSelf(QString token, std::optional<QString> name,
                             std::optional<QList<Mode>> modes) override;
    QString wsUrl() override;

private:
    const uint64_t handle_ = 0;
};

}  // namespace PelmoraCore
