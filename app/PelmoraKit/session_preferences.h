#pragma once
// The user's settings for remote desktop sessions, kept in the application's settings as JSON:
// the global value under "sessionPreferences" and an override for one device under
// "sessionPreferences." followed by its id. The stored value is the JSON text's UTF-8 bytes as a
// byte array; anything else stored there (another type, bad JSON, a missing member, a value of
// the wrong type or outside its cases) reads as no value, and reading falls back to the global
// value and then to the defaults without telling anyone.

#include <QByteArray>
#include <QSettings>
#include <QString>

#include <optional>

#include "rdp_options.h"
#include "touch_mode.h"

namespace PelmoraKit {

struct SessionPreferences {
    bool cmdAsCtrl = true;             // the Super keys act as the remote Ctrl keys
    bool sendSystemShortcuts = false;  // in full screen, system shortcuts go to the remote desktop
    bool fitWindow = true;             // the remote desktop follows the window's size
    bool retina = false;               // full pixel size with scale 200 on high-density screens
    pelmora::QualityPreset quality = pelmora::QualityPreset::automatic;
    pelmora::AudioMode audio = pelmora::AudioMode::local;
    bool clipboard = true;  // clipboard text is shared with the remote desktop
    TouchMode touch = TouchMode::trackpad;
    double pointerSpeed = 1.5;  // pointer speed factor of the trackpad touch mode

    friend bool operator==(const SessionPreferences&, const SessionPreferences&) = default;

    // The preferences for `deviceId` (its override when that reads, else the global value),
    // or the global value without an id; the defaults when nothing reads.
    [[nodiscard]] static SessionPreferences load(const QSettings& settings,
                                                 const std::optional<QString>& deviceId = std::nullopt);
    // Writes this value as the global one, or as the override of `deviceId`. A value that JSON
    // cannot hold (a pointer speed that is not finite) writes nothing, leaving what was stored.
    void save(QSettings& settings, const std::optional<QString>& deviceId = std::nullopt) const;
    // Removes the override of `deviceId`.
    static void clearOverride(QSettings& settings, const QString& deviceId);

    // The stored form: compact JSON with the nine members; nothing when the value has none.
    [[nodiscard]] std::optional<QByteArray> encode() const;
    // Reads the stored form; nothing unless every member is there with its type.
    [[nodiscard]] static std::optional<SessionPreferences> decode(const QByteArray& json);
};

}  // namespace PelmoraKit
