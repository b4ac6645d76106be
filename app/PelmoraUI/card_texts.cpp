/*
 * Composes the texts and symbol names that a device's card and chip show or read out. Wording
 * comes from L10n by key, and ICU supplies the "how long ago" phrase. The status line builds on
 * that phrase, and the card's accessibility text builds on the status line, so a change to one
 * carries through to the next.
 */
#include "card_texts.h"

#include <unicode/calendar.h>
#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include <array>
#include <memory>
#include <utility>

#include "l10n.h"
#include "pc_card.h"

namespace PelmoraUI::CardTexts {
namespace {

using PelmoraKit::DeviceRow;
using PelmoraKit::L10n;

// Without a language, L10n uses its current one.
QString textOf(const QString& key, const std::optional<QString>& language) {
    return language ? L10n::text(key, *language) : L10n::text(key);
}

// Both classes hold UTF-16, so the units are copied as they are. The length is passed because the
// buffer need not end in a null.
QString fromIcu(const icu::UnicodeString& text) {
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

// The calendar units from the largest down, as the relative phrase may use them.
constexpr std::array<std::pair<UCalendarDateFields, URelativeDateTimeUnit>, 7> kUnits{{
    {UCAL_YEAR, UDAT_REL_UNIT_YEAR},
    {UCAL_MONTH, UDAT_REL_UNIT_MONTH},
    {UCAL_WEEK_OF_YEAR, UDAT_REL_UNIT_WEEK},
    {UCAL_DATE, UDAT_REL_UNIT_DAY},
    {UCAL_HOUR_OF_DAY, UDAT_REL_UNIT_HOUR},
    {UCAL_MINUTE, UDAT_REL_UNIT_MINUTE},
    {UCAL_SECOND, UDAT_REL_UNIT_SECOND},
}};

}  // namespace

// Gives an empty string if ICU reports a failure. Moments in the past give negative amounts, which
// the formatter words as "ago".
QString relativePhrase(const QDateTime& moment, const QDateTime& now, const QString& localeId) {
    const icu::Locale locale(localeId.toUtf8().constData());
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(locale, status));
    icu::RelativeDateTimeFormatter formatter(locale, status);
    // ICU functions do nothing when handed a status that already failed, so one check covers both
    // objects above.
    if (U_FAILURE(status)) return {};

    // Step from now towards the moment one unit at a time; the first unit that moves is the
    // largest one that is not zero (the calendar keeps what the earlier units consumed).
    const auto target = static_cast<UDate>(moment.toMSecsSinceEpoch());
    calendar->setTime(static_cast<UDate>(now.toMSecsSinceEpoch()), status);
    int32_t amount = 0;
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
    for (const auto& [field, relativeUnit] : kUnits) {
        // Each call also moves the calendar towards the target. From 10 March 12:00 to 8 March
        // 09:00, years, months and weeks give 0 and days give -2; the loop stops there and the odd
        // three hours are dropped. If no unit moves, the phrase is for 0 seconds.
        amount = calendar->fieldDifference(target, field, status);
        if (U_FAILURE(status)) return {};
        if (amount != 0) {
            unit = relativeUnit;
            break;
        }
    }
    icu::UnicodeString phrase;
    // The numeric form keeps the number, as in "1 day ago" rather than "yesterday".
    formatter.formatNumeric(static_cast<double>(amount), unit, phrase, status);
    if (U_FAILURE(status)) return {};
    return fromIcu(phrase);
}

QString statusLine(const DeviceRow& row, const QDateTime& now, const std::optional<QString>& language) {
    if (row.online) return textOf(PelmoraKit::PcCard::editionKey(row.edition), language);
    if (!row.lastSeenAt) return textOf(QStringLiteral("Card_Offline"), language);
    // Falls back to L10n's language just as the template lookup does, so phrase and template
    // match.
    const QString localeId = language.value_or(L10n::language());
    const QString phrase = relativePhrase(QDateTime::fromMSecsSinceEpoch(*row.lastSeenAt), now, localeId);
    // A plain replacement, not a format: the phrase goes where the template says.
    return textOf(QStringLiteral("Card_LastSeen"), language).replace(QStringLiteral("%1$@"), phrase);
}

QString accessibilityText(const DeviceRow& row, const QDateTime& now,
                          const std::optional<QString>& language) {
    // Spoken separately because the status line of an online device names its edition, not its
    // presence.
    const QString presence =
        textOf(row.online ? QStringLiteral("Card_Online") : QStringLiteral("Card_Offline"), language);
    return row.name + QStringLiteral(", ") + presence + QStringLiteral(", ") + statusLine(row, now, language);
}

// Matching is exact and case-sensitive; any other platform gets the desktop symbol.
QString chipSymbol(const QString& platform) {
    if (platform == QStringLiteral("ios")) return QStringLiteral("iphone");
    if (platform == QStringLiteral("android")) return QStringLiteral("candybarphone");
    if (platform == QStringLiteral("macos") || platform == QStringLiteral("linux")) {
        return QStringLiteral("laptopcomputer");
    }
    return QStringLiteral("desktopcomputer");
}

// Being this device takes precedence over the platform's type.
QString chipKindText(const DeviceRow& row) {
    return L10n::text(row.isSelf ? QStringLiteral("Devices_ThisDevice")
                                 : PelmoraKit::PcCard::deviceTypeKey(row.platform));
}

QString chipAccessibilityText(const DeviceRow& row) {
    return row.name + QStringLiteral(", ") + chipKindText(row);
}

}  // namespace PelmoraUI::CardTexts
