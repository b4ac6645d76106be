/*
 * Clones and frees core object handles for the classes that own them, each call made inside
 * noThrow, after ensureInitialized, with Throws::nothing.
 */
#include "PelmoraCore/object_handle.h"

#include "PelmoraCore/boundary_call.h"
#include "PelmoraCore/contract_check.h"

namespace PelmoraCore::detail {

uint64_t cloneHandleWith(uint64_t handle, CloneExport clone, const char* operation) {
    return noThrow(operation, [&] {
        ensureInitialized();
        return callExport(Throws::nothing, [&](CallStatus* status) { return clone(handle, status); });
    });
}

void freeHandleWith(uint64_t handle, FreeExport free, const char* operation) noexcept {
    // An object made with NoHandle holds 0, so its destructor stops here without entering the
    // core.
    if (handle == 0) return;
    noThrow(operation, [&] {
        ensureInitialized();
        callExport(Throws::nothing, [&](CallStatus* status) { free(handle, status); });
    });
}

}  // namespace PelmoraCore::detail
