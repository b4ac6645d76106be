#pragma once
// An account model signed in without a network: its identity in memory, a device list the
// test sets, and Cores without a core object (a new one for every restore of a new sign-in).

#include <QList>

#include <memory>

#include "PelmoraCore/core.h"
#include "PelmoraCore/core_error.h"
#include "account_model.h"
#include "account_service.h"
#include "memory_store.h"

namespace PelmoraApp::test {

// The service's answers: the device list is `devices`, account deletion fails with
// `deleteError` when it is set; the rest is never asked for here.
class ListingService final : public PelmoraKit::AccountService {
public:
    QCoro::Task<std::optional<QString>> signInStart(QString) override;
    QCoro::Task<PelmoraCore::SignedIn> signInVerify(QString, QString, QByteArray, QString, QString) override;
    QCoro::Task<QList<PelmoraCore::DeviceInfo>> listDevices(QString) override;
    QCoro::Task<> rename(QString, QString) override;
    QCoro::Task<> removeDevice(QString, QString) override;
    QCoro::Task<> deleteAccount(QString) override;

    QList<PelmoraCore::DeviceInfo> devices;
    std::optional<PelmoraCore::CoreError> deleteError;
    int deleteCalls = 0;
};

// A Core whose event watch never reports anything and which connects nowhere.
class QuietCore final : public PelmoraCore::Core {
public:
    QuietCore() : Core(PelmoraCore::NoHandle{}) {}
    QCoro::Task<std::shared_ptr<PelmoraCore::Tunnel>> connect(QString, QString, PelmoraCore::Mode,
                                                              std::optional<QString>) override;
    QCoro::Task<std::shared_ptr<PelmoraCore::Tunnel>> connectAt(QString, QString, PelmoraCore::Mode,
                                                                std::optional<QString>, QString) override;
    QCoro::Task<> watchEvents(std::shared_ptr<PelmoraCore::CoreEventListener>) override;
};

struct SignedInAccount {
    // A model over this account's store and service, signed out until signIn().
    [[nodiscard]] std::unique_ptr<PelmoraKit::AccountModel> makeModel();
    // Stores a sign-in with `token` and has the model restore it (a new token: a new Core).
    void signIn(PelmoraKit::AccountModel& model, const QString& token);

    std::shared_ptr<PelmoraKit::MemoryStore> store = std::make_shared<PelmoraKit::MemoryStore>();
    std::shared_ptr<ListingService> service = std::make_shared<ListingService>();
};

}  // namespace PelmoraApp::test
