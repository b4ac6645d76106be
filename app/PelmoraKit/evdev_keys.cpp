#include "evdev_keys.h"

#include "key_map.h"

#include <linux/input-event-codes.h>

#include <array>
#include <cstddef>

namespace PelmoraKit::EvdevKeys {
namespace {

struct MacKey {
    int evdev;
    uint16_t mac;
};

// Each physical key, named as evdev names it, with the macOS key code whose scancode is that
// key's. Every entry of the macOS table is reached by exactly one evdev key.
constexpr MacKey macKeys[] = {
    // Main block, left to right and top to bottom.
    {KEY_ESC, 0x35},
    {KEY_GRAVE, 0x32},
    {KEY_1, 0x12},
    {KEY_2, 0x13},
    {KEY_3, 0x14},
    {KEY_4, 0x15},
    {KEY_5, 0x17},
    {KEY_6, 0x16},
    {KEY_7, 0x1A},
    {KEY_8, 0x1C},
    {KEY_9, 0x19},
    {KEY_0, 0x1D},
    {KEY_MINUS, 0x1B},
    {KEY_EQUAL, 0x18},
    {KEY_BACKSPACE, 0x33},
    {KEY_TAB, 0x30},
    {KEY_Q, 0x0C},
    {KEY_W, 0x0D},
    {KEY_E, 0x0E},
    {KEY_R, 0x0F},
    {KEY_T, 0x11},
    {KEY_Y, 0x10},
    {KEY_U, 0x20},
    {KEY_I, 0x22},
    {KEY_O, 0x1F},
    {KEY_P, 0x23},
    {KEY_LEFTBRACE, 0x21},
    {KEY_RIGHTBRACE, 0x1E},
    {KEY_ENTER, 0x24},
    {KEY_CAPSLOCK, 0x39},
    {KEY_A, 0x00},
    {KEY_S, 0x01},
    {KEY_D, 0x02},
    {KEY_F, 0x03},
    {KEY_G, 0x05},
    {KEY_H, 0x04},
    {KEY_J, 0x26},
    {KEY_K, 0x28},
    {KEY_L, 0x25},
    {KEY_SEMICOLON, 0x29},
    {KEY_APOSTROPHE, 0x27},
    {KEY_BACKSLASH, 0x2A},
    {KEY_LEFTSHIFT, 0x38},
    {KEY_102ND, 0x0A},
    {KEY_Z, 0x06},
    {KEY_X, 0x07},
    {KEY_C, 0x08},
    {KEY_V, 0x09},
    {KEY_B, 0x0B},
    {KEY_N, 0x2D},
    {KEY_M, 0x2E},
    {KEY_COMMA, 0x2B},
    {KEY_DOT, 0x2F},
    {KEY_SLASH, 0x2C},
    {KEY_RIGHTSHIFT, 0x3C},
    {KEY_LEFTCTRL, 0x3B},
    {KEY_LEFTMETA, 0x37},
    {KEY_LEFTALT, 0x3A},
    {KEY_SPACE, 0x31},
    {KEY_RIGHTALT, 0x3D},
    {KEY_RIGHTMETA, 0x36},
    {KEY_RIGHTCTRL, 0x3E},
    // Function keys.
    {KEY_F1, 0x7A},
    {KEY_F2, 0x78},
    {KEY_F3, 0x63},
    {KEY_F4, 0x76},
    {KEY_F5, 0x60},
    {KEY_F6, 0x61},
    {KEY_F7, 0x62},
    {KEY_F8, 0x64},
    {KEY_F9, 0x65},
    {KEY_F10, 0x6D},
    {KEY_F11, 0x67},
    {KEY_F12, 0x6F},
    {KEY_F13, 0x69},
    {KEY_F14, 0x6B},
    {KEY_F15, 0x71},
    {KEY_F16, 0x6A},
    {KEY_F17, 0x40},
    {KEY_F18, 0x4F},
    {KEY_F19, 0x50},
    {KEY_F20, 0x5A},
    // Navigation block and arrows; the macOS Help key stands where a PC keyboard has Insert.
    {KEY_INSERT, 0x72},
    {KEY_HOME, 0x73},
    {KEY_PAGEUP, 0x74},
    {KEY_DELETE, 0x75},
    {KEY_END, 0x77},
    {KEY_PAGEDOWN, 0x79},
    {KEY_LEFT, 0x7B},
    {KEY_RIGHT, 0x7C},
    {KEY_DOWN, 0x7D},
    {KEY_UP, 0x7E},
    // Keypad; the macOS Clear key stands where a PC keyboard has Num Lock.
    {KEY_NUMLOCK, 0x47},
    {KEY_KPSLASH, 0x4B},
    {KEY_KPASTERISK, 0x43},
    {KEY_KPMINUS, 0x4E},
    {KEY_KP7, 0x59},
    {KEY_KP8, 0x5B},
    {KEY_KP9, 0x5C},
    {KEY_KPPLUS, 0x45},
    {KEY_KP4, 0x56},
    {KEY_KP5, 0x57},
    {KEY_KP6, 0x58},
    {KEY_KP1, 0x53},
    {KEY_KP2, 0x54},
    {KEY_KP3, 0x55},
    {KEY_KPENTER, 0x4C},
    {KEY_KP0, 0x52},
    {KEY_KPDOT, 0x41},
    {KEY_KPEQUAL, 0x51},
    {KEY_KPCOMMA, 0x5F},
    // Japanese keys; Eisu is where a PC keyboard has Muhenkan, Kana where it has Katakana/Hiragana.
    {KEY_RO, 0x5E},
    {KEY_YEN, 0x5D},
    {KEY_MUHENKAN, 0x66},
    {KEY_KATAKANAHIRAGANA, 0x68},
    // Sound.
    {KEY_MUTE, 0x4A},
    {KEY_VOLUMEDOWN, 0x49},
    {KEY_VOLUMEUP, 0x48},
};

struct HidKey {
    int evdev;
    int usage;
};

constexpr HidKey hidKeys[] = {
    {KEY_SYSRQ, 0x46},  {KEY_SCROLLLOCK, 0x47}, {KEY_COMPOSE, 0x65},
    {KEY_HENKAN, 0x8A}, {KEY_HANGEUL, 0x90},    {KEY_HANJA, 0x91},
};

// Every key above has an evdev code below 0x100.
constexpr std::size_t tableSize = 0x100;

constexpr std::array<std::optional<uint16_t>, tableSize> macTable = [] {
    std::array<std::optional<uint16_t>, tableSize> table{};
    for (const MacKey& key : macKeys) table[static_cast<std::size_t>(key.evdev)] = key.mac;
    return table;
}();

static_assert(std::size(macKeys) == 118);

}  // namespace

std::optional<uint16_t> macKeyCode(int evdevCode) {
    if (evdevCode < 0 || static_cast<std::size_t>(evdevCode) >= tableSize) return std::nullopt;
    return macTable[static_cast<std::size_t>(evdevCode)];
}

std::optional<int> hidUsage(int evdevCode) {
    for (const HidKey& key : hidKeys) {
        if (key.evdev == evdevCode) return key.usage;
    }
    return std::nullopt;
}

std::optional<Scancode> scancode(int evdevCode) {
    if (const auto mac = macKeyCode(evdevCode)) return KeyMap::mac(*mac, false);
    if (const auto usage = hidUsage(evdevCode)) return KeyMap::hid(*usage);
    return std::nullopt;
}

}  // namespace PelmoraKit::EvdevKeys
