/*
 * Settles on dark or light at construction and then follows the desktop's setting over the session
 * bus. Both reload and the portal's signal end in set, the one place that changes the answer and
 * its source and tells listeners. Answers travel as optionals, where empty means that the source
 * has no opinion and the next one is asked.
 */
#include "appearance.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QGuiApplication>
#include <QPalette>

namespace PelmoraUI {
namespace {

const char* const kPortalService = "org.freedesktop.portal.Desktop";
const char* const kPortalPath = "/org/freedesktop/portal/desktop";
const char* const kPortalInterface = "org.freedesktop.portal.Settings";
const char* const kAppearanceGroup = "org.freedesktop.appearance";
const char* const kColourSchemeKey = "color-scheme";
// A desktop without the portal answers at once; a hung one must not hold up the start.
constexpr int kPortalTimeoutMs = 300;

// The portal's Read wraps the value in one variant more than its signal does.
std::optional<uint> unwrapUint(QVariant value) {
    // Peels one wrapper per turn and stops early at a plain value; the bound keeps an oddly nested
    // reply from being followed further.
    for (int depth = 0; depth < 3 && value.canConvert<QDBusVariant>(); ++depth) {
        value = value.value<QDBusVariant>().variant();
    }
    bool ok = false;
    const uint result = value.toUInt(&ok);
    if (!ok) return std::nullopt;
    return result;
}

}  // namespace

// The reload has to come first, because its source decides whether to subscribe. With a choice
// from the environment there is no subscription, since the signal handler would replace that
// choice.
Appearance::Appearance(QObject* parent) : QObject(parent) {
    reload();
    if (source_ != Source::environment) {
        QDBusConnection::sessionBus().connect(kPortalService, kPortalPath, kPortalInterface, "SettingChanged",
                                              this,
                                              SLOT(portalSettingChanged(QString, QString, QDBusVariant)));
    }
}

std::optional<bool> Appearance::fromEnvironmentValue(const QString& value) {
    const QString choice = value.trimmed().toLower();
    if (choice == "dark") return true;
    if (choice == "light") return false;
    return std::nullopt;
}

std::optional<bool> Appearance::fromColourScheme(uint value) {
    if (value == 1) return true;
    if (value == 2) return false;
    return std::nullopt;
}

void Appearance::reload() {
    // The condition tests whether there is an answer, not what it is: "light" holds false and
    // still takes this branch.
    if (const auto chosen = fromEnvironmentValue(qEnvironmentVariable("PELMORA_APPEARANCE"))) {
        set(*chosen, Source::environment);
    } else if (const auto portal = readPortal()) {
        set(*portal, Source::portal);
    } else {
        set(paletteIsDark(), Source::palette);
    }
}

std::optional<bool> Appearance::readPortal() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return std::nullopt;
    QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kPortalInterface, "Read");
    call << QString(kAppearanceGroup) << QString(kColourSchemeKey);
    // Blocks the calling thread until the reply or the timeout. An error or a timeout gives a
    // message of another type, which counts as no answer.
    const QDBusMessage reply = bus.call(call, QDBus::Block, kPortalTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
    const auto scheme = unwrapUint(reply.arguments().constFirst());
    if (!scheme) return std::nullopt;
    return fromColourScheme(*scheme);
}

// Lightness runs from 0 to 255, so 128 splits it in the middle. Without an application object
// there is no palette to ask, and the answer is light.
bool Appearance::paletteIsDark() {
    if (qGuiApp == nullptr) return false;
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

// The signal reports other settings as well, hence the filter. A change to "no preference" falls
// back to the palette.
void Appearance::portalSettingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
    if (group != kAppearanceGroup || key != kColourSchemeKey) return;
    const auto scheme = unwrapUint(value.variant());
    if (const auto portal = scheme ? fromColourScheme(*scheme) : std::nullopt) {
        set(*portal, Source::portal);
    } else {
        set(paletteIsDark(), Source::palette);
    }
}

void Appearance::set(bool dark, Source source) {
    // Stored before the early return, because the source can change while the answer stays the
    // same.
    source_ = source;
    if (dark_ == dark) return;
    dark_ = dark;
    emit darkChanged();
}

}  // namespace PelmoraUI
