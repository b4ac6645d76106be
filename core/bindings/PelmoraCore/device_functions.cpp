/*
 * Makes a device secret, derives texts from one and runs the self-check, each through one core
 * export after the start-up check. The functions that take a secret share ofSecret and throw on
 * failure, deviceKeyGenerate stops the process instead, and selfCheck awaits a future.
 */
#include "PelmoraCore/device_functions.h"

#include "PelmoraCore/async_call.h"
#include "PelmoraCore/boundary_call.h"
#include "PelmoraCore/contract_check.h"
#include "PelmoraCore/core_exports.h"

namespace PelmoraCore {

using detail::Throws;

namespace {

// A text function of the device secret.
QString ofSecret(CoreBuffer (*function)(CoreBuffer, CallStatus*), const char* name,
                 const QByteArray& secretBytes) {
    detail::ensureInitialized();
    // The address of a weak export the library lacks is null, so this has to come before the call
    // through the pointer.
    detail::requireExport(function, name);
    auto secretArg = detail::lowerArgument(secretBytes);
    return detail::liftText(detail::callExport(
        Throws::coreError, [&](CallStatus* status) { return function(secretArg.release(), status); }));
}

}  // namespace

QByteArray deviceKeyGenerate() {
    return detail::noThrow("deviceKeyGenerate", [] {
        detail::ensureInitialized();
        auto* generate = PELMORA_CORE_EXPORT(func_device_key_generate);
        // The secret comes back as an encoded value and is lifted as one, unlike the bare UTF-8
        // that liftText reads.
        return detail::liftResult<QByteArray>(
            detail::callExport(Throws::nothing, [&](CallStatus* status) { return generate(status); }));
    });
}

QString deviceId(const QByteArray& secretBytes) {
    return ofSecret(&pelmora_core_fn_func_device_id, "pelmora_core_fn_func_device_id", secretBytes);
}

QString devicePublicB64(const QByteArray& secretBytes) {
    return ofSecret(&pelmora_core_fn_func_device_public_b64, "pelmora_core_fn_func_device_public_b64",
                    secretBytes);
}

QCoro::Task<QString> selfCheck() {
    detail::ensureInitialized();
    auto* check = PELMORA_CORE_EXPORT(func_self_check);
    const uint64_t future = check();
    co_return co_await detail::awaitBufferFuture<QString>(future, Throws::coreError, &detail::liftText);
}

}  // namespace PelmoraCore
