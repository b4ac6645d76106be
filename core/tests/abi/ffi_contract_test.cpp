// The contract between the two halves: the start-up check the application makes against the
// shared library, and what the library exports.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "pelmora_core_contract.h"

namespace {

using pelmora::contract::kFunctionChecksums;

// Each row pairs a checksum function of the library with the value that the contract header
// expects. A mismatch means that the two were built from different signatures.
TEST(FfiContractTest, TheLibraryPassesTheStartUpCheck) {
    EXPECT_EQ(pelmora_core_contract_version(), pelmora::contract::kContractVersion);
    // Fixes the table's size, so that an export added or removed there is noticed here.
    ASSERT_EQ(pelmora::contract::kFunctionExportCount, 24u);
    for (const auto& row : kFunctionChecksums) {
        EXPECT_EQ(row.exported(), row.expected) << row.name;
    }
}

TEST(FfiContractTest, ChecksumsAreFnv1aFoldedAndTellTheExportsApart) {
    // The published FNV-1a 32-bit test values.
    EXPECT_EQ(pelmora::contract::fnv1a32(""), 0x811c9dc5u);
    EXPECT_EQ(pelmora::contract::fnv1a32("a"), 0xe40c292cu);
    EXPECT_EQ(pelmora::contract::fnv1a32("foobar"), 0xbf9cf968u);
    // The checksum folds 32 bits to 16 by XOR of the halves: 0xe40c292c gives 0xe40c ^ 0x292c =
    // 0xcd20.
    EXPECT_EQ(pelmora::contract::signature_checksum("a"), 0xe40c ^ 0x292c);

    // Sets drop duplicates, so 24 entries in each prove that no two exports share a checksum or a
    // name. With equal checksums, a mix-up of two functions would pass the start-up check.
    std::set<uint16_t> values;
    std::set<std::string> names;
    for (const auto& row : kFunctionChecksums) {
        values.insert(row.expected);
        names.insert(std::string(row.name));
    }
    EXPECT_EQ(values.size(), 24u);
    EXPECT_EQ(names.size(), 24u);
    EXPECT_TRUE(names.count("pelmora_core_checksum_method_tunnel_stats"));
    EXPECT_TRUE(names.count("pelmora_core_checksum_func_self_check"));
}

// The names of the symbols the library defines in its dynamic symbol table.
std::set<std::string> dynamic_symbols() {
    // The path is quoted for the shell, so spaces in it do no harm, and nm is stopped after 30
    // seconds.
    const std::string command = std::string("timeout 30 nm -D --defined-only '") + PELMORA_CORE_LIBRARY + "'";
    // The deleter closes the pipe on every way out; it is not called for a null pointer, so a
    // failed popen needs no care.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
    std::set<std::string> names;
    if (!pipe) return names;
    char line[512];
    while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
        std::istringstream fields(line);
        std::string address, type, name;
        // A defined symbol is printed as address, type and name; a line with fewer fields is
        // skipped.
        if (fields >> address >> type >> name) names.insert(name);
    }
    return names;
}

TEST(FfiContractTest, TheLibraryExportsItsCAbiAndNothingElse) {
    const std::set<std::string> symbols = dynamic_symbols();
    // With no symbols, the prefix loop below would have nothing to check and pass.
    ASSERT_FALSE(symbols.empty()) << "nm gave nothing for " << PELMORA_CORE_LIBRARY;
    for (const auto& name : symbols) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(name.rfind("pelmora_core_", 0), 0u) << name;
    }
    const char* const shared[] = {
        "pelmora_core_contract_version",
        "pelmora_core_buffer_from_bytes",
        "pelmora_core_buffer_free",
        "pelmora_core_future_poll_buffer",
        "pelmora_core_future_poll_u64",
        "pelmora_core_future_poll_void",
        "pelmora_core_future_complete_buffer",
        "pelmora_core_future_complete_u64",
        "pelmora_core_future_complete_void",
        "pelmora_core_future_free_buffer",
        "pelmora_core_future_free_u64",
        "pelmora_core_future_free_void",
        "pelmora_core_fn_init_callback_vtable_coreeventlistener",
        "pelmora_core_fn_clone_account",
        "pelmora_core_fn_clone_core",
        "pelmora_core_fn_clone_tunnel",
        "pelmora_core_fn_clone_coreeventlistener",
        "pelmora_core_fn_free_account",
        "pelmora_core_fn_free_core",
        "pelmora_core_fn_free_tunnel",
        "pelmora_core_fn_free_coreeventlistener",
    };
    std::set<std::string> declared(std::begin(shared), std::end(shared));
    for (const auto& name : shared) EXPECT_TRUE(symbols.count(name)) << name;
    for (const auto& row : kFunctionChecksums) {
        EXPECT_TRUE(symbols.count(std::string(row.name))) << row.name;
        declared.insert(std::string(row.name));
        std::string function(row.name);
        // Each row stands for two exports, the checksum and the function itself:
        // pelmora_core_checksum_func_self_check gives pelmora_core_fn_func_self_check. With the 21
        // shared names, 24 rows make 69 declared names.
        function.replace(0, std::string("pelmora_core_checksum_").size(), "pelmora_core_fn_");
        declared.insert(function);
    }
    // Every function export the library defines is one the table declares.
    for (const auto& name : symbols) EXPECT_TRUE(declared.count(name)) << name;
}

}  // namespace
