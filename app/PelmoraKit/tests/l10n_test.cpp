// Localisation from the library's real resource tables: every key the application uses has an
// English text and a German one, lookups by language, the fallbacks to the key, the template
// filling, and the user's language as the process environment sets it (checked in a fresh
// copy of this program, since the choice is made once per process).

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSet>

#include "l10n.h"

namespace PelmoraKit {
namespace {

// Every key the application model and its windows look up.
const QStringList kKeys = {
    "Card_EditionHome",
    "Card_EditionPro",
    "Card_EditionWindows",
    "Card_LastSeen",
    "Card_More",
    "Card_Offline",
    "Card_Online",
    "Common_Cancel",
    "Common_Offline",
    "Common_Ok",
    "Common_Retry",
    "Connect_Busy",
    "Connect_Dropped",
    "Connect_Failed_Title",
    "Connect_Identity",
    "Connect_Locked",
    "Connect_Offline",
    "Connect_Password",
    "Connect_PasswordPlaceholder",
    "Connect_Password_Title",
    "Connect_Refused",
    "Connect_ServiceDown",
    "Connect_Unreachable",
    "Device_TypeAndroid",
    "Device_TypeIos",
    "Device_TypeLinux",
    "Device_TypeMac",
    "Device_TypeWindows",
    "Devices_Connect",
    "Devices_Empty",
    "Devices_EmptyLink",
    "Devices_Others",
    "Devices_Refresh",
    "Devices_Remove",
    "Devices_RemoveConfirm",
    "Devices_SessionMode",
    "Devices_ShareMode",
    "Devices_ShareScreen",
    "Devices_ThisDevice",
    "Devices_Title",
    "Mode_Choose",
    "Save_ExplainApple",
    "Save_Password",
    "Save_Remember",
    "Save_Title",
    "Save_User",
    "Session_Close",
    "Session_Connecting",
    "Session_End_AuthFailed",
    "Session_End_LogonDenied",
    "Session_End_NetworkLost",
    "Session_End_Other",
    "Session_End_ServerEnded",
    "Session_Ended_Title",
    "Session_Reconnect",
    "Session_Reconnecting",
    "Settings_About",
    "Settings_Account",
    "Settings_AckText",
    "Settings_Acknowledgements",
    "Settings_Clipboard",
    "Settings_CmdAsCtrl",
    "Settings_CmdAsCtrlHelp",
    "Settings_DeleteAccount",
    "Settings_DeleteAccountBody",
    "Settings_DeleteAccountConfirm",
    "Settings_DeleteAccountFailed",
    "Settings_Display",
    "Settings_FitWindow",
    "Settings_Keyboard",
    "Settings_NotAffiliated",
    "Settings_Quality",
    "Settings_QualityAuto",
    "Settings_QualityBest",
    "Settings_QualityLow",
    "Settings_Retina",
    "Settings_RetinaHelp",
    "Settings_Sessions",
    "Settings_SignOut",
    "Settings_SignOutConfirm",
    "Settings_Sound",
    "Settings_SoundLocal",
    "Settings_SoundOff",
    "Settings_SoundRemote",
    "Settings_SystemShortcuts",
    "Settings_SystemShortcutsHelp",
    "Settings_Version",
    "SignIn_BadCode",
    "SignIn_BadEmail",
    "SignIn_CodePlaceholder",
    "SignIn_EmailPlaceholder",
    "SignIn_Failed",
    "SignIn_Intro",
    "SignIn_OtherEmail",
    "SignIn_RateLimited",
    "SignIn_SendCode",
    "SignIn_Sent",
    "SignIn_StagingCode",
    "SignIn_Tagline",
    "SignIn_TaglineSub",
    "SignIn_Title",
    "SignIn_Verify",
};

// The format specifiers of a text, in order ("%@", "%1$@", "%%").
QStringList specifiers(const QString& text) {
    // Matches are taken left to right without overlap, so "%%@" yields only "%%" and its "@" is
    // plain text. Other printf forms such as "%d" are not collected, in line with the template
    // filling, which leaves them as they are.
    static const QRegularExpression specifier(R"(%(?:\d+\$)?@|%%)");
    QStringList found;
    for (auto it = specifier.globalMatch(text); it.hasNext();) found.append(it.next().captured());
    return found;
}

// The lookup answers a missing key with the key itself, so a text that differs from its key is the
// proof that the table has an entry. It follows that no entry may be worded exactly like its key.
TEST(L10nTables, BothLanguagesHoldEveryKeyWithTheSameSpecifiers) {
    EXPECT_EQ(L10n::languages(), (QStringList{"de", "en"}));
    // Pins the length of the list above, so adding or dropping a key there means changing this
    // number too.
    EXPECT_EQ(kKeys.size(), 102);
    int sameAsEnglish = 0;
    for (const QString& key : kKeys) {
        SCOPED_TRACE(key.toStdString());
        const QString english = L10n::text(key, "en");
        const QString german = L10n::text(key, "de");
        EXPECT_NE(english, key);
        EXPECT_NE(german, key);
        EXPECT_FALSE(english.trimmed().isEmpty());
        // The lists are compared in order and by spelling: a translation that needs another word
        // order fails here if it swaps "%1$@" and "%2$@", and so does one that writes "%1$@" where
        // the English has "%@".
        EXPECT_EQ(specifiers(german), specifiers(english));
        // Counted rather than failed at once, because single words may rightly be equal. The limit
        // after the loop catches a German table filled with English copies.
        if (german == english) ++sameAsEnglish;
    }
    // Brand and product words ("OK", "Mac", "Online", "Windows Pro") may stay as they are.
    EXPECT_LE(sameAsEnglish, 10);
}

// The language is given in each call, so the results do not depend on the locale the tests run
// under.
TEST(L10nTables, TextsInAGivenLanguage) {
    EXPECT_EQ(L10n::text("Common_Cancel", "en"), QString("Cancel"));
    EXPECT_EQ(L10n::text("Common_Cancel", "de"), QString("Abbrechen"));
    EXPECT_EQ(L10n::text("Device_TypeLinux", "de"), QString("Linux-Computer"));
    EXPECT_EQ(L10n::format("Save_Title", {"Studio"}, "de"), QString("Bei Studio anmelden"));
    EXPECT_EQ(L10n::format("Card_LastSeen", {"vor 2 Stunden"}, "de"),
              QString("Zuletzt gesehen vor 2 Stunden"));
    // An empty argument list still goes through the template filling, and the percent sign in the
    // text must come out exactly once.
    EXPECT_EQ(L10n::format("Settings_RetinaHelp", {}, "en"),
              QString("Sharper, at 200% scale, but uses more bandwidth."));
}

TEST(L10nTables, AMissingKeyOrLanguageGivesTheKey) {
    EXPECT_EQ(L10n::text("Connect_NoSuchKey"), QString("Connect_NoSuchKey"));
    EXPECT_EQ(L10n::text("Connect_NoSuchKey", "de"), QString("Connect_NoSuchKey"));
    // A language without a table gives the key, not the text of the user's language.
    EXPECT_EQ(L10n::text("Common_Cancel", "fr"), QString("Common_Cancel"));
    EXPECT_EQ(L10n::text("Common_Cancel", ""), QString("Common_Cancel"));
    // The key that stands in for a missing text is filled like any other template, so its "%@"
    // takes the argument.
    EXPECT_EQ(L10n::format("Nothing_%@_Here", {"at all"}), QString("Nothing_at all_Here"));
}

// One template, the arguments to fill it with and the exact result. The arguments may be fewer or
// more than the template uses.
struct FormatCase {
    const char* templ;
    QStringList arguments;
    const char* expected;
};

// "%@" takes the next argument in turn, and "%N$@" takes argument N counted from 1, as often as it
// is named. An argument that does not exist leaves nothing behind: with two arguments "%3$@|%0$@"
// becomes "|". What is not a complete specifier stays as written, and so does an index too large
// for 32 bits, as in "%12345678901$@". Arguments that are not used are dropped silently.
TEST(L10nFormat, FillsTemplates) {
    const FormatCase cases[] = {
        {"%@ and %@", {"a", "b"}, "a and b"},
        {"%2$@ before %1$@", {"a", "b"}, "b before a"},
        {"%1$@ twice %1$@", {"x"}, "x twice x"},
        {"100%% sure", {}, "100% sure"},
        {"%@ then %@", {"only"}, "only then "},
        {"%3$@|%0$@", {"a", "b"}, "|"},
        {"%d and %s stay", {"a"}, "%d and %s stay"},
        {"%1$s stays", {"a"}, "%1$s stays"},
        {"ends in %", {}, "ends in %"},
        {"%1$", {"a"}, "%1$"},
        {"%12345678901$@", {"a"}, "%12345678901$@"},
        {"no specifiers", {"unused"}, "no specifiers"},
        {"%@", {}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(L10n::applyFormat(c.templ, c.arguments), QString(c.expected)) << c.templ;
    }
}

struct LanguageCase {
    QStringList preferred;
    const char* expected;
};

// Each preferred tag is shortened from the end until a table fits, and only then does the next tag
// get its turn: "de-Latn-CH" goes by way of "de-Latn" to "de". That is why "en-GB" before "de"
// gives "en", although "de" would fit without shortening. Case and "_" against "-" make no
// difference, and a list in which nothing fits, or an empty one, ends at "en".
TEST(L10nLanguage, PicksTheFirstTagOrTruncationThatHasATable) {
    // Passed in rather than read from the resources, so the choice is tested apart from the tables
    // that exist.
    const QStringList available{"de", "en"};
    const LanguageCase cases[] = {
        {{"de-CH", "de-Latn-CH"}, "de"},
        {{"de-Latn-CH"}, "de"},
        {{"DE_ch"}, "de"},
        {{"fr-FR", "de-AT"}, "de"},
        {{"en-GB", "de"}, "en"},
        {{"C"}, "en"},
        {{"fr-FR", "it"}, "en"},
        {{}, "en"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(L10n::pickLanguage(c.preferred, available), QString(c.expected))
            << c.preferred.join(",").toStdString();
    }
}

// Run in a fresh copy of this program by the test below: reports the language and one text.
TEST(L10nChild, ReportsTheUserLanguage) {
    // Without the variable that childReport sets, as in an ordinary run of the whole program,
    // there is no parent to read the report.
    if (qEnvironmentVariableIsEmpty("PELMORA_L10N_CHILD")) GTEST_SKIP() << "only run by L10nEnvironment";
    // childReport reads this line back with a regular expression, so the two must change together.
    // The text has to be a single word, because the expression stops at white space.
    printf("language=%s text=%s\n", qPrintable(L10n::language()),
           L10n::text("Common_Cancel").toUtf8().constData());
}

// Starts this program again with the given LANG and returns "language text", for example "de
// Abbrechen". Failures come back as a string too, so they show up in the caller's comparison.
QString childReport(const QString& lang) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // These take precedence over LANG for the language of messages. Left in place, a setting of
    // the machine that runs the tests would decide the result.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) environment.remove(name);
    environment.insert("LANG", lang);
    environment.insert("PELMORA_L10N_CHILD", "1");
    QProcess child;
    child.setProcessEnvironment(environment);
    // The filter must name the reporting test exactly. It also keeps the child from running the
    // tests that start children, which would start copies without end.
    child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=L10nChild.ReportsTheUserLanguage"});
    if (!child.waitForFinished(60000)) {
        // The second wait collects the killed process before the QProcess object is destroyed,
        // which must not happen while it is still running.
        child.kill();
        child.waitForFinished();
        return "timed out";
    }
    const QString output = QString::fromUtf8(child.readAllStandardOutput());
    const QRegularExpression report("language=(\\S+) text=(\\S+)");
    // The report stands among the test framework's own output, so it is searched for and not
    // expected at the start.
    const auto match = report.match(output);
    return match.hasMatch() ? match.captured(1) + " " + match.captured(2) : "no report in: " + output;
}

TEST(L10nEnvironment, TheUserLanguageFollowsLang) {
    EXPECT_EQ(childReport("de_CH.UTF-8"), QString("de Abbrechen"));
    EXPECT_EQ(childReport("C"), QString("en Cancel"));
    EXPECT_EQ(childReport("en_US.UTF-8"), QString("en Cancel"));
}

}  // namespace
}  // namespace PelmoraKit
