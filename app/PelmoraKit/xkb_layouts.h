#pragma once
// The Linux layout layer: from an XKB layout and variant (the names of the X root window's
// _XKB_RULES_NAMES for the active group, for example "ch" and "fr") to the input-source id
// that the keyboard layout table knows that layout by.

#include <string>
#include <string_view>

namespace PelmoraKit::XkbLayouts {

// The input-source id of the layout. us(dvorak) and ch(fr) are layouts of their own; any
// other variant keeps its layout's id. A layout the table does not hold gives an id under
// "xkb:" that no table entry begins, so it counts as US English.
[[nodiscard]] std::string inputSourceId(std::string_view layout, std::string_view variant);

}  // namespace PelmoraKit::XkbLayouts
