#pragma once
// The core library's exports as this module binds them.
//
// The shared exports (buffers, futures, handles, checksums) are bound as ordinary symbols.
// The function exports of the export table are bound weakly: a library that lacks one still
// loads, and an operation whose export is missing raises BindingInternalError naming it
// instead of calling through a null address. The start-up check is unaffected: it reads the
// checksum exports, which every library defines.

#include <string_view>

#include "pelmora_core.h"

extern "C" {
#define PELMORA_CORE_BIND_WEAKLY(name, result, parameters, wire) \
    __attribute__((weak)) result pelmora_core_fn_##name parameters;
PELMORA_CORE_FUNCTION_EXPORTS(PELMORA_CORE_BIND_WEAKLY)
#undef PELMORA_CORE_BIND_WEAKLY
}

namespace PelmoraCore::detail {

// Whether the loaded library defines the function export of that full name
// ("pelmora_core_fn_func_self_check"); false for a name that is not in the export table.
[[nodiscard]] bool exportAvailable(std::string_view name);

[[noreturn]] void missingExport(const char* name);

template <typename Function>
Function* requireExport(Function* function, const char* name) {
    if (function == nullptr) missingExport(name);
    return function;
}

}  // namespace PelmoraCore::detail

// The function export `pelmora_core_fn_<name>`, or BindingInternalError when the library
// does not define it.
#define PELMORA_CORE_EXPORT(name) \
    (::PelmoraCore::detail::requireExport(&pelmora_core_fn_##name, "pelmora_core_fn_" #name))
