#pragma once
// One key press with the modifiers that decide whether it is a shortcut. The key is a macOS
// virtual key code (what the key map expects; the Linux key layer produces it). On Linux the
// Command modifier is the Super key and the Option modifier is Alt.

#include <cstdint>

namespace PelmoraKit {

struct KeyCombo {
    bool command = false;  // Super held
    bool control = false;  // Ctrl held
    bool option = false;   // Alt held
    uint16_t key = 0;      // macOS virtual key code

    friend bool operator==(const KeyCombo&, const KeyCombo&) = default;
};

}  // namespace PelmoraKit
