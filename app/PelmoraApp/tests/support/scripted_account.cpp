/*
 * Plays the account service from fields the test sets, and records what was asked. A request notes
 * its arguments, then may wait in a queue of promises until releaseOne() finishes the oldest, and
 * then answers or throws. The account wraps this service and an in-memory store in a real model,
 * and signs in by saving an identity that the model restores.
 */
#include "support/scripted_account.h"

#include <QCoroFuture>

#include <gtest/gtest.h>

#include "identity_store.h"
#include "support/block_on.h"

namespace PelmoraApp::test {

bool ScriptedService::releaseOne() {
    if (held_.empty()) return false;
    const auto oldest = held_.front();
    // Taken off the queue before it is finished, so whatever it wakes no longer sees it in
    // heldCount(). The local copy keeps the promise alive.
    held_.erase(held_.begin());
    oldest->finish();
    return true;
}

QCoro::Task<> ScriptedService::maybeHold() {
    // Looked at only when the request is made: clearing hold later does not free requests already
    // queued, each of which still needs a releaseOne().
    if (!hold) co_return;
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    held_.push_back(promise);
    co_await promise->future();
}

QCoro::Task<std::optional<QString>> ScriptedService::signInStart(QString email) {
    startedEmails.append(email);
    // What this request answers is decided when it is made, not when it is let go.
    const auto error = startError;
    const auto code = devCode;
    co_await maybeHold();
    if (error) throw *error;
    co_return code;
}

QCoro::Task<PelmoraCore::SignedIn> ScriptedService::signInVerify(QString, QString code, QByteArray, QString,
                                                                 QString) {
    verifiedCodes.append(code);
    // Copied before the wait, so a change to verifyError while this request is held touches later
    // requests only.
    const auto error = verifyError;
    co_await maybeHold();
    if (error) throw *error;
    co_return PelmoraCore::SignedIn{.token = "token-1", .accountId = "account-1", .deviceId = "ignored"};
}

QCoro::Task<QList<PelmoraCore::DeviceInfo>> ScriptedService::listDevices(QString) {
    ++listCalls;
    // Unlike the errors, the list is read after the wait: a device added while the request is held
    // is in its answer.
    co_await maybeHold();
    // A copy: QCoro's task moves from an lvalue handed to co_return, which would empty the list.
    co_return QList<PelmoraCore::DeviceInfo>(devices);
}

QCoro::Task<> ScriptedService::rename(QString, QString) { co_return; }

QCoro::Task<> ScriptedService::removeDevice(QString, QString deviceId) {
    // Recorded before the refusal, so a refused removal still shows in removedIds while the device
    // stays listed. Removals are not held.
    removedIds.append(deviceId);
    if (removeError) throw *removeError;
    devices.removeIf([&](const PelmoraCore::DeviceInfo& info) { return info.id == deviceId; });
    co_return;
}

QCoro::Task<> ScriptedService::deleteAccount(QString) {
    ++deleteCalls;
    const auto error = deleteError;
    co_await maybeHold();
    if (error) throw *error;
}

PelmoraCore::DeviceInfo deviceInfo(QString id, QString name, QList<PelmoraCore::Mode> modes, bool online,
                                   QString platform) {
    return PelmoraCore::DeviceInfo{.id = std::move(id),
                                   .publicKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                                   .name = std::move(name),
                                   .platform = std::move(platform),
                                   .edition = QString("Professional"),
                                   .modes = std::move(modes),
                                   .online = online,
                                   .lastSeenAt = 1'773'000'000'000};
}

// The service and the store are declared before the model, so they exist when it is built from
// them.
ScriptedAccount::ScriptedAccount()
    : model(std::make_unique<PelmoraKit::AccountModel>(
          service, PelmoraKit::IdentityStore(secrets), "Test PC", "linux",
          [](const PelmoraKit::Identity&) { return std::shared_ptr<PelmoraCore::Core>(); })) {}

void ScriptedAccount::storeSignIn(const std::optional<QString>& email) {
    PelmoraKit::IdentityStore identities(secrets);
    // Loads first and changes three fields, so that the rest of a stored identity is kept.
    PelmoraKit::Identity identity = identities.load();
    identity.token = "token-1";
    identity.accountId = "account-1";
    identity.email = email;
    identities.save(identity);
}

void ScriptedAccount::signIn(const std::optional<QString>& email) {
    storeSignIn(email);
    PelmoraCore::testing::blockOn(model->restore());
    EXPECT_EQ(model->state().kind(), PelmoraKit::SignInState::Kind::signedIn);
}

}  // namespace PelmoraApp::test
