#pragma once
// Every user-visible text, looked up by its localisation key: an area and a name joined by an
// underscore ("Connect_Failed_Title"). The tables are resources of this library, one flat JSON
// object of key → text per language at ":/Pelmora_PelmoraKit.bundle/<lang>.lproj/Localizable.json".
// They are read once, on first use, and never change afterwards, so every function here may be
// called from any thread. A key without a text gives the key itself, so a missing translation
// never leaves a blank.

#include <QString>
#include <QStringList>

namespace PelmoraKit {

class L10n {
public:
    L10n() = delete;

    // The resource folder that holds the tables.
    [[nodiscard]] static QString bundlePath();
    // The languages that have a table, sorted ("de", "en").
    [[nodiscard]] static QStringList languages();
    // The user's language among them, chosen once from the system's UI languages; "en" when
    // none of them has a table.
    [[nodiscard]] static QString language();

    // The text of `key` in the user's language, or the key.
    [[nodiscard]] static QString text(const QString& key);
    // The text of `key` in `language`, or the key when that language has no table or its table
    // no such key (never the text of another language).
    [[nodiscard]] static QString text(const QString& key, const QString& language);

    // text(key) used as a template for `arguments` (see applyFormat).
    [[nodiscard]] static QString format(const QString& key, const QStringList& arguments);
    [[nodiscard]] static QString format(const QString& key, const QStringList& arguments,
                                        const QString& language);

    // The first language of `available` that one of `preferred` asks for: each preferred tag
    // as it is, then shortened one subtag at a time ("de-Latn-CH", "de-Latn", "de"); "_" counts
    // as "-" and letter case is ignored. "en" when none matches.
    [[nodiscard]] static QString pickLanguage(const QStringList& preferred, const QStringList& available);

    // Fills a template: "%@" takes the next argument, "%n$@" the n-th (from 1), "%%" is a
    // percent sign. A missing argument gives the empty text; any other "%" is copied as it is.
    [[nodiscard]] static QString applyFormat(const QString& templ, const QStringList& arguments);
};

}  // namespace PelmoraKit
