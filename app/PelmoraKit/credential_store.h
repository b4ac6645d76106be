#pragma once
// The saved Windows sign-ins, one per host, under "host-credentials/" followed by the host's
// device id, as compact JSON {"password":…,"user":…} ("password" left out when there is
// none). The connect flow remembers a sign-in here and forgets only its password when Windows
// refuses it, so the user name can be filled in next time. Main thread only.

#include <QString>

#include <memory>
#include <optional>

#include "secret_store.h"

namespace PelmoraKit {

class CredentialStore {
public:
    struct Saved {
        QString user;  // as entered; it may hold a domain before a backslash
        std::optional<QString> password = std::nullopt;

        friend bool operator==(const Saved&, const Saved&) = default;
    };

    static inline const QString keyPrefix = QStringLiteral("host-credentials/");

    explicit CredentialStore(std::shared_ptr<SecretStore> store);

    [[nodiscard]] const std::shared_ptr<SecretStore>& store() const { return store_; }
    [[nodiscard]] static QString key(const QString& hostId) { return keyPrefix + hostId; }

    // Replaces any earlier sign-in of the host. Throws the store's error.
    void save(const QString& hostId, const QString& user, const std::optional<QString>& password);
    // None when nothing is saved, the store cannot be read, or the item does not decode (it
    // then stays stored). Never throws.
    [[nodiscard]] std::optional<Saved> load(const QString& hostId) const;
    // Keeps the user name and drops the password; nothing is written for a host without a
    // sign-in. Throws the store's error.
    void forgetPassword(const QString& hostId);
    // Removes the host's sign-in. Throws the store's error.
    void remove(const QString& hostId);

private:
    std::shared_ptr<SecretStore> store_;
};

}  // namespace PelmoraKit
