/*
 * Converts host modes to and from text, JSON and the core's enum. Text and JSON are both read by
 * comparing with what hostModeText writes, so its spellings are the only ones accepted.
 */
#include "host_mode.h"

namespace PelmoraKit {

QString hostModeText(HostMode mode) {
    switch (mode) {
        case HostMode::session: return QStringLiteral("session");
        case HostMode::share: return QStringLiteral("share");
    }
    // Reached only by a value outside the enum, which reads as a session.
    return QStringLiteral("session");
}

std::optional<HostMode> hostModeFromText(QStringView text) {
    for (const HostMode mode : allHostModes) {
        if (hostModeText(mode) == text) return mode;
    }
    return std::nullopt;
}

QJsonValue toJson(HostMode mode) { return hostModeText(mode); }

std::optional<HostMode> hostModeFromJson(const QJsonValue& value) {
    if (!value.isString()) return std::nullopt;
    return hostModeFromText(value.toString());
}

PelmoraCore::Mode toCoreMode(HostMode mode) {
    return mode == HostMode::share ? PelmoraCore::Mode::share : PelmoraCore::Mode::session;
}

// Any core mode other than share becomes session.
HostMode fromCoreMode(PelmoraCore::Mode mode) {
    return mode == PelmoraCore::Mode::share ? HostMode::share : HostMode::session;
}

}  // namespace PelmoraKit
