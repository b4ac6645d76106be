/*
 * Derives what a device card shows from the device's data alone, without stored state. The artwork
 * comes from bits of the id's hash, the actions from the online flag and host modes, and the
 * labels from exact or prefix matches with a Windows default.
 */
#include "pc_card.h"

namespace PelmoraKit::PcCard {

uint32_t idHash(const QString& deviceId) {
    uint32_t hash = 0x811C9DC5u;
    for (const char byte : deviceId.toUtf8()) {
        // The cast stops a signed char from sign-extending, which would change the hash of
        // non-ASCII ids.
        hash = (hash ^ static_cast<uint8_t>(byte)) * 0x01000193u;
    }
    return hash;
}

Artwork artwork(const QString& deviceId) {
    const uint32_t hash = idHash(deviceId);
    // Uses the low 11 bits, three for the palette and two per position: a hash ending in 0x5C5
    // gives palette 5, x1 0, y1 2, x2 3, y2 2.
    return Artwork{
        .palette = static_cast<int>(hash & 7),
        .x1 = static_cast<int>((hash >> 3) & 3),
        .y1 = static_cast<int>((hash >> 5) & 3),
        .x2 = static_cast<int>((hash >> 7) & 3),
        .y2 = static_cast<int>((hash >> 9) & 3),
    };
}

CardAction primary(const DeviceRow& row) {
    if (!row.online) return CardAction::none;
    // Session wins when both modes are present; offersShareInMenu then puts sharing in the menu.
    if (row.modes.contains(HostMode::session)) return CardAction::connect;
    if (row.modes.contains(HostMode::share)) return CardAction::shareScreen;
    return CardAction::none;
}

bool offersShareInMenu(const DeviceRow& row) {
    return row.online && row.modes.contains(HostMode::session) && row.modes.contains(HostMode::share);
}

QString editionKey(const std::optional<QString>& edition) {
    if (edition == QStringLiteral("Professional")) return QStringLiteral("Card_EditionPro");
    if (edition && edition->startsWith(QStringLiteral("Core"))) return QStringLiteral("Card_EditionHome");
    return QStringLiteral("Card_EditionWindows");
}

QString deviceTypeKey(const QString& platform) {
    if (platform == QStringLiteral("macos")) return QStringLiteral("Device_TypeMac");
    if (platform == QStringLiteral("ios")) return QStringLiteral("Device_TypeIos");
    if (platform == QStringLiteral("android")) return QStringLiteral("Device_TypeAndroid");
    if (platform == QStringLiteral("linux")) return QStringLiteral("Device_TypeLinux");
    return QStringLiteral("Device_TypeWindows");
}

}  // namespace PelmoraKit::PcCard
