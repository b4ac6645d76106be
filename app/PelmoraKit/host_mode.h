#pragma once
// What a host offers and what a connection asks of it: a desktop session of its own or the
// host's shared screen.

#include <QJsonValue>
#include <QString>
#include <QStringView>

#include <array>
#include <optional>

#include "PelmoraCore/records.h"

namespace PelmoraKit {

enum class HostMode { session, share };

inline constexpr std::array<HostMode, 2> allHostModes{HostMode::session, HostMode::share};

// "session" or "share", the form in JSON and on the wire.
[[nodiscard]] QString hostModeText(HostMode mode);

// The mode of a text; none for any other text, "Session" included.
[[nodiscard]] std::optional<HostMode> hostModeFromText(QStringView text);

[[nodiscard]] QJsonValue toJson(HostMode mode);
// None unless the value is the text of a mode.
[[nodiscard]] std::optional<HostMode> hostModeFromJson(const QJsonValue& value);

// The core's form of a mode, and back.
[[nodiscard]] PelmoraCore::Mode toCoreMode(HostMode mode);
[[nodiscard]] HostMode fromCoreMode(PelmoraCore::Mode mode);

}  // namespace PelmoraKit
