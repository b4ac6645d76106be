/*
 * Turns a read's outcome into an optional, and an unreadable one into an error message.
 */
#include "secret_store.h"

namespace PelmoraKit {

std::optional<QByteArray> SecretRead::toOptional() const {
    // Decided by state, so a found but empty value is still returned.
    if (state_ != State::value) return std::nullopt;
    return value_;
}

SecretUnavailableError::SecretUnavailableError(const QString& key, const QString& reason)
    : SecretStoreError(QStringLiteral("secret \"%1\" cannot be read: %2").arg(key, reason)) {}

}  // namespace PelmoraKit
