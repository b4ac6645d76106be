/*
 * Creates the core object behind a handle and runs its asynchronous operations. connect and
 * connectAt go in the same order: start-up check, export lookup, arguments lowered into owned
 * buffers, then the export call that takes the buffers over and yields a future, whose handle
 * becomes a Tunnel. watchEvents awaits a future without a result and stops the process on failure.
 */
#include "PelmoraCore/core.h"

#include "PelmoraCore/async_call.h"
#include "PelmoraCore/boundary_call.h"
#include "PelmoraCore/contract_check.h"
#include "PelmoraCore/core_exports.h"

namespace PelmoraCore {

using detail::lowerArgument;
using detail::lowerText;
using detail::Throws;

namespace {

uint64_t newCore(const QByteArray& secretBytes, const QString& serviceUrl, const QString& token) {
    detail::ensureInitialized();
    auto* make = PELMORA_CORE_EXPORT(constructor_core_new);
    auto secretArg = lowerArgument(secretBytes);
    auto serviceUrlArg = lowerText(serviceUrl);
    auto tokenArg = lowerText(token);
    // Until release() runs here the local owners hold the three buffers, so a failure while
    // lowering a later argument frees the earlier ones.
    return detail::callExport(Throws::coreError, [&](CallStatus* status) {
        return make(secretArg.release(), serviceUrlArg.release(), tokenArg.release(), status);
    });
}

// The tunnel a connect's future hands over, owning the reference it carries.
QCoro::Task<std::shared_ptr<Tunnel>> tunnelOf(uint64_t future) {
    const uint64_t handle = co_await detail::awaitU64Future(future, Throws::coreError);
    co_return std::make_shared<Tunnel>(UnsafeFromHandle{}, handle);
}

}  // namespace

// newCore runs while the arguments of the delegated constructor are evaluated. If it throws, no
// Core was constructed and the destructor does not run, so no handle is freed.
Core::Core(const QByteArray& secretBytes, const QString& serviceUrl, const QString& token)
    : Core(UnsafeFromHandle{}, newCore(secretBytes, serviceUrl, token)) {}

Core::~Core() { detail::freeHandleWith(handle_, &pelmora_core_fn_free_core, "Core.free"); }

uint64_t Core::cloneHandle() {
    return detail::cloneHandleWith(handle_, &pelmora_core_fn_clone_core, "Core.cloneHandle");
}

QCoro::Task<std::shared_ptr<Tunnel>> Core::connect(QString peerId, QString peerPublicB64, Mode mode,
                                                   std::optional<QString> password) {
    // The body is a coroutine, so a failure here or in the lowering below reaches the caller
    // through the returned task, when it is awaited.
    detail::ensureInitialized();
    auto* call = PELMORA_CORE_EXPORT(method_core_connect);
    auto peerIdArg = lowerText(peerId);
    auto peerPublicArg = lowerText(peerPublicB64);
    auto modeArg = lowerArgument(mode);
    auto passwordArg = lowerArgument(password);
    // The export gets a cloned handle, and once the future exists nothing below reads this object.
    const uint64_t future = call(cloneHandle(), peerIdArg.release(), peerPublicArg.release(),
                                 modeArg.release(), passwordArg.release());
    co_return co_await tunnelOf(future);
}

QCoro::Task<std::shared_ptr<Tunnel>> Core::connectAt(QString peerId, QString peerPublicB64, Mode mode,
                                                     std::optional<QString> password, QString bindIp) {
    detail::ensureInitialized();
    auto* call = PELMORA_CORE_EXPORT(method_core_connect_at);
    auto peerIdArg = lowerText(peerId);
    auto peerPublicArg = lowerText(peerPublicB64);
    auto modeArg = lowerArgument(mode);
    auto passwordArg = lowerArgument(password);
    auto bindIpArg = lowerText(bindIp);
    const uint64_t future = call(cloneHandle(), peerIdArg.release(), peerPublicArg.release(),
                                 modeArg.release(), passwordArg.release(), bindIpArg.release());
    co_return co_await tunnelOf(future);
}

QCoro::Task<> Core::watchEvents(std::shared_ptr<CoreEventListener> listener) {
    // noThrow runs a plain lambda, which cannot contain the co_await, so it covers the steps up to
    // the future and the try block below covers the wait.
    const uint64_t future = detail::noThrow("Core.watchEvents", [&] {
        detail::ensureInitialized();
        auto* call = PELMORA_CORE_EXPORT(method_core_watch_events);
        // Cloned in its own statement before passListener, which fixes the order: the listener is
        // handed out only once the clone has succeeded.
        const uint64_t self = cloneHandle();
        return call(self, detail::passListener(listener));
    });
    try {
        co_await detail::awaitVoidFuture(future, Throws::nothing);
    } catch (const std::exception& failure) {
        detail::stopAfterFailure("Core.watchEvents", failure.what());
    }
}

}  // namespace PelmoraCore
