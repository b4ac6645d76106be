// The shared store cases against the memory store and the directory store.

#include <QTemporaryDir>

#include "directory_store.h"
#include "memory_store.h"
#include "support/secret_store_cases.h"

namespace PelmoraKit::testing {
namespace {

// The returned pointer owns the whole Holder but points at its store, so the directory lives as
// long as the store does. Members are destroyed in reverse order: the store goes first, then root
// removes the directory.
std::shared_ptr<SecretStore> directoryStoreInTemporaryDirectory() {
    struct Holder {
        QTemporaryDir root;
        DirectoryStore store{root.filePath("secrets")};
    };
    auto holder = std::make_shared<Holder>();
    // Without a usable directory the factory hands back null.
    if (!holder->root.isValid()) return nullptr;
    return std::shared_ptr<SecretStore>(holder, &holder->store);
}

INSTANTIATE_TEST_SUITE_P(
    LocalStores, SecretStoreCases,
    ::testing::Values(NamedStoreFactory{"Memory", [] { return std::make_shared<MemoryStore>(); }},
                      NamedStoreFactory{"Directory", directoryStoreInTemporaryDirectory}),
    storeName);

}  // namespace
}  // namespace PelmoraKit::testing
