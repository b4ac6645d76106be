#pragma once
// This device as a device of the account: its secret, the device id derived from it and, once
// signed in, the session's token, account id and e-mail address.

#include <QByteArray>
#include <QString>

#include <optional>

namespace PelmoraKit {

struct Identity {
    QByteArray secret;                            // the 32-byte Ed25519 seed
    QString deviceId;                             // derived from the secret, 26 characters
    std::optional<QString> token = std::nullopt;  // the session's bearer token; present when signed in
    std::optional<QString> accountId = std::nullopt;
    std::optional<QString> email = std::nullopt;  // the address used to sign in

    [[nodiscard]] bool isSignedIn() const { return token.has_value(); }

    friend bool operator==(const Identity&, const Identity&) = default;
};

}  // namespace PelmoraKit
