#pragma once
// The application palette made from the design tokens, so that the stock (Basic) controls,
// fields, menus, dialogs and the busy indicator draw in the same light or dark appearance as
// the screens around them.

#include <QPalette>

namespace PelmoraUI {

[[nodiscard]] QPalette tokenPalette(bool dark);

// Makes tokenPalette(dark) the application's palette; nothing without a GUI application.
void applyTokenPalette(bool dark);

}  // namespace PelmoraUI
