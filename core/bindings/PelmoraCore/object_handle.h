#pragma once
// Handles of core objects, application side. An object of this module owns one reference to
// its core object through a 64-bit handle and frees it when destroyed; every method call works
// on a clone of it, which the core's export consumes. Handle 0 means "no core object".

#include <cstdint>

#include "pelmora_core.h"

namespace PelmoraCore {

// Makes an object without a core object behind it (handle 0), for subclasses that override
// its operations.
struct NoHandle {
    explicit NoHandle() = default;
};

// Makes an object that takes over a handle and the reference it carries.
struct UnsafeFromHandle {
    explicit UnsafeFromHandle() = default;
};

namespace detail {

using CloneExport = uint64_t (*)(uint64_t handle, CallStatus* status);
using FreeExport = void (*)(uint64_t handle, CallStatus* status);

// One more reference to the object; a failure stops the process.
[[nodiscard]] uint64_t cloneHandleWith(uint64_t handle, CloneExport clone, const char* operation);

// Drops the reference `handle` carries, unless it is 0; a failure stops the process.
void freeHandleWith(uint64_t handle, FreeExport free, const char* operation) noexcept;

}  // namespace detail
}  // namespace PelmoraCore
