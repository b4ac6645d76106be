/*
 * Turns a host's sign-in into compact JSON bytes and back, and keeps them in the secret store
 * under the host's key. A save replaces the whole item, so dropping only the password means
 * loading the sign-in and saving its user name again.
 */
#include "credential_store.h"

#include "secret_json.h"

namespace PelmoraKit {
namespace {

// "user" must be a text, "password" a text, null or missing.
std::optional<CredentialStore::Saved> decodeSaved(const QByteArray& bytes) {
    const std::optional<QJsonObject> object = SecretJson::object(bytes);
    if (!object) return std::nullopt;
    const QJsonValue user = object->value(QLatin1String("user"));
    const QJsonValue password = object->value(QLatin1String("password"));
    // One field of the wrong kind fails the whole item, so a damaged password does not pass for a
    // sign-in saved without one.
    if (!user.isString() || !SecretJson::isOptionalText(password)) return std::nullopt;
    return CredentialStore::Saved{user.toString(), SecretJson::optionalText(password)};
}

QByteArray encodeSaved(const QString& user, const std::optional<QString>& password) {
    QJsonObject object{{QLatin1String("user"), user}};
    SecretJson::insertOptional(object, QLatin1String("password"), password);
    return SecretJson::compact(object);
}

}  // namespace

CredentialStore::CredentialStore(std::shared_ptr<SecretStore> store) : store_(std::move(store)) {}

void CredentialStore::save(const QString& hostId, const QString& user,
                           const std::optional<QString>& password) {
    store_->set(key(hostId), encodeSaved(user, password));
}

std::optional<CredentialStore::Saved> CredentialStore::load(const QString& hostId) const {
    const std::optional<QByteArray> stored = store_->get(key(hostId));
    if (!stored) return std::nullopt;
    return decodeSaved(*stored);
}

void CredentialStore::forgetPassword(const QString& hostId) {
    const std::optional<Saved> saved = load(hostId);
    // An item that does not decode also loads as none, so it is left as stored here.
    if (!saved) return;
    save(hostId, saved->user, std::nullopt);
}

void CredentialStore::remove(const QString& hostId) { store_->set(key(hostId), std::nullopt); }

}  // namespace PelmoraKit
