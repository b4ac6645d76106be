#pragma once
// The Windows keyboard layout id for the local keyboard. On X11 the layout of the active XKB
// group, read from the root window's _XKB_RULES_NAMES and the keyboard state, through the
// Linux layout layer; without X11 (or when the property cannot be read) the language of the
// POSIX locale ("de_CH.UTF-8@euro" counts as "de_CH"); US English when nothing matches.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace PelmoraApp::KeyboardLayoutSource {

// The layout and variant lists of an _XKB_RULES_NAMES value: five NUL-separated texts (rules,
// model, layouts, variants, options), the lists comma-separated.
struct RulesNames {
    QStringList layouts;
    QStringList variants;
};
[[nodiscard]] std::optional<RulesNames> parseRulesNames(const QByteArray& value);

// The layout and variant of XKB group `group`; a variant list shorter than the layout list
// leaves the variant empty, a group beyond the list takes the first layout.
[[nodiscard]] std::pair<QString, QString> layoutOfGroup(const RulesNames& names, int group);

// The language tag of a POSIX locale name: without its ".encoding" and "@modifier"; empty for
// "C" and "POSIX".
[[nodiscard]] QString languageOfLocale(const QString& locale);

// The layout id of the X11 keyboard, or none when the application does not run on X11 or
// the server does not say.
[[nodiscard]] std::optional<uint32_t> fromX11();
// The layout id of the locale in LC_ALL, LC_MESSAGES or LANG (the first one set).
[[nodiscard]] uint32_t fromLocale();
// fromX11(), else fromLocale().
[[nodiscard]] uint32_t current();

}  // namespace PelmoraApp::KeyboardLayoutSource
