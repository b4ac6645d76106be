#pragma once
// Keeps this device's identity in a secret store: "device-key" holds the 32 raw bytes of the
// device secret, made by the first load and never changed after; "session" holds the signed-in
// session as compact JSON {"accountId":…,"email":…,"token":…} ("email" left out when there is
// none) and is absent while signed out. Nothing is kept in memory: each call reads or writes
// the store. Main thread only.

#include <memory>

#include "identity.h"
#include "secret_store.h"

namespace PelmoraKit {

class IdentityStore final {
public:
    static inline const QString deviceKeyItem = QStringLiteral("device-key");
    static inline const QString sessionItem = QStringLiteral("session");

    explicit IdentityStore(std::shared_ptr<SecretStore> store);

    [[nodiscard]] const std::shared_ptr<SecretStore>& store() const { return store_; }

    // The stored identity. Without a stored device key a new one is made and stored first;
    // when the store cannot say whether there is one, this throws SecretUnavailableError and
    // writes nothing. A store error while saving a new key is thrown; a stored key that is not
    // 32 bytes makes it throw PelmoraCore::CoreError Protocol and stays stored. A session that
    // does not decode counts as none and stays stored.
    [[nodiscard]] Identity load();
    // Stores the session of an identity with both a token and an account id, and removes the
    // stored session otherwise. The device key is never written here. Throws the store's error.
    void save(const Identity& identity);
    // Forgets the session; the device key stays. Throws the store's error.
    void signOut();

private:
    std::shared_ptr<SecretStore> store_;
};

}  // namespace PelmoraKit
