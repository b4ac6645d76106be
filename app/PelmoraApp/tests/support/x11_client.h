#pragma once
// What another X11 client sees of the client's windows, for the live tests: whether someone
// holds the keyboard grab, the stacking order of the top-level windows, and asking a window
// to close as a window manager's close button does.

#include <cstdint>
#include <string>
#include <vector>

namespace PelmoraApp::test {

// True when another client holds the keyboard grab on `display` (a grab of our own fails
// then); a grab that succeeds is let go at once.
[[nodiscard]] bool keyboardGrabbedElsewhere(const std::string& display);

// The root window's children, from the bottom-most to the top-most; empty when the display
// cannot be opened.
[[nodiscard]] std::vector<uint64_t> stackingOrder(const std::string& display);

// Sends the window the window manager's request to close (WM_DELETE_WINDOW); false when the
// display cannot be opened.
bool askWindowToClose(const std::string& display, uint64_t window);

}  // namespace PelmoraApp::test
