/*
 * Compares the loaded core library with the values this module was built with and stops the
 * process when they differ. initializationResult() makes the comparison once and keeps it;
 * requireCompatible() turns a failed one into a stop, with the text from mismatchMessage().
 */
#include "PelmoraCore/contract_check.h"

#include "PelmoraCore/boundary_call.h"
#include "PelmoraCore/event_listener.h"

namespace PelmoraCore::detail {

ContractCheck checkContract(uint32_t expectedVersion,
                            std::span<const pelmora::contract::FunctionChecksum> expected) {
    const uint32_t version = pelmora_core_contract_version();
    if (version != expectedVersion) {
        return {InitializationResult::contractVersionMismatch,
                QStringLiteral("the library has contract version %1, this application %2")
                    .arg(version)
                    .arg(expectedVersion)};
    }
    // The first row that differs ends the loop, so the detail names one export even if several
    // differ. A row expecting 100 whose export returns 101 reads "gives 101, this application
    // expects 100" after its name.
    for (const auto& row : expected) {
        const uint16_t checksum = row.exported();
        if (checksum != row.expected) {
            return {InitializationResult::checksumMismatch,
                    QStringLiteral("%1 gives %2, this application expects %3")
                        .arg(QLatin1String(row.name.data(), static_cast<qsizetype>(row.name.size())))
                        .arg(checksum)
                        .arg(row.expected)};
        }
    }
    return {};
}

QString mismatchMessage(const ContractCheck& check) {
    switch (check.result) {
        case InitializationResult::compatible: return {};
        case InitializationResult::contractVersionMismatch:
            return QStringLiteral(
                       "PelmoraCore: the contract version of the core library does not "
                       "match this application (%1); the core library and the "
                       "application must be rebuilt together")
                .arg(check.detail);
        case InitializationResult::checksumMismatch:
            return QStringLiteral(
                       "PelmoraCore: the checksum of the core library's interface does "
                       "not match this application (%1); the core library and the "
                       "application must be rebuilt together")
                .arg(check.detail);
    }
    // Reached only by a number outside the three enumerators, as each of those returns above.
    return QStringLiteral("PelmoraCore: unknown start-up check result");
}

void requireCompatible(const ContractCheck& check) {
    if (check.result != InitializationResult::compatible) stopProcess(mismatchMessage(check));
}

const ContractCheck& initializationResult() {
    // Initialising a local static is thread-safe: concurrent first callers wait here until it is
    // done. Nothing called inside may come back to initializationResult(), since re-entering the
    // initialisation is undefined.
    static const ContractCheck check = [] {
        ContractCheck result =
            checkContract(pelmora::contract::kContractVersion, pelmora::contract::kFunctionChecksums);
        // Registering inside the initialiser means no caller gets the passing result before the
        // core has been given the callback table.
        if (result.result == InitializationResult::compatible) {
            pelmora_core_fn_init_callback_vtable_coreeventlistener(&listenerCallbacks());
        }
        return result;
    }();
    return check;
}

}  // namespace PelmoraCore::detail
