/*
 * Provides a signed-in account model without a network. The service answers only the device list
 * and account deletion and refuses the rest as closed; the Core refuses connections and ends its
 * event watch at once. Models from one account share its store and service, so an identity saved
 * through one is there for the next to restore.
 */
#include "support/signed_in_account.h"

#include "PelmoraCore/core_error.h"
#include "PelmoraCore/device_functions.h"
#include "identity_store.h"
#include "support/kit_helpers.h"

namespace PelmoraApp::test {

using PelmoraCore::CoreError;

// Without a co_ keyword this is a plain function: the exception leaves the call itself, before
// there is a task to await.
QCoro::Task<std::optional<QString>> ListingService::signInStart(QString) { throw CoreError::Closed(); }
QCoro::Task<PelmoraCore::SignedIn> ListingService::signInVerify(QString, QString, QByteArray, QString,
                                                                QString) {
    throw CoreError::Closed();
}
// A copy: QCoro's task moves from an lvalue handed to co_return, which would empty the list.
QCoro::Task<QList<PelmoraCore::DeviceInfo>> ListingService::listDevices(QString) {
    co_return QList<PelmoraCore::DeviceInfo>(devices);
}
QCoro::Task<> ListingService::rename(QString, QString) { throw CoreError::Closed(); }
QCoro::Task<> ListingService::removeDevice(QString, QString) { throw CoreError::Closed(); }
QCoro::Task<> ListingService::deleteAccount(QString) {
    ++deleteCalls;
    // This one is a coroutine, so the error travels in the task and is thrown where it is awaited.
    if (deleteError) throw *deleteError;
    co_return;
}

QCoro::Task<std::shared_ptr<PelmoraCore::Tunnel>> QuietCore::connect(QString, QString, PelmoraCore::Mode,
                                                                     std::optional<QString>) {
    throw CoreError::Closed();
}
QCoro::Task<std::shared_ptr<PelmoraCore::Tunnel>> QuietCore::connectAt(QString, QString, PelmoraCore::Mode,
                                                                       std::optional<QString>, QString) {
    throw CoreError::Closed();
}
QCoro::Task<> QuietCore::watchEvents(std::shared_ptr<PelmoraCore::CoreEventListener>) { co_return; }

std::unique_ptr<PelmoraKit::AccountModel> SignedInAccount::makeModel() {
    return std::make_unique<PelmoraKit::AccountModel>(
        service, PelmoraKit::IdentityStore(store), "This PC", "linux",
        [](const PelmoraKit::Identity&) -> std::shared_ptr<PelmoraCore::Core> {
            // Each call makes a new object, so a test can tell a replaced Core by its pointer.
            return std::make_shared<QuietCore>();
        });
}

void SignedInAccount::signIn(PelmoraKit::AccountModel& model, const QString& token) {
    PelmoraKit::IdentityStore identities(store);
    PelmoraKit::Identity identity = identities.load();
    identity.token = token;
    identity.accountId = "account";
    identities.save(identity);
    bool restored = false;
    // The model and the flag are parameters because those live in the coroutine's frame; captures
    // would go with the temporary lambda while restore() may still be waiting.
    [](PelmoraKit::AccountModel& model, bool& done) -> QCoro::Task<> {
        co_await model.restore();
        done = true;
    }(model, restored);
    (void)processUntil([&] { return restored; });
}

}  // namespace PelmoraApp::test
