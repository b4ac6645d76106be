#pragma once
// The contract both halves of the call boundary are built with: the contract version and one
// checksum per function export, all computed from the export table of pelmora_core.h. The core
// returns these values from its checksum exports; the application compares what the library
// it loaded returns with the values compiled into itself, before its first call.

#ifndef __cplusplus
#error "pelmora_core_contract.h is C++; C callers use pelmora_core.h alone"
#endif

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pelmora_core.h"

namespace pelmora::contract {

inline constexpr uint32_t kContractVersion = PELMORA_CORE_CONTRACT_VERSION;

// 32-bit FNV-1a of the text.
constexpr uint32_t fnv1a32(std::string_view text) {
    uint32_t hash = 0x811c9dc5u;
    for (char c : text) {
        hash ^= static_cast<uint8_t>(c);
        hash *= 0x01000193u;
    }
    return hash;
}

// An export's checksum: the two halves of the FNV-1a hash of its signature text, folded.
constexpr uint16_t signature_checksum(std::string_view signature) {
    const uint32_t hash = fnv1a32(signature);
    return static_cast<uint16_t>((hash >> 16) ^ (hash & 0xffffu));
}

struct FunctionChecksum {
    std::string_view name;   // the checksum export's name
    uint16_t (*exported)();  // the checksum export itself
    uint16_t expected;       // the value this build expects from it
};

inline constexpr FunctionChecksum kFunctionChecksums[] = {
#define PELMORA_CORE_CHECKSUM_ROW(name, result, parameters, wire)   \
    {"pelmora_core_checksum_" #name, &pelmora_core_checksum_##name, \
     signature_checksum(PELMORA_CORE_SIGNATURE(name, result, parameters, wire))},
    PELMORA_CORE_FUNCTION_EXPORTS(PELMORA_CORE_CHECKSUM_ROW)
#undef PELMORA_CORE_CHECKSUM_ROW
};

inline constexpr std::size_t kFunctionExportCount =
    sizeof(kFunctionChecksums) / sizeof(kFunctionChecksums[0]);
static_assert(kFunctionExportCount == 24);

}  // namespace pelmora::contract
