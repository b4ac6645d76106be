#pragma once
// The start-up check: before its first call into the core, this module makes sure that the
// library it loaded was built with the same contract: the same contract version and, for each
// of the function exports, the same signature checksum. The expected values come from the
// export table of pelmora_core.h, as the core's own checksum exports do.
//
// The check runs once per process, on first use of any operation, safe against concurrent
// first use. When it passes, the listener callback table is registered with the core. When it
// fails, every operation stops the process with the mismatch message.

#include <QString>

#include <cstdint>
#include <span>

#include "pelmora_core_contract.h"

namespace PelmoraCore::detail {

enum class InitializationResult : int {
    compatible = 0,
    contractVersionMismatch = 1,
    checksumMismatch = 2,
};

struct ContractCheck {
    InitializationResult result = InitializationResult::compatible;
    QString detail;  // what differed, for the stop message
};

// Compares the loaded library with the given expectations; registers nothing.
[[nodiscard]] ContractCheck checkContract(uint32_t expectedVersion,
                                          std::span<const pelmora::contract::FunctionChecksum> expected);

// The message a failed check stops the process with; empty when it passed.
[[nodiscard]] QString mismatchMessage(const ContractCheck& check);

// Stops the process unless the check passed.
void requireCompatible(const ContractCheck& check);

// This process's check against the values this module was built with, made once; a passing
// check registers the listener callback table.
[[nodiscard]] const ContractCheck& initializationResult();

// The first step of every operation.
inline void ensureInitialized() { requireCompatible(initializationResult()); }

}  // namespace PelmoraCore::detail
