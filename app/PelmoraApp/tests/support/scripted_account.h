#pragma once
// An account model over an account service that the test scripts: what sign-in start and
// verification answer (a code, a refusal), which devices the list holds, whether a removal is
// refused, and requests held open until the test lets them go. The identity lives in memory;
// the model makes no Core, so no events come and no tunnel opens.

#include <QList>
#include <QPromise>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

#include "PelmoraCore/core_error.h"
#include "PelmoraCore/records.h"
#include "account_model.h"
#include "account_service.h"
#include "memory_store.h"

namespace PelmoraApp::test {

class ScriptedService final : public PelmoraKit::AccountService {
public:
    // What the next requests answer.
    std::optional<QString> devCode = QStringLiteral("424242");
    std::optional<PelmoraCore::CoreError> startError;
    std::optional<PelmoraCore::CoreError> verifyError;
    std::optional<PelmoraCore::CoreError> removeError;
    std::optional<PelmoraCore::CoreError> deleteError;
    QList<PelmoraCore::DeviceInfo> devices;
    // While set, requests (sign-in start and verification, the device list, account deletion) wait until the
    // test lets them go, in the order they were made.
    bool hold = false;

    // What was asked.
    QStringList startedEmails;
    QStringList verifiedCodes;
    QStringList removedIds;
    int deleteCalls = 0;
    int listCalls = 0;

    // Lets the oldest held request go on; false when none is held.
    bool releaseOne();
    [[nodiscard]] size_t heldCount() const { return held_.size(); }

    QCoro::Task<std::optional<QString>> signInStart(QString email) override;
    QCoro::Task<PelmoraCore::SignedIn> signInVerify(QString email, QString code, QByteArray secret,
                                                    QString name, QString platform) override;
    QCoro::Task<QList<PelmoraCore::DeviceInfo>> listDevices(QString token) override;
    QCoro::Task<> rename(QString token, QString name) override;
    QCoro::Task<> removeDevice(QString token, QString deviceId) override;
    QCoro::Task<> deleteAccount(QString token) override;

private:
    QCoro::Task<> maybeHold();

    std::vector<std::shared_ptr<QPromise<void>>> held_;
};

// A device of the account as the service lists it.
[[nodiscard]] PelmoraCore::DeviceInfo deviceInfo(QString id, QString name, QList<PelmoraCore::Mode> modes,
                                                 bool online = true,
                                                 QString platform = QStringLiteral("windows"));

struct ScriptedAccount {
    ScriptedAccount();

    // Stores a sign-in (with `email`, or none) for the model to restore.
    void storeSignIn(const std::optional<QString>& email = QStringLiteral("ada@example.test"));
    // The same, and restores it: the model is signed in with the service's device list.
    void signIn(const std::optional<QString>& email = QStringLiteral("ada@example.test"));

    std::shared_ptr<ScriptedService> service = std::make_shared<ScriptedService>();
    std::shared_ptr<PelmoraKit::MemoryStore> secrets = std::make_shared<PelmoraKit::MemoryStore>();
    std::unique_ptr<PelmoraKit::AccountModel> model;
};

}  // namespace PelmoraApp::test
