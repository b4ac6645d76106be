#pragma once
// The secret store the application uses: with "PELMORA_SECRET_DIR" set and not empty, a
// directory store there (a relative path taken from the working directory); otherwise the
// keychain under the application's id. The environment is read on every call; the stores
// made by two calls name the same items.

#include <memory>

#include "secret_store.h"

namespace PelmoraKit {

[[nodiscard]] std::shared_ptr<SecretStore> defaultSecretStore();

}  // namespace PelmoraKit
