/*
 * Builds an identity from two separate store items. Loading settles the device key first, creating
 * it when absent, and then adds the session if one decodes. Saving and signing out touch the
 * session item alone, so the device id survives a sign-out.
 */
#include "identity_store.h"

#include "PelmoraCore/device_functions.h"
#include "secret_json.h"

namespace PelmoraKit {
namespace {

struct Session {
    QString token;
    QString accountId;
    std::optional<QString> email;
};

// "token" and "accountId" must be texts, "email" a text, null or missing.
std::optional<Session> decodeSession(const QByteArray& bytes) {
    const std::optional<QJsonObject> object = SecretJson::object(bytes);
    if (!object) return std::nullopt;
    const QJsonValue token = object->value(QLatin1String("token"));
    const QJsonValue accountId = object->value(QLatin1String("accountId"));
    const QJsonValue email = object->value(QLatin1String("email"));
    if (!token.isString() || !accountId.isString() || !SecretJson::isOptionalText(email)) return std::nullopt;
    return Session{token.toString(), accountId.toString(), SecretJson::optionalText(email)};
}

QByteArray encodeSession(const QString& token, const QString& accountId,
                         const std::optional<QString>& email) {
    QJsonObject object{{QLatin1String("token"), token}, {QLatin1String("accountId"), accountId}};
    SecretJson::insertOptional(object, QLatin1String("email"), email);
    return SecretJson::compact(object);
}

}  // namespace

IdentityStore::IdentityStore(std::shared_ptr<SecretStore> store) : store_(std::move(store)) {}

Identity IdentityStore::load() {
    QByteArray secret;
    const SecretRead key = store_->read(deviceKeyItem);
    // Absent and unavailable must stay apart: making a key after an unavailable read could
    // overwrite a stored secret and change the device id.
    switch (key.state()) {
        case SecretRead::State::value: secret = key.value(); break;
        case SecretRead::State::absent:
            secret = PelmoraCore::deviceKeyGenerate();
            // Stored before it is used: a failed write throws out of load, so no identity is
            // returned whose key was never kept.
            store_->set(deviceKeyItem, secret);
            break;
        case SecretRead::State::unavailable: throw SecretUnavailableError(deviceKeyItem, key.reason());
    }

    std::optional<Session> session;
    // No stored bytes and bytes that do not decode both leave the session empty, and the identity
    // comes back signed out.
    if (const std::optional<QByteArray> stored = store_->get(sessionItem)) session = decodeSession(*stored);

    Identity identity{secret, PelmoraCore::deviceId(secret)};
    if (session) {
        identity.token = session->token;
        identity.accountId = session->accountId;
        identity.email = session->email;
    }
    return identity;
}

void IdentityStore::save(const Identity& identity) {
    // A token without an account id, or the reverse, removes the stored session, because
    // decodeSession needs both.
    if (identity.token && identity.accountId) {
        store_->set(sessionItem, encodeSession(*identity.token, *identity.accountId, identity.email));
    } else {
        store_->set(sessionItem, std::nullopt);
    }
}

void IdentityStore::signOut() { store_->set(sessionItem, std::nullopt); }

}  // namespace PelmoraKit
