// The start-up check against the shared core library: it passes for the library this build
// made, and a difference in the contract version or one checksum stops the process.

#include <gtest/gtest.h>

#include <vector>

#include "PelmoraCore/contract_check.h"
#include "PelmoraCore/core_exports.h"
#include "PelmoraCore/device_functions.h"

namespace PelmoraCore {
namespace {

using detail::InitializationResult;
using pelmora::contract::kContractVersion;
using pelmora::contract::kFunctionChecksums;

// A copy of the real table in which one row differs, so a mismatch can come from that row alone. A
// row past the end throws from at().
std::vector<pelmora::contract::FunctionChecksum> tamperedChecksums(size_t row) {
    std::vector<pelmora::contract::FunctionChecksum> rows(std::begin(kFunctionChecksums),
                                                          std::end(kFunctionChecksums));
    // Flipping one bit changes the value whatever it was: 0x1234 becomes 0x1334.
    rows.at(row).expected ^= 0x0100;
    return rows;
}

TEST(ContractCheckTest, TheLibraryOfThisBuildPasses) {
    // The stored start-up result and a direct comparison with the same inputs must agree.
    EXPECT_EQ(detail::initializationResult().result, InitializationResult::compatible);
    EXPECT_EQ(detail::checkContract(kContractVersion, kFunctionChecksums).result,
              InitializationResult::compatible);
    EXPECT_TRUE(detail::mismatchMessage(detail::initializationResult()).isEmpty());
}

TEST(ContractCheckTest, EachDifferenceGivesItsResult) {
    // The checksums are the right ones here, so only the version can cause the result.
    EXPECT_EQ(detail::checkContract(kContractVersion + 1, kFunctionChecksums).result,
              InitializationResult::contractVersionMismatch);
    // Every row is compared, the last one included.
    for (size_t row : {size_t{0}, std::size(kFunctionChecksums) - 1}) {
        const auto check = detail::checkContract(kContractVersion, tamperedChecksums(row));
        EXPECT_EQ(check.result, InitializationResult::checksumMismatch) << row;
        // The detail must begin with the name of the altered row. QLatin1String reads the name up
        // to its terminating zero, so names in the table need one.
        EXPECT_TRUE(check.detail.startsWith(QLatin1String(kFunctionChecksums[row].name.data())))
            << check.detail.toStdString();
    }
}

// GoogleTest runs suites whose names end in DeathTest ahead of the others, before other tests can
// have started threads.
TEST(ContractCheckDeathTest, AMismatchStopsTheProcessWithItsMessage) {
    // The statement runs in a child process and the pattern is matched against its error output,
    // hence the escaped parentheses. Row 5 needs a table of at least six rows.
    EXPECT_DEATH(detail::requireCompatible(detail::checkContract(kContractVersion, tamperedChecksums(5))),
                 "the checksum of the core library's interface does not match this application "
                 "\\(pelmora_core_checksum_[a-z_]+ gives [0-9]+, this application expects "
                 "[0-9]+\\); the core library and the application must be rebuilt together");
    // The pattern spells out the library's version as 1, so it has to follow a change of the
    // contract version; 7 only has to differ from it.
    EXPECT_DEATH(detail::requireCompatible(detail::checkContract(7, kFunctionChecksums)),
                 "the contract version of the core library does not match this application "
                 "\\(the library has contract version 1, this application 7\\)");
}

TEST(ContractCheckTest, ExportsOfTheTableAreKnownByName) {
    EXPECT_TRUE(detail::exportAvailable("pelmora_core_fn_func_device_id"));
    EXPECT_FALSE(detail::exportAvailable("pelmora_core_fn_no_such_export"));
}

}  // namespace
}  // namespace PelmoraCore
