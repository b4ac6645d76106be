// The desktop size a window asks for, and the keyboard layout it reads from the system.

#include <gtest/gtest.h>

#include "desired_size.h"
#include "keyboard_layout_source.h"

namespace PelmoraApp {
namespace {

TEST(DesiredSize, ContentSizeAtScale100OrPhysicalPixelsAt200) {
    struct Case {
        QSizeF content;
        double ratio;
        bool retina;
        int64_t width, height, scale;
    };
    const Case cases[] = {
        {{1281, 801}, 1, false, 1280, 801, 100},      // the width made even, the height may be odd
        {{1281, 801}, 2, true, 2562, 1602, 200},      // high density with the preference
        {{1281, 801}, 1, true, 1280, 801, 100},       // the preference on an ordinary screen
        {{1281, 801}, 2, false, 1280, 801, 100},      // high density without it
        {{1000.7, 700.9}, 3, true, 3002, 2102, 200},  // above 2 still says 200
        {{1280.9, 800.5}, 1.5, true, 1280, 800, 100}, {{0, 0}, 1, false, 0, 0, 100},
    };
    for (const auto& c : cases) {
        const auto size = desiredSizeFor(c.content, c.ratio, c.retina);
        EXPECT_EQ(size.width, c.width) << c.content.width() << " ratio " << c.ratio << " retina " << c.retina;
        EXPECT_EQ(size.height, c.height) << c.content.height();
        EXPECT_EQ(size.scalePercent, c.scale);
    }
}

// A literal with its NUL bytes, without the closing one.
template <size_t N>
QByteArray bytes(const char (&text)[N]) {
    return QByteArray(text, N - 1);
}

TEST(KeyboardLayoutSource, TheActiveGroupsLayoutComesFromTheRulesNames) {
    using namespace KeyboardLayoutSource;
    const QByteArray value = bytes("evdev\0pc105\0us,ch,de\0,fr,\0grp:alt_shift_toggle\0");
    const auto names = parseRulesNames(value);
    ASSERT_TRUE(names);
    EXPECT_EQ(layoutOfGroup(*names, 0), (std::pair<QString, QString>{"us", ""}));
    EXPECT_EQ(layoutOfGroup(*names, 1), (std::pair<QString, QString>{"ch", "fr"}));
    EXPECT_EQ(layoutOfGroup(*names, 2), (std::pair<QString, QString>{"de", ""}));
    EXPECT_EQ(layoutOfGroup(*names, 7), (std::pair<QString, QString>{"us", ""})) << "beyond the list";
    // A server that names no variants.
    const auto plain = parseRulesNames(bytes("evdev\0pc105\0fr"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(layoutOfGroup(*plain, 0), (std::pair<QString, QString>{"fr", ""}));
    EXPECT_FALSE(parseRulesNames(bytes("evdev\0pc105")));
    EXPECT_FALSE(parseRulesNames(bytes("evdev\0pc105\0\0\0")));
}

TEST(KeyboardLayoutSource, ALocalesLanguageIsItsNameWithoutEncodingAndModifier) {
    using KeyboardLayoutSource::languageOfLocale;
    EXPECT_EQ(languageOfLocale("de_CH.UTF-8@euro"), "de_CH");
    EXPECT_EQ(languageOfLocale("fr_FR.UTF-8"), "fr_FR");
    EXPECT_EQ(languageOfLocale("sr_RS@latin"), "sr_RS");
    EXPECT_EQ(languageOfLocale("ja"), "ja");
    EXPECT_EQ(languageOfLocale("C.UTF-8"), "");
    EXPECT_EQ(languageOfLocale("POSIX"), "");

    const QByteArray saved = qgetenv("LC_ALL");
    qputenv("LC_ALL", "de_CH.UTF-8@euro");
    EXPECT_EQ(KeyboardLayoutSource::fromLocale(), 2055u) << "Swiss German";
    qputenv("LC_ALL", "C.UTF-8");
    EXPECT_EQ(KeyboardLayoutSource::fromLocale(), 1033u);
    qputenv("LC_ALL", saved);
    // Offscreen there is no X server to ask.
    EXPECT_EQ(KeyboardLayoutSource::fromX11(), std::nullopt);
}

}  // namespace
}  // namespace PelmoraApp
