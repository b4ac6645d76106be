/*
 * Carries account operations across to the core: arguments are lowered, an export is called with a
 * cloned account handle, and the answer is lifted back into Qt types. Asynchronous operations get
 * a future handle from their export and await it, throwing CoreError on failure; creating the
 * account and reading its URL are plain calls run under noThrow. The two operations that end
 * signed in share one helper, since their arguments differ only in what the first two texts mean.
 */
#include "PelmoraCore/account.h"

#include "PelmoraCore/async_call.h"
#include "PelmoraCore/boundary_call.h"
#include "PelmoraCore/contract_check.h"
#include "PelmoraCore/core_exports.h"

namespace PelmoraCore {

using detail::lowerArgument;
using detail::lowerText;
using detail::Throws;

namespace {

// Runs before the Account exists, so it is a free function: its result goes to the handle
// constructor, which stores it for the destructor to free.
uint64_t newAccount(const QString& serviceBase) {
    return detail::noThrow("Account(serviceBase)", [&] {
        detail::ensureInitialized();
        auto* make = PELMORA_CORE_EXPORT(constructor_account_new);
        auto baseArg = lowerText(serviceBase);
        return detail::callExport(Throws::nothing,
                                  [&](CallStatus* status) { return make(baseArg.release(), status); });
    });
}

// The device fields of enrolment and sign-in-verify.
struct DeviceFields {
    // Callers fill these fields by position, and name and platform have the same type, so swapping
    // the two would still compile.
    QString name;
    QString platform;
    std::optional<QString> edition;
    QList<Mode> modes;
};

// Enrolment and sign-in-verify send the same arguments after the account (two texts, the
// device's secret, then its name, platform, edition and modes) and both end signed in. The
// account's handle is cloned once every argument is lowered.
template <typename Export, typename Clone>
QCoro::Task<SignedIn> signIn(Export* call, Clone cloneHandle, QString first, QString second,
                             QByteArray secret, DeviceFields device) {
    // Lowering is finished for all the arguments before any release(), so if one of them throws,
    // the earlier ones still belong to their locals and no handle has been cloned yet.
    auto firstArg = lowerText(first);
    auto secondArg = lowerText(second);
    auto secretArg = lowerArgument(secret);
    auto nameArg = lowerText(device.name);
    auto platformArg = lowerText(device.platform);
    auto editionArg = lowerArgument(device.edition);
    auto modesArg = lowerArgument(device.modes);
    // A QCoro task starts running at once, so this is reached inside the caller's own call, before
    // any suspension. The lambda's captured account is therefore used only while that call is
    // still on the stack.
    const uint64_t future =
        call(cloneHandle(), firstArg.release(), secondArg.release(), secretArg.release(), nameArg.release(),
             platformArg.release(), editionArg.release(), modesArg.release());
    // From here on only the future handle is needed, not the Account object.
    co_return co_await detail::awaitBufferFuture<SignedIn>(future, Throws::coreError,
                                                           &detail::liftResult<SignedIn>);
}

}  // namespace

// Delegates to the handle constructor, so handle_ can be const and is set in one place.
Account::Account(const QString& serviceBase) : Account(UnsafeFromHandle{}, newAccount(serviceBase)) {}

// Frees only the reference held in handle_; clones passed to exports are separate. An account
// built with NoHandle comes here with handle_ still 0.
Account::~Account() { detail::freeHandleWith(handle_, &pelmora_core_fn_free_account, "Account.free"); }

// Virtual, and the operations below reach the handle through it, so an override in a subclass
// changes what they pass to the core.
uint64_t Account::cloneHandle() {
    return detail::cloneHandleWith(handle_, &pelmora_core_fn_clone_account, "Account.cloneHandle");
}

// Not a coroutine itself: it returns the task of signIn, so a failure in ensureInitialized is
// thrown straight to the caller instead of through the task.
QCoro::Task<SignedIn> Account::enrollWithToken(QString token, QString accountId, QByteArray secret,
                                               QString name, QString platform, std::optional<QString> edition,
                                               QList<Mode> modes) {
    detail::ensureInitialized();
    return signIn(PELMORA_CORE_EXPORT(method_account_enroll_with_token), [this] { return cloneHandle(); },
                  std::move(token), std::move(accountId), std::move(secret),
                  {std::move(name), std::move(platform), std::move(edition), std::move(modes)});
}

// The token is taken by value because the coroutine frame must own it; a reference could dangle
// once the task suspends.
QCoro::Task<QList<DeviceInfo>> Account::listDevices(QString token) {
    detail::ensureInitialized();
    auto* call = PELMORA_CORE_EXPORT(method_account_list_devices);
    auto tokenArg = lowerText(token);
    // The clone is made in the call expression, after lowering, so a failed lowering leaves no
    // extra reference behind.
    const uint64_t future = call(cloneHandle(), tokenArg.release());
    co_return co_await detail::awaitBufferFuture<QList<DeviceInfo>>(future, Throws::coreError,
                                                                    &detail::liftResult<QList<DeviceInfo>>);
}

QCoro::Task<> Account::removeDevice(QString token, QString deviceId) {
    detail::ensureInitialized();
    auto* call = PELMORA_CORE_EXPORT(method_account_remove_device);
    auto tokenArg = lowerText(token);
    auto deviceIdArg = lowerText(deviceId);
    const uint64_t future = call(cloneHandle(), tokenArg.release(), deviceIdArg.release());
    // There is no value to lift, but awaiting still matters: a failure reported by the core is
    // thrown here.
    co_await detail::awaitVoidFuture(future, Throws::coreError);
}

QCoro::Task<> Account::signInStart(QString email) {
    detail::ensureInitialized();
    auto* call = PELMORA_CORE_EXPORT(method_account_sign_in_start);
    auto emailArg = lowerText(email);
    const uint64_t future = call(cloneHandle(), emailArg.release());
    co_await detail::awaitVoidFuture(future, Throws::coreError);
}

// Same path as enrollWithToken, with email and code in the places of token and account id. Both
// are texts, so their order here must match the export's.
QCoro::Task<SignedIn> Account::signInVerify(QString email, QString code, QByteArray secret, QString name,
                                            QString platform, std::optional<QString> edition,
                                            QList<Mode> modes) {
    detail::ensureInitialized();
    return signIn(PELMORA_CORE_EXPORT(method_account_sign_in_verify), [this] { return cloneHandle(); },
                  std::move(email), std::move(code), std::move(secret),
                  {std::move(name), std::move(platform), std::move(edition), std::move(modes)});
}

QCoro::Task<> Account::updateSelf(QString token, std::optional<QString> name,
                                  std::optional<QList<Mode>> modes) {
    detail::ensureInitialized();
    auto* call = PELMORA_CORE_EXPORT(method_account_update_self);
    auto tokenArg = lowerText(token);
    // Lowered as optionals, so an absent value stays distinct from an empty one: an empty modes
    // list is still a list that was given.
    auto nameArg = lowerArgument(name);
    auto modesArg = lowerArgument(modes);
    const uint64_t future = call(cloneHandle(), tokenArg.release(), nameArg.release(), modesArg.release());
    co_await detail::awaitVoidFuture(future, Throws::coreError);
}

QString Account::wsUrl() {
    return detail::noThrow("Account.wsUrl", [&] {
        detail::ensureInitialized();
        auto* call = PELMORA_CORE_EXPORT(method_account_ws_url);
        // Cloned before callExport begins, so the lambda makes just the one export call with its
        // own status.
        const uint64_t self = cloneHandle();
        return detail::liftText(
            detail::callExport(Throws::nothing, [&](CallStatus* status) { return call(self, status); }));
    });
}

}  // namespace PelmoraCore
