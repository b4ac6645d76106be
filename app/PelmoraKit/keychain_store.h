#pragma once
// Secrets as items of the user's keychain (the Secret Service, through QtKeychain): service
// the application's id, key the item key, binary values, never a plain-text fallback.
//
// Every keychain call runs on the keychain thread (keychain_thread.h); the calls here wait at
// most the store's time limit for it, and a keychain that does not answer in time is
// unavailable. A locked keyring answers "not found" for items it holds, so "not found" counts
// as absent only while the Secret Service reports its default collection unlocked; otherwise
// the read is unavailable.

#include <QString>

#include <chrono>
#include <cstdint>

#include "secret_store.h"

namespace PelmoraKit {

// A write or removal the keychain refused or did not answer in time.
class KeychainError : public SecretStoreError {
public:
    // Besides QtKeychain's error codes (QKeychain::Error):
    static constexpr int32_t timedOut = -1;  // no answer within the time limit
    // A removal while the default collection is locked, or not known to be unlocked: the
    // Secret Service removes only what it can see and reports success.
    static constexpr int32_t notUnlocked = -2;

    KeychainError(int32_t status, const QString& message);

    [[nodiscard]] int32_t status() const { return status_; }

    friend bool operator==(const KeychainError& a, const KeychainError& b) { return a.status_ == b.status_; }

private:
    int32_t status_;
};

class KeychainStore final : public SecretStore {
public:
    static constexpr std::chrono::milliseconds defaultTimeout{10000};

    explicit KeychainStore(QString service, std::chrono::milliseconds timeout = defaultTimeout);

    [[nodiscard]] const QString& service() const { return service_; }
    [[nodiscard]] std::chrono::milliseconds timeout() const { return timeout_; }

    // Waits up to timeout(); must not be called on the keychain thread.
    [[nodiscard]] SecretRead read(const QString& key) override;
    // Throws KeychainError; waits up to timeout(). A removal of a missing item succeeds only
    // while the default collection is unlocked.
    void set(const QString& key, const std::optional<QByteArray>& value) override;

private:
    QString service_;
    std::chrono::milliseconds timeout_;
};

}  // namespace PelmoraKit
