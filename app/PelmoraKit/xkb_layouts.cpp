/*
 * Finds the input-source id of an XKB layout and variant by the first match in a fixed table. An
 * entry with an empty variant accepts every variant, so a more specific entry takes effect only
 * ahead of it. A miss gives an id built from the arguments themselves.
 */
#include "xkb_layouts.h"

namespace PelmoraKit::XkbLayouts {
namespace {

struct Layout {
    std::string_view layout;
    std::string_view variant;  // empty: any variant
    std::string_view inputSource;
};

// Variants with an id of their own stand before their layout.
constexpr Layout layouts[] = {
    {"us", "dvorak", "com.apple.keylayout.Dvorak"},     {"us", "", "com.apple.keylayout.US"},
    {"gb", "", "com.apple.keylayout.British"},          {"de", "", "com.apple.keylayout.German"},
    {"at", "", "com.apple.keylayout.Austrian"},         {"ch", "fr", "com.apple.keylayout.Swiss French"},
    {"ch", "", "com.apple.keylayout.SwissGerman"},      {"fr", "", "com.apple.keylayout.French"},
    {"be", "", "com.apple.keylayout.Belgian"},          {"es", "", "com.apple.keylayout.Spanish"},
    {"latam", "", "com.apple.keylayout.LatinAmerican"}, {"it", "", "com.apple.keylayout.Italian"},
    {"br", "", "com.apple.keylayout.Brazilian"},        {"pt", "", "com.apple.keylayout.Portuguese"},
    {"kr", "", "com.apple.inputmethod.Korean"},         {"cn", "", "com.apple.inputmethod.SCIM"},
    {"tw", "", "com.apple.inputmethod.TCIM"},           {"jp", "", "com.apple.inputmethod.Kotoeri"},
};

}  // namespace

std::string inputSourceId(std::string_view layout, std::string_view variant) {
    for (const Layout& entry : layouts) {
        // ch with fr stops at the Swiss French entry; ch with another variant fails there and
        // matches the next ch entry, SwissGerman.
        if (entry.layout == layout && (entry.variant.empty() || entry.variant == variant)) {
            return std::string(entry.inputSource);
        }
    }
    // A layout se with variant dvorak gives xkb:se(dvorak), and se without a variant gives xkb:se.
    std::string unknown = "xkb:" + std::string(layout);
    if (!variant.empty()) unknown += "(" + std::string(variant) + ")";
    return unknown;
}

}  // namespace PelmoraKit::XkbLayouts
