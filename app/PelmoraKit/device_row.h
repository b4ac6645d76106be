#pragma once
// One device of the account as the application shows it: a host that can be connected to,
// another device of the account, or this device itself.

#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

#include "host_mode.h"

namespace PelmoraKit {

struct DeviceRow {
    QString id;        // the device id, 26 lower-case base32 characters
    QString name;      // as enrolled or as last renamed
    QString platform;  // "macos", "ios", "android", "linux"; any other text is a Windows PC
    std::optional<QString> edition = std::nullopt;  // the Windows edition; absent elsewhere
    bool online = false;                            // by the latest presence
    QList<HostMode> modes;                          // in the service's order; empty: accepts no connections
    QString publicKey;                              // Ed25519 public key, base64url without padding
    bool isSelf = false;                            // this device's own row
    std::optional<int64_t> lastSeenAt = std::nullopt;  // milliseconds since the Unix epoch

    // A device that can be connected to: it offers a mode and is not this device.
    [[nodiscard]] bool isHost() const { return !modes.isEmpty() && !isSelf; }

    friend bool operator==(const DeviceRow&, const DeviceRow&) = default;
};

size_t qHash(const DeviceRow& row, size_t seed = 0);

}  // namespace PelmoraKit
