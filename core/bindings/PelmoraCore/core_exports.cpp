/*
 * Tells which function exports the loaded core library defines and raises the error for one that
 * is absent. An absent weak export has a null address, which is what the table built from the
 * export list records.
 */
#include "PelmoraCore/core_exports.h"

#include <string>

#include "PelmoraCore/core_error.h"

namespace PelmoraCore::detail {

namespace {

struct BoundExport {
    std::string_view name;
    bool defined;
};

}  // namespace

bool exportAvailable(std::string_view name) {
    // Built once, on the first call, with one row for each entry of the export list.
    static const BoundExport exports[] = {
#define PELMORA_CORE_BOUND_EXPORT(export_name, result, parameters, wire) \
    {"pelmora_core_fn_" #export_name, &pelmora_core_fn_##export_name != nullptr},
        PELMORA_CORE_FUNCTION_EXPORTS(PELMORA_CORE_BOUND_EXPORT)
#undef PELMORA_CORE_BOUND_EXPORT
    };
    for (const auto& bound : exports) {
        if (bound.name == name) return bound.defined;
    }
    return false;
}

void missingExport(const char* name) {
    throw BindingInternalError(std::string("the core library does not export ") + name);
}

}  // namespace PelmoraCore::detail
