#pragma once
// The words of the device components: a card's status line and the sentence that names the
// card to assistive technology, the "last seen" phrase, and a chip's icon, kind and name.
// Texts come from L10n: in the user's language, or in `language` when one is given. Pure
// functions of their arguments and the fixed tables; any thread.

#include <QDateTime>
#include <QString>

#include <optional>

#include "device_row.h"

namespace PelmoraUI::CardTexts {

// How long ago (or how far ahead) `moment` is from `now`, in the largest calendar unit that is
// not zero, as ICU's relative date formatter words it for the locale: "2 hours ago",
// "vor 2 Stunden", "in 3 days".
[[nodiscard]] QString relativePhrase(const QDateTime& moment, const QDateTime& now, const QString& localeId);

// Online: the Windows edition in words. Offline: "Last seen …" with the relative phrase, or
// just "Offline" for a device never seen.
[[nodiscard]] QString statusLine(const PelmoraKit::DeviceRow& row, const QDateTime& now,
                                 const std::optional<QString>& language = std::nullopt);

// "<name>, Online|Offline, <status line>": what a card says about itself.
[[nodiscard]] QString accessibilityText(const PelmoraKit::DeviceRow& row, const QDateTime& now,
                                        const std::optional<QString>& language = std::nullopt);

// The symbol a chip shows for the device's platform ("iphone", "candybarphone",
// "laptopcomputer" for a Mac or a Linux computer, else "desktopcomputer").
[[nodiscard]] QString chipSymbol(const QString& platform);

// "This computer" for this device's own row, else the kind of device in words.
[[nodiscard]] QString chipKindText(const PelmoraKit::DeviceRow& row);

// "<name>, <kind>".
[[nodiscard]] QString chipAccessibilityText(const PelmoraKit::DeviceRow& row);

}  // namespace PelmoraUI::CardTexts
