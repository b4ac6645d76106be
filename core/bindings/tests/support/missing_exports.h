#pragma once
// Skipping tests whose operations the loaded core library does not export yet.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "PelmoraCore/core_exports.h"

namespace PelmoraCore::testing {

// The names among `names` that the library lacks, joined by ", ".
inline std::string missingExports(std::initializer_list<std::string_view> names) {
    std::string missing;
    for (auto name : names) {
        if (::PelmoraCore::detail::exportAvailable(name)) continue;
        if (!missing.empty()) missing += ", ";
        missing += name;
    }
    return missing;
}

}  // namespace PelmoraCore::testing

// Ends the test as skipped unless the library defines every named function export.
#define PELMORA_SKIP_UNLESS_EXPORTED(...)                                                   \
    do {                                                                                    \
        const std::string missing_ = ::PelmoraCore::testing::missingExports({__VA_ARGS__}); \
        if (!missing_.empty()) {                                                            \
            GTEST_SKIP() << "the core library does not export " << missing_ << " yet";      \
        }                                                                                   \
    } while (0)
