/*
 * Loads the JSON tables of the resource bundle once, then answers lookups from that read-only
 * copy. The first lookup triggers the load, which also picks the user's language from the folders
 * found. A lookup that names no language uses that one, and format() passes the text found on to
 * applyFormat. Failed lookups fall back to the key, so a template may also be a bare key.
 */
#include "l10n.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>

#include <algorithm>
#include <optional>
#include <utility>

namespace PelmoraKit {

namespace {

constexpr auto kBundle = ":/Pelmora_PelmoraKit.bundle";
constexpr auto kFallbackLanguage = "en";

using Table = QHash<QString, QString>;

// Every table of the bundle and the user's language; built once, read-only afterwards.
struct Tables {
    QHash<QString, Table> byLanguage;
    QStringList languages;  // sorted
    QString userLanguage;
};

Table readTable(const QString& path) {
    Table table;
    QFile file(path);
    // An unreadable file, or one that is not a JSON object, gives an empty table: its language
    // stays listed, but each lookup in it returns the key.
    if (!file.open(QIODevice::ReadOnly)) return table;
    const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.value().isString()) table.insert(it.key(), it.value().toString());
    }
    return table;
}

Tables loadTables() {
    Tables tables;
    const QDir bundle(QString::fromLatin1(kBundle));
    for (const QString& folder : bundle.entryList({"*.lproj"}, QDir::Dirs)) {
        const QString language = folder.chopped(QStringLiteral(".lproj").size());
        tables.byLanguage.insert(language, readTable(bundle.filePath(folder + "/Localizable.json")));
        tables.languages.append(language);
    }
    std::sort(tables.languages.begin(), tables.languages.end());
    tables.userLanguage = L10n::pickLanguage(QLocale::system().uiLanguages(), tables.languages);
    return tables;
}

const Tables& tables() {
    // C++ runs this initialiser once even when several threads arrive together; the others wait
    // for it, so readers need no lock.
    static const Tables loaded = loadTables();
    return loaded;
}

// The position after the digits of a positional specifier "%n$@" that starts at `at` (just
// after the "%"), and n; nothing unless the whole form is there.
std::optional<std::pair<qsizetype, qsizetype>> positional(const QString& templ, qsizetype at) {
    // With a tenth digit the loop stops before the "$", so the form is rejected and the text is
    // copied as it stands.
    constexpr qsizetype kMaxDigits = 9;  // keeps n well inside qsizetype
    qsizetype n = 0;
    qsizetype end = at;
    // isDigit() also accepts digits of other scripts; the limit of 128 keeps the subtraction of
    // '0' valid.
    while (end < templ.size() && end - at < kMaxDigits && templ[end].isDigit() &&
           templ[end].unicode() < 128) {
        n = n * 10 + (templ[end].unicode() - '0');
        ++end;
    }
    if (end == at || end + 1 >= templ.size() || templ[end] != u'$' || templ[end + 1] != u'@') {
        return std::nullopt;
    }
    // For "%2$@" with `at` 1 this gives position 4 and n 2.
    return std::pair{end + 2, n};
}

}  // namespace

QString L10n::bundlePath() { return QString::fromLatin1(kBundle); }

QStringList L10n::languages() { return tables().languages; }

QString L10n::language() { return tables().userLanguage; }

QString L10n::text(const QString& key) { return text(key, tables().userLanguage); }

QString L10n::text(const QString& key, const QString& language) {
    const auto table = tables().byLanguage.constFind(language);
    if (table == tables().byLanguage.cend()) return key;
    return table->value(key, key);
}

QString L10n::format(const QString& key, const QStringList& arguments) {
    return applyFormat(text(key), arguments);
}

QString L10n::format(const QString& key, const QStringList& arguments, const QString& language) {
    return applyFormat(text(key, language), arguments);
}

QString L10n::pickLanguage(const QStringList& preferred, const QStringList& available) {
    const auto find = [&](const QString& tag) -> std::optional<QString> {
        for (const QString& language : available) {
            // Returns the spelling used in `available`, since the table lookup by language is
            // case-sensitive.
            if (language.compare(tag, Qt::CaseInsensitive) == 0) return language;
        }
        return std::nullopt;
    };
    // A shortened earlier tag beats an exact later one: "de_CH", "en" tries "de-CH", then "de",
    // and takes "de" if it is there before looking at "en".
    for (QString tag : preferred) {
        tag.replace(u'_', u'-');
        while (!tag.isEmpty()) {
            if (auto found = find(tag)) return *found;
            const qsizetype dash = tag.lastIndexOf(u'-');
            if (dash < 0) break;
            tag.truncate(dash);
        }
    }
    return QString::fromLatin1(kFallbackLanguage);
}

QString L10n::applyFormat(const QString& templ, const QStringList& arguments) {
    // The bounds check covers both ends: "%0$@" asks for index -1 and gets the empty text, as does
    // a number past the last argument.
    const auto argument = [&](qsizetype index) {
        return index >= 0 && index < arguments.size() ? arguments[index] : QString();
    };
    QString out;
    out.reserve(templ.size());
    qsizetype next = 0;  // the argument the next "%@" takes
    qsizetype i = 0;
    while (i < templ.size()) {
        const QChar c = templ[i];
        // A "%" as the last character has no directive after it and is copied; this check also
        // keeps templ[i + 1] in range.
        if (c != u'%' || i + 1 == templ.size()) {
            out.append(c);
            ++i;
            continue;
        }
        const QChar directive = templ[i + 1];
        if (directive == u'%') {
            out.append(u'%');
            i += 2;
        } else if (directive == u'@') {
            // Arguments go straight to the output and are not scanned again, so a "%@" inside one
            // stays literal.
            out.append(argument(next++));
            i += 2;
        } else if (auto form = positional(templ, i + 1)) {
            // Positional forms leave `next` alone: "%2$@ %@" with "a", "b" gives "b a".
            out.append(argument(form->second - 1));
            i = form->first;
        } else {
            out.append(c);  // not ours: the "%" and what follows stay as they are
            ++i;
        }
    }
    return out;
}

}  // namespace PelmoraKit
