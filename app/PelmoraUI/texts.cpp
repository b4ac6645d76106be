/*
 * Hands QML's lookups and formatting straight to L10n and keeps no state between calls.
 */
#include "texts.h"

#include "l10n.h"

namespace PelmoraUI {

QString Texts::text(const QString& key) const { return PelmoraKit::L10n::text(key); }

QString Texts::format(const QString& key, const QStringList& arguments) const {
    return PelmoraKit::L10n::format(key, arguments);
}

}  // namespace PelmoraUI
