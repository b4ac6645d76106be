/*
 * Picks the secret store from the environment.
 */
#include "default_secret_store.h"

#include "app_info.h"
#include "directory_store.h"
#include "keychain_store.h"

namespace PelmoraKit {

std::shared_ptr<SecretStore> defaultSecretStore() {
    const QString directory = qEnvironmentVariable("PELMORA_SECRET_DIR");
    // An unset variable reads as an empty string, so unset and empty both lead to the keychain.
    if (!directory.isEmpty()) return std::make_shared<DirectoryStore>(directory);
    return std::make_shared<KeychainStore>(AppInfo::applicationId());
}

}  // namespace PelmoraKit
