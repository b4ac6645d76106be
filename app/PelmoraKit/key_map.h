#pragma once
// From the keys a keyboard reports to the PC scancodes the remote desktop receives. The key
// codes are macOS virtual key codes, the form the session view hands over (the Linux key layer
// in evdev_keys.h produces them from evdev codes), and USB HID keyboard usages. The tables are
// fixed, built at compile time and safe to read from any thread.

#include "scancode.h"

#include <cstdint>
#include <optional>

namespace PelmoraKit::KeyMap {

inline constexpr Scancode leftCtrl{0x1D};
inline constexpr Scancode leftAlt{0x38};
inline constexpr Scancode leftShift{0x2A};
inline constexpr Scancode leftWin{0x5B, true};
inline constexpr Scancode escape{0x01};
inline constexpr Scancode tab{0x0F};
inline constexpr Scancode deleteKey{0x53, true};
inline constexpr Scancode end{0x4F, true};

// The scancode of a macOS virtual key code, or none for a key the remote desktop has no use
// for (fn among them). The table reads codes as an ANSI keyboard sends them; an ISO keyboard
// sends 0x0A for the key left of 1 and 0x32 for the key between the left Shift and Z, so
// `iso` swaps the two.
[[nodiscard]] std::optional<Scancode> mac(uint16_t keyCode, bool iso);

// The scancode of a USB HID keyboard usage (page 7), or none.
[[nodiscard]] std::optional<Scancode> hid(int usage);

// F1 to F12; none for any other number.
[[nodiscard]] std::optional<Scancode> function(int number);

}  // namespace PelmoraKit::KeyMap
