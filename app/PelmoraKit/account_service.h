#pragma once
// The account model's way to the account service: sign-in by e-mail code, the device list,
// renaming this device, removing a device and deleting the account. Every operation throws
// PelmoraCore::CoreError on failure.

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QString>

#include <optional>

#include "PelmoraCore/records.h"

namespace PelmoraKit {

class AccountService {
public:
    virtual ~AccountService() = default;

    // Asks the service to mail a code to `email`; gives the code when the service returned
    // one with the request (a staging service does).
    virtual QCoro::Task<std::optional<QString>> signInStart(QString email) = 0;
    // Checks the code and enrols this device (its 32-byte secret, name and platform) as a
    // device of the account that accepts no connections.
    virtual QCoro::Task<PelmoraCore::SignedIn> signInVerify(QString email, QString code, QByteArray secret,
                                                            QString name, QString platform) = 0;
    virtual QCoro::Task<QList<PelmoraCore::DeviceInfo>> listDevices(QString token) = 0;
    // Renames this device; the modes the service holds for it stay as they are.
    virtual QCoro::Task<> rename(QString token, QString name) = 0;
    virtual QCoro::Task<> removeDevice(QString token, QString deviceId) = 0;
    virtual QCoro::Task<> deleteAccount(QString token) = 0;
};

}  // namespace PelmoraKit
