/*
 * Decides from key code and held modifiers whether a press stays local; the first matching group
 * answers, and a press matching none goes to the remote desktop.
 */
#include "system_shortcut.h"

#include <cstdint>

namespace PelmoraKit::SystemShortcut {
namespace {

// macOS virtual key codes of the keys involved.
constexpr uint16_t keyQ = 0x0C;
constexpr uint16_t keyTab = 0x30;
constexpr uint16_t keySpace = 0x31;
constexpr uint16_t keyGrave = 0x32;
constexpr uint16_t keyBackspace = 0x33;
constexpr uint16_t keyLeft = 0x7B;
constexpr uint16_t keyUp = 0x7E;

}  // namespace

bool staysLocal(const KeyCombo& combo, bool fullScreen, bool sendSystemShortcuts) {
    // True keeps a combination local; full screen and the setting together make it false.
    const bool passedOn = !(fullScreen && sendSystemShortcuts);
    const uint16_t key = combo.key;

    const bool switchesApplication = (key == keyTab && (combo.option || combo.command)) ||
                                     (key == keyGrave && combo.option) || (key == keySpace && combo.command);
    if (switchesApplication) return passedOn;
    if (combo.command && key == keyQ) return true;
    // The arrow codes run from 0x7B to 0x7E, so right and down are covered too.
    if (combo.control && combo.option && key >= keyLeft && key <= keyUp) return passedOn;
    if (combo.control && combo.option && key == keyBackspace) return passedOn;
    return false;
}

}  // namespace PelmoraKit::SystemShortcut
