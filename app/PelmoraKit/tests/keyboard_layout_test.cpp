/*
 * Checks the two lookups that turn a macOS input source id or a language tag into a numeric
 * Windows layout id. Each test walks a table of its own and prints the input of a failing row, so
 * one mismatch does not hide the others. In both lookups an input that matches nothing gives 1033,
 * the same value as a plain US or English match, so a row that expects 1033 does not by itself
 * tell a match from the fallback.
 */
#include "keyboard_layout.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace PelmoraKit {
namespace {

struct Case {
    const char* given;
    // Needs more than 16 bits: the 66569 expected for Dvorak is 65536 + 1033, so a narrower type
    // would turn it into the plain 1033.
    uint32_t expected;
};

TEST(KeyboardLayoutTest, InputSourceIdsByLongestPrefix) {
    const Case cases[] = {
        // Each prefix on its own.
        {"com.apple.keylayout.US", 1033},
        {"com.apple.keylayout.ABC", 1033},
        {"com.apple.keylayout.USExtended", 1033},
        {"com.apple.keylayout.British", 2057},
        {"com.apple.keylayout.SwissGerman", 2055},
        {"com.apple.keylayout.Swiss French", 4108},
        {"com.apple.keylayout.Austrian", 1031},
        {"com.apple.keylayout.German", 1031},
        {"com.apple.keylayout.French", 1036},
        {"com.apple.keylayout.Belgian", 2060},
        {"com.apple.keylayout.Spanish", 1034},
        {"com.apple.keylayout.LatinAmerican", 2058},
        {"com.apple.keylayout.Italian", 1040},
        {"com.apple.keylayout.Brazilian", 1046},
        {"com.apple.keylayout.Portuguese", 2070},
        {"com.apple.inputmethod.Korean", 1042},
        {"com.apple.keylayout.2SetHangul", 1042},
        {"com.apple.inputmethod.SCIM", 2052},
        {"com.apple.inputmethod.TCIM", 1028},
        {"com.apple.inputmethod.Kotoeri", 1041},
        {"com.apple.keylayout.Dvorak", 66569},
        // A prefix followed by more.
        {"com.apple.keylayout.USInternational-PC", 1033},
        {"com.apple.keylayout.German-DIN-2137", 1031},
        {"com.apple.keylayout.Dvorak-QWERTYCMD", 66569},
        {"com.apple.keylayout.USExtendedPlus", 1033},
        {"com.apple.keylayout.French-PC", 1036},
        {"com.apple.keylayout.Swiss French-PC", 4108},
        {"com.apple.inputmethod.Korean.2SetKorean", 1042},
        {"com.apple.inputmethod.SCIM.ITABC", 2052},
        {"com.apple.inputmethod.TCIM.Cangjie", 1028},
        {"com.apple.inputmethod.Kotoeri.RomajiTyping.Japanese", 1041},
        // Nothing matches: exact and case-sensitive.
        {"com.apple.keylayout.Polish", 1033},
        {"com.apple.keylayout.dvorak", 1033},
        {"com.apple.keylayout.Swiss", 1033},
        {"com.apple.keylayout.", 1033},
        {"keylayout.German", 1033},
        {"", 1033},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KeyboardLayout::windowsLayoutIdForInputSource(c.given), c.expected) << c.given;
}

// A region's own entry has to win over the bare language: "fr-CA" gives 4105, while "fr-FR" has no
// entry of its own and takes the 1036 of "fr". A tag matches only as a whole or up to a separator,
// with "_" counting like "-", so "dex" and "english" miss and give 1033. For the same reason
// "zh-Hantx" is read as "zh" and gives 2052, not the 1028 of "zh-Hant".
TEST(KeyboardLayoutTest, LanguageTagsByFirstMatchingTag) {
    const Case cases[] = {
        {"de", 1031},         {"de-DE", 1031},   {"de_DE", 1031},      {"de-CH", 2055},
        {"de_CH", 2055},      {"de-CHX", 1031},  // not "de-CH" followed by "-", but "de" followed by "-"
        {"dex", 1033},        {"zh", 2052},      {"zh-CN", 2052},      {"zh-Hans-CN", 2052},
        {"zh_Hans_SG", 2052}, {"zh-Hant", 1028}, {"zh-Hant-TW", 1028}, {"zh_Hant_HK", 1028},
        {"zh-TW", 1028},      {"zh_HK", 1028},   {"zh-Hantx", 2052},   {"fr", 1036},
        {"fr-FR", 1036},      {"fr-CA", 4105},   {"fr_CH", 4108},      {"fr-BE", 2060},
        {"es", 1034},         {"es-MX", 1034},   {"pt-BR", 1046},      {"pt_BR", 1046},
        {"pt-PT", 2070},      {"pt-AO", 2070},   {"pt", 2070},         {"it-IT", 1040},
        {"ko-KR", 1042},      {"ja_JP", 1041},   {"en-GB", 2057},      {"en_GB", 2057},
        {"en-US", 1033},      {"en-AU", 1033},   {"en", 1033},         {"english", 1033},
        {"nl-NL", 1033},      {"", 1033},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KeyboardLayout::windowsLayoutIdForLanguage(c.given), c.expected) << c.given;
}

}  // namespace
}  // namespace PelmoraKit
