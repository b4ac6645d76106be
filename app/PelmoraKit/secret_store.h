#pragma once
// The application's key-value store of secrets: the device key, the signed-in session and the
// saved Windows sign-ins, each an opaque byte string under a text key.
//
// Every read tells three outcomes apart: a value, no value, or a store that could not be read
// (a locked keyring, a directory the process may not read, a keychain that did not answer).
// `get` folds the last two into "none" for callers that only want a value; whoever makes a
// secret when none exists (the device key) asks `read`, so a secret it merely could not see is
// never replaced.
//
// Stores are used through std::shared_ptr<SecretStore>; several store objects may name the
// same items.

#include <QByteArray>
#include <QString>

#include <optional>
#include <stdexcept>

namespace PelmoraKit {

class SecretRead {
public:
    enum class State { value, absent, unavailable };

    [[nodiscard]] static SecretRead found(QByteArray value) { return {State::value, std::move(value), {}}; }
    [[nodiscard]] static SecretRead absent() { return {State::absent, {}, {}}; }
    // `reason` says what failed, for diagnostics; it never holds the secret.
    [[nodiscard]] static SecretRead unavailable(QString reason) {
        return {State::unavailable, {}, std::move(reason)};
    }

    [[nodiscard]] State state() const { return state_; }
    [[nodiscard]] bool hasValue() const { return state_ == State::value; }
    [[nodiscard]] bool isAbsent() const { return state_ == State::absent; }
    [[nodiscard]] bool isUnavailable() const { return state_ == State::unavailable; }
    // The bytes read; empty unless hasValue().
    [[nodiscard]] const QByteArray& value() const { return value_; }
    [[nodiscard]] const QString& reason() const { return reason_; }
    // The value, or none when there is none or it could not be read.
    [[nodiscard]] std::optional<QByteArray> toOptional() const;

private:
    SecretRead(State state, QByteArray value, QString reason)
        : state_(state), value_(std::move(value)), reason_(std::move(reason)) {}

    State state_;
    QByteArray value_;
    QString reason_;
};

// A store refused a write or a removal, or could not be read where a value was needed.
class SecretStoreError : public std::runtime_error {
public:
    explicit SecretStoreError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

// A read found the store unreadable where the caller needed to know whether an item exists.
class SecretUnavailableError : public SecretStoreError {
public:
    SecretUnavailableError(const QString& key, const QString& reason);
};

class SecretStore {
public:
    SecretStore() = default;
    SecretStore(const SecretStore&) = delete;
    SecretStore& operator=(const SecretStore&) = delete;
    virtual ~SecretStore() = default;

    // The value stored under `key`; none when there is none or it cannot be read.
    [[nodiscard]] std::optional<QByteArray> get(const QString& key) { return read(key).toOptional(); }
    // The value under `key`, its absence, or why the store could not tell. Never throws.
    [[nodiscard]] virtual SecretRead read(const QString& key) = 0;
    // Stores `value` under `key`, replacing any earlier one; none removes the key, and removing
    // a key that is not there is no error. Throws a SecretStoreError when the store refuses.
    virtual void set(const QString& key, const std::optional<QByteArray>& value) = 0;
};

}  // namespace PelmoraKit
