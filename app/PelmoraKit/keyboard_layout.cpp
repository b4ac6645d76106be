/*
 * Finds Windows layout ids by prefix in two fixed tables. The input-source lookup scans its whole
 * table for the longest match, so its row order does not matter; the language lookup stops at the
 * first match, so there it decides. Both fall back to US English.
 */
#include "keyboard_layout.h"

#include <algorithm>
#include <string>

namespace PelmoraKit::KeyboardLayout {
namespace {

struct Layout {
    std::string_view name;
    uint32_t id;
};

constexpr Layout inputSources[] = {
    {"com.apple.keylayout.US", 1033},          {"com.apple.keylayout.ABC", 1033},
    {"com.apple.keylayout.USExtended", 1033},  {"com.apple.keylayout.British", 2057},
    {"com.apple.keylayout.SwissGerman", 2055}, {"com.apple.keylayout.Swiss French", 4108},
    {"com.apple.keylayout.Austrian", 1031},    {"com.apple.keylayout.German", 1031},
    {"com.apple.keylayout.French", 1036},      {"com.apple.keylayout.Belgian", 2060},
    {"com.apple.keylayout.Spanish", 1034},     {"com.apple.keylayout.LatinAmerican", 2058},
    {"com.apple.keylayout.Italian", 1040},     {"com.apple.keylayout.Brazilian", 1046},
    {"com.apple.keylayout.Portuguese", 2070},  {"com.apple.inputmethod.Korean", 1042},
    {"com.apple.keylayout.2SetHangul", 1042},  {"com.apple.inputmethod.SCIM", 2052},
    {"com.apple.inputmethod.TCIM", 1028},      {"com.apple.inputmethod.Kotoeri", 1041},
    {"com.apple.keylayout.Dvorak", 66569},
};

// More specific tags stand before the tags they extend.
constexpr Layout languages[] = {
    {"zh-Hant", 1028}, {"zh-TW", 1028}, {"zh-HK", 1028}, {"zh", 2052}, {"de-CH", 2055}, {"de", 1031},
    {"fr-CA", 4105},   {"fr-CH", 4108}, {"fr-BE", 2060}, {"fr", 1036}, {"es", 1034},    {"pt-BR", 1046},
    {"pt", 2070},      {"it", 1040},    {"ko", 1042},    {"ja", 1041}, {"en-GB", 2057}, {"en", 1033},
};

}  // namespace

uint32_t windowsLayoutIdForInputSource(std::string_view inputSourceId) {
    const Layout* best = nullptr;
    for (const Layout& layout : inputSources) {
        if (!inputSourceId.starts_with(layout.name)) continue;
        // "com.apple.keylayout.USExtended" first matches the US row, then the longer USExtended
        // row replaces it.
        if (best == nullptr || layout.name.size() > best->name.size()) best = &layout;
    }
    return best != nullptr ? best->id : usEnglish;
}

uint32_t windowsLayoutIdForLanguage(std::string_view languageTag) {
    std::string tag(languageTag);
    std::replace(tag.begin(), tag.end(), '_', '-');
    const std::string_view given(tag);
    for (const Layout& layout : languages) {
        if (!given.starts_with(layout.name)) continue;
        // The match must end where the tag ends or at a "-": "de_CH" has become "de-CH" and gives
        // 2055, "de-AT" falls through to "de" and gives 1031, while "deu" matches no row and gives
        // 1033. The size test comes first because indexing at the tag's own length would read past
        // the view.
        if (given.size() == layout.name.size() || given[layout.name.size()] == '-') return layout.id;
    }
    return usEnglish;
}

}  // namespace PelmoraKit::KeyboardLayout
