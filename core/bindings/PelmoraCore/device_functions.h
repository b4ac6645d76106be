#pragma once
// The core's free functions: device keys and the in-process self-check.

#include <QByteArray>
#include <QCoroTask>
#include <QString>

namespace PelmoraCore {

// 32 new random bytes: a device secret.
[[nodiscard]] QByteArray deviceKeyGenerate();

// The device id of a 32-byte device secret; CoreError Protocol for another length.
[[nodiscard]] QString deviceId(const QByteArray& secretBytes);

// The public key of a 32-byte device secret in base64url; CoreError Protocol for another length.
[[nodiscard]] QString devicePublicB64(const QByteArray& secretBytes);

// Runs a client and a host inside this process over loopback and gives "ok", the path name and
// the round-trip time in milliseconds, separated by single spaces; throws CoreError.
[[nodiscard]] QCoro::Task<QString> selfCheck();

}  // namespace PelmoraCore
