/*
 * Turns session preferences into JSON bytes in QSettings and back. save() writes what encode()
 * gives under the key from keyFor(), and load() runs the bytes found there through decode(),
 * trying the device's key before the global one. Both directions must agree on member names and
 * forms, since decode() accepts a value whole or not at all.
 */
#include "session_preferences.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QMetaType>
#include <QVariant>

#include <cmath>

namespace PelmoraKit {

namespace {

const QString kKey = QStringLiteral("sessionPreferences");

// An id of "pc1" gives "sessionPreferences.pc1". An empty id still counts as an id and gives
// "sessionPreferences.", apart from the global key.
QString keyFor(const std::optional<QString>& deviceId) { return deviceId ? kKey + u'.' + *deviceId : kKey; }

// The byte array stored under `key`; nothing for a missing value or one of another type.
std::optional<QByteArray> storedBytes(const QSettings& settings, const QString& key) {
    const QVariant value = settings.value(key);
    // The type is compared first because toByteArray() would also convert other types, such as a
    // text.
    if (value.typeId() != QMetaType::QByteArray) return std::nullopt;
    return value.toByteArray();
}

std::optional<bool> boolMember(const QJsonObject& object, const char* name) {
    const QJsonValue value = object.value(QLatin1String(name));
    if (!value.isBool()) return std::nullopt;
    return value.toBool();
}

// A whole number held by a JSON number member; nothing for a fraction or another type.
std::optional<int32_t> smallIntMember(const QJsonObject& object, const char* name) {
    const QJsonValue value = object.value(QLatin1String(name));
    if (!value.isDouble()) return std::nullopt;
    const double number = value.toDouble();
    // The range is tested before the cast, as converting a double that int32_t cannot hold is
    // undefined; 1e9 lies below its limit of 2147483647. So 2.0 gives 2, while 2.5 gives nothing.
    if (number != std::floor(number) || number < -1e9 || number > 1e9) return std::nullopt;
    return static_cast<int32_t>(number);
}

// The length is passed along because a string_view need not end in a null character.
QString text(std::string_view latin1) {
    return QString::fromLatin1(latin1.data(), static_cast<qsizetype>(latin1.size()));
}

}  // namespace

std::optional<QByteArray> SessionPreferences::encode() const {
    // JSON has no form for these; Qt would write null, which no reader takes back.
    if (!std::isfinite(pointerSpeed)) return std::nullopt;
    // These names and raw values are the stored format: changing one makes preferences already
    // saved unreadable to decode().
    const QJsonObject object{
        {"cmdAsCtrl", cmdAsCtrl},
        {"sendSystemShortcuts", sendSystemShortcuts},
        {"fitWindow", fitWindow},
        {"retina", retina},
        {"quality", pelmora::rawValue(quality)},
        {"audio", pelmora::rawValue(audio)},
        {"clipboard", clipboard},
        {"touch", text(touchModeText(touch))},
        {"pointerSpeed", pointerSpeed},
    };
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<SessionPreferences> SessionPreferences::decode(const QByteArray& json) {
    const QJsonDocument document = QJsonDocument::fromJson(json);
    if (!document.isObject()) return std::nullopt;
    const QJsonObject object = document.object();

    const auto cmdAsCtrl = boolMember(object, "cmdAsCtrl");
    const auto sendSystemShortcuts = boolMember(object, "sendSystemShortcuts");
    const auto fitWindow = boolMember(object, "fitWindow");
    const auto retina = boolMember(object, "retina");
    const auto clipboard = boolMember(object, "clipboard");
    const auto qualityRaw = smallIntMember(object, "quality");
    const auto audioRaw = smallIntMember(object, "audio");
    const QJsonValue touchValue = object.value(QLatin1String("touch"));
    const QJsonValue speedValue = object.value(QLatin1String("pointerSpeed"));
    // A missing member reads as undefined, which fails the same type tests as a wrong type, so no
    // default fills a gap.
    if (!cmdAsCtrl || !sendSystemShortcuts || !fitWindow || !retina || !clipboard || !qualityRaw ||
        !audioRaw || !touchValue.isString() || !speedValue.isDouble()) {
        return std::nullopt;
    }
    // The number or text may have the right type and still match no case, hence a second round of
    // checks before anything is built.
    const auto quality = pelmora::qualityPresetFromRaw(*qualityRaw);
    const auto audio = pelmora::audioModeFromRaw(*audioRaw);
    const auto touch = touchModeFromText(touchValue.toString().toStdString());
    if (!quality || !audio || !touch) return std::nullopt;

    SessionPreferences preferences;
    preferences.cmdAsCtrl = *cmdAsCtrl;
    preferences.sendSystemShortcuts = *sendSystemShortcuts;
    preferences.fitWindow = *fitWindow;
    preferences.retina = *retina;
    preferences.quality = *quality;
    preferences.audio = *audio;
    preferences.clipboard = *clipboard;
    preferences.touch = *touch;
    preferences.pointerSpeed = speedValue.toDouble();
    return preferences;
}

SessionPreferences SessionPreferences::load(const QSettings& settings,
                                            const std::optional<QString>& deviceId) {
    const auto readUnder = [&](const QString& key) -> std::optional<SessionPreferences> {
        const auto bytes = storedBytes(settings, key);
        return bytes ? decode(*bytes) : std::nullopt;
    };
    if (deviceId) {
        // An override that reads is taken whole; its members are not merged with the global ones.
        if (auto preferences = readUnder(keyFor(deviceId))) return *preferences;
    }
    return readUnder(kKey).value_or(SessionPreferences());
}

void SessionPreferences::save(QSettings& settings, const std::optional<QString>& deviceId) const {
    if (auto json = encode()) settings.setValue(keyFor(deviceId), *json);
}

void SessionPreferences::clearOverride(QSettings& settings, const QString& deviceId) {
    // The key has the device suffix here, so the global value stays and load() falls back to it.
    settings.remove(keyFor(deviceId));
}

}  // namespace PelmoraKit
