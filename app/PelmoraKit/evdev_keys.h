#pragma once
// The Linux key layer: from evdev key codes (what the kernel reports; under the "evdev" XKB
// rules of Xorg and Xvfb an X key code is the evdev code + 8) to the macOS virtual key codes
// the key map expects, so that each physical key of a PC keyboard reaches the remote desktop
// as its own scancode. Safe to call from any thread.

#include "scancode.h"

#include <cstdint>
#include <optional>

namespace PelmoraKit::EvdevKeys {

// The macOS virtual key code of the same physical key, or none for a key the macOS table
// lacks. KEY_GRAVE and KEY_102ND are told apart by evdev, so the code is the one of a
// non-ISO keyboard.
[[nodiscard]] std::optional<uint16_t> macKeyCode(int evdevCode);

// The USB HID usage of a key the macOS table lacks: Scroll Lock, Print/SysRq, Menu, Henkan,
// Hangeul and Hanja.
[[nodiscard]] std::optional<int> hidUsage(int evdevCode);

// The scancode of the key: through its macOS key code (not ISO) when it has one, else
// through its HID usage; none for keys without a single make code (Pause) and for keys a
// PC keyboard does not have.
[[nodiscard]] std::optional<Scancode> scancode(int evdevCode);

}  // namespace PelmoraKit::EvdevKeys
