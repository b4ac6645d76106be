/*
 * Pins how Linux evdev key codes become PC set-1 scancodes, and how XKB layout names become input
 * source ids and Windows layout ids. Hand-written tables hold the expected scancodes, and
 * `expectComposition` compares each row with the direct answer and then checks the route to it,
 * which is either a macOS key code looked up in `KeyMap::mac` or a HID usage. A sweep over the
 * evdev range adds that no two keys share a macOS code. The remaining tests cover Super keys under
 * the Ctrl policy, codes that give nothing, and the chain from layout name to Windows id.
 */
#include "evdev_keys.h"
#include "key_map.h"
#include "keyboard_layout.h"
#include "modifier_policy.h"
#include "xkb_layouts.h"

#include <linux/input-event-codes.h>

#include "support/input_printers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace PelmoraKit {
namespace {

// One row of the key tables. The name only labels failures; the lookups use the evdev code.
struct Expected {
    const char* name;
    int evdev;
    std::optional<Scancode> scancode;  // set-1 make code; none when the key has no single one
};

// `make` and `e0` differ only in the extended flag, and that flag alone separates some keys: Enter
// is `make(0x1C)` and Keypad Enter `e0(0x1C)`, Keypad * is `make(0x37)` and Print Screen
// `e0(0x37)`.
constexpr Scancode make(uint16_t code) { return Scancode{code, false}; }
constexpr Scancode e0(uint16_t code) { return Scancode{code, true}; }

// Every key of a 105-key (ISO) PC keyboard with its make code in scancode set 1, as the IBM
// PC/AT set-1 table gives it: written from that table, not from the key layer. Pause sends
// the sequence E1 1D 45 E1 9D C5 instead of a make code.
const Expected pcKeyboard105[] = {
    // Top row.
    {"Esc", KEY_ESC, make(0x01)},
    {"F1", KEY_F1, make(0x3B)},
    {"F2", KEY_F2, make(0x3C)},
    {"F3", KEY_F3, make(0x3D)},
    {"F4", KEY_F4, make(0x3E)},
    {"F5", KEY_F5, make(0x3F)},
    {"F6", KEY_F6, make(0x40)},
    {"F7", KEY_F7, make(0x41)},
    {"F8", KEY_F8, make(0x42)},
    {"F9", KEY_F9, make(0x43)},
    {"F10", KEY_F10, make(0x44)},
    {"F11", KEY_F11, make(0x57)},
    {"F12", KEY_F12, make(0x58)},
    {"Print Screen", KEY_SYSRQ, e0(0x37)},
    {"Scroll Lock", KEY_SCROLLLOCK, make(0x46)},
    {"Pause", KEY_PAUSE, std::nullopt},
    // Digits row.
    {"`", KEY_GRAVE, make(0x29)},
    {"1", KEY_1, make(0x02)},
    {"2", KEY_2, make(0x03)},
    {"3", KEY_3, make(0x04)},
    {"4", KEY_4, make(0x05)},
    {"5", KEY_5, make(0x06)},
    {"6", KEY_6, make(0x07)},
    {"7", KEY_7, make(0x08)},
    {"8", KEY_8, make(0x09)},
    {"9", KEY_9, make(0x0A)},
    {"0", KEY_0, make(0x0B)},
    {"-", KEY_MINUS, make(0x0C)},
    {"=", KEY_EQUAL, make(0x0D)},
    {"Backspace", KEY_BACKSPACE, make(0x0E)},
    // Upper letter row.
    {"Tab", KEY_TAB, make(0x0F)},
    {"Q", KEY_Q, make(0x10)},
    {"W", KEY_W, make(0x11)},
    {"E", KEY_E, make(0x12)},
    {"R", KEY_R, make(0x13)},
    {"T", KEY_T, make(0x14)},
    {"Y", KEY_Y, make(0x15)},
    {"U", KEY_U, make(0x16)},
    {"I", KEY_I, make(0x17)},
    {"O", KEY_O, make(0x18)},
    {"P", KEY_P, make(0x19)},
    {"[", KEY_LEFTBRACE, make(0x1A)},
    {"]", KEY_RIGHTBRACE, make(0x1B)},
    {"Enter", KEY_ENTER, make(0x1C)},
    // Home row; on ISO keyboards the key left of Enter (#) is the ANSI backslash key.
    {"Caps Lock", KEY_CAPSLOCK, make(0x3A)},
    {"A", KEY_A, make(0x1E)},
    {"S", KEY_S, make(0x1F)},
    {"D", KEY_D, make(0x20)},
    {"F", KEY_F, make(0x21)},
    {"G", KEY_G, make(0x22)},
    {"H", KEY_H, make(0x23)},
    {"J", KEY_J, make(0x24)},
    {"K", KEY_K, make(0x25)},
    {"L", KEY_L, make(0x26)},
    {";", KEY_SEMICOLON, make(0x27)},
    {"'", KEY_APOSTROPHE, make(0x28)},
    {"#", KEY_BACKSLASH, make(0x2B)},
    // Lower letter row with the ISO key.
    {"Left Shift", KEY_LEFTSHIFT, make(0x2A)},
    {"ISO \\", KEY_102ND, make(0x56)},
    {"Z", KEY_Z, make(0x2C)},
    {"X", KEY_X, make(0x2D)},
    {"C", KEY_C, make(0x2E)},
    {"V", KEY_V, make(0x2F)},
    {"B", KEY_B, make(0x30)},
    {"N", KEY_N, make(0x31)},
    {"M", KEY_M, make(0x32)},
    {",", KEY_COMMA, make(0x33)},
    {".", KEY_DOT, make(0x34)},
    {"/", KEY_SLASH, make(0x35)},
    {"Right Shift", KEY_RIGHTSHIFT, make(0x36)},
    // Bottom row.
    {"Left Ctrl", KEY_LEFTCTRL, make(0x1D)},
    {"Left Windows", KEY_LEFTMETA, e0(0x5B)},
    {"Left Alt", KEY_LEFTALT, make(0x38)},
    {"Space", KEY_SPACE, make(0x39)},
    {"Right Alt", KEY_RIGHTALT, e0(0x38)},
    {"Right Windows", KEY_RIGHTMETA, e0(0x5C)},
    {"Menu", KEY_COMPOSE, e0(0x5D)},
    {"Right Ctrl", KEY_RIGHTCTRL, e0(0x1D)},
    // Navigation block and arrows.
    {"Insert", KEY_INSERT, e0(0x52)},
    {"Home", KEY_HOME, e0(0x47)},
    {"Page Up", KEY_PAGEUP, e0(0x49)},
    {"Delete", KEY_DELETE, e0(0x53)},
    {"End", KEY_END, e0(0x4F)},
    {"Page Down", KEY_PAGEDOWN, e0(0x51)},
    {"Up", KEY_UP, e0(0x48)},
    {"Left", KEY_LEFT, e0(0x4B)},
    {"Down", KEY_DOWN, e0(0x50)},
    {"Right", KEY_RIGHT, e0(0x4D)},
    // Keypad.
    {"Num Lock", KEY_NUMLOCK, make(0x45)},
    {"Keypad /", KEY_KPSLASH, e0(0x35)},
    {"Keypad *", KEY_KPASTERISK, make(0x37)},
    {"Keypad -", KEY_KPMINUS, make(0x4A)},
    {"Keypad 7", KEY_KP7, make(0x47)},
    {"Keypad 8", KEY_KP8, make(0x48)},
    {"Keypad 9", KEY_KP9, make(0x49)},
    {"Keypad +", KEY_KPPLUS, make(0x4E)},
    {"Keypad 4", KEY_KP4, make(0x4B)},
    {"Keypad 5", KEY_KP5, make(0x4C)},
    {"Keypad 6", KEY_KP6, make(0x4D)},
    {"Keypad 1", KEY_KP1, make(0x4F)},
    {"Keypad 2", KEY_KP2, make(0x50)},
    {"Keypad 3", KEY_KP3, make(0x51)},
    {"Keypad Enter", KEY_KPENTER, e0(0x1C)},
    {"Keypad 0", KEY_KP0, make(0x52)},
    {"Keypad .", KEY_KPDOT, make(0x53)},
};

// Keys beyond the 105 that a PC keyboard may carry, with their set-1 make codes: the
// Japanese and Korean keys, F13 to F20, the extra keypad keys and the sound keys.
const Expected furtherKeys[] = {
    {"Muhenkan", KEY_MUHENKAN, make(0x7B)},
    {"Henkan", KEY_HENKAN, make(0x79)},
    {"Katakana/Hiragana", KEY_KATAKANAHIRAGANA, make(0x70)},
    {"Ro", KEY_RO, make(0x73)},
    {"Yen", KEY_YEN, make(0x7D)},
    {"Hangeul", KEY_HANGEUL, make(0x72)},
    {"Hanja", KEY_HANJA, make(0x71)},
    {"F13", KEY_F13, make(0x64)},
    {"F14", KEY_F14, make(0x65)},
    {"F15", KEY_F15, make(0x66)},
    {"F16", KEY_F16, make(0x67)},
    {"F17", KEY_F17, make(0x68)},
    {"F18", KEY_F18, make(0x69)},
    {"F19", KEY_F19, make(0x6A)},
    {"F20", KEY_F20, make(0x6B)},
    {"Keypad =", KEY_KPEQUAL, make(0x59)},
    {"Keypad , (Brazilian)", KEY_KPCOMMA, make(0x7E)},
    {"Mute", KEY_MUTE, e0(0x20)},
    {"Volume Down", KEY_VOLUMEDOWN, e0(0x2E)},
    {"Volume Up", KEY_VOLUMEUP, e0(0x30)},
};

// The keys the macOS table has no code for reach their scancode through their HID usage.
const std::set<int> throughHid = {KEY_SCROLLLOCK, KEY_SYSRQ, KEY_COMPOSE, KEY_HENKAN, KEY_HANGEUL, KEY_HANJA};

// Checks the final scancode first, then that the key takes exactly one route to it: a macOS code
// or a HID usage, not both. A row without a scancode (Pause) that is not in `throughHid` enters
// neither branch, so for it only the empty result is checked.
void expectComposition(const Expected& key) {
    SCOPED_TRACE(key.name);
    EXPECT_EQ(EvdevKeys::scancode(key.evdev), key.scancode);
    const auto mac = EvdevKeys::macKeyCode(key.evdev);
    // On this branch only the presence of a usage is checked; that the scancode is right was
    // already settled by the comparison above.
    if (throughHid.contains(key.evdev)) {
        EXPECT_FALSE(mac);
        EXPECT_TRUE(EvdevKeys::hidUsage(key.evdev));
    } else if (key.scancode) {
        // A fatal assertion leaves only this helper, so the dereference below is never reached
        // without a value, while the caller's loop still goes on to the next key.
        ASSERT_TRUE(mac);
        // The ISO flag has to be false. With true, the macOS codes 0x32 and 0x0A trade the
        // scancodes 0x29 and 0x56, which are the ones the table expects for `KEY_GRAVE` and
        // `KEY_102ND`.
        EXPECT_EQ(KeyMap::mac(*mac, false), key.scancode);
        EXPECT_FALSE(EvdevKeys::hidUsage(key.evdev));
    }
}

TEST(EvdevKeysTest, EveryKeyOfA105KeyKeyboardReachesItsSet1Scancode) {
    // The set drops repeated codes, so a row pasted twice with the same evdev code leaves the size
    // below 105, even though both copies would pass their own checks.
    std::set<int> codes;
    for (const Expected& key : pcKeyboard105) {
        codes.insert(key.evdev);
        expectComposition(key);
    }
    EXPECT_EQ(codes.size(), 105u);
}

TEST(EvdevKeysTest, FurtherPcKeysReachTheirSet1Scancodes) {
    for (const Expected& key : furtherKeys) expectComposition(key);
}

// Walks the evdev range and counts keys that have a macOS code next to the distinct codes they
// give. Equal counts mean that no two keys collide. The number follows from the tables above: 105
// keys less Pause and three HID keys make 101, and 20 further keys less three HID keys make 17,
// together 118. A new key in the macOS route changes both counts.
TEST(EvdevKeysTest, EachMacKeyCodeIsReachedByExactlyOneEvdevKey) {
    std::set<uint16_t> reached;
    int mapped = 0;
    // The bound is one past `KEY_MAX` (0x2FF), so the sweep takes in the button codes from 0x100
    // up as well as the keys.
    for (int evdev = 0; evdev < 0x300; ++evdev) {
        const auto mac = EvdevKeys::macKeyCode(evdev);
        if (!mac) continue;
        ++mapped;
        reached.insert(*mac);
        // Each code must also exist in the key map. As that table holds 118 codes too, 118
        // distinct hits leave none of them unreached.
        EXPECT_TRUE(KeyMap::mac(*mac, false)) << "evdev " << evdev << " gives a code the table lacks";
    }
    EXPECT_EQ(mapped, 118);
    EXPECT_EQ(reached.size(), 118u);
}

// Feeds evdev results into the policy. With it on, the side of the key is kept: the left Super key
// E0 5B becomes left Ctrl 1D, and the right one E0 5C becomes right Ctrl E0 1D. With it off the
// left key passes through as it is, and right Alt is left alone even when the policy is on.
TEST(EvdevKeysTest, SuperKeysActAsCtrlWhenCommandIsCtrl) {
    const ModifierPolicy on{true};
    const ModifierPolicy off{false};
    EXPECT_EQ(on.map(*EvdevKeys::scancode(KEY_LEFTMETA)), make(0x1D));
    EXPECT_EQ(on.map(*EvdevKeys::scancode(KEY_RIGHTMETA)), e0(0x1D));
    EXPECT_EQ(off.map(*EvdevKeys::scancode(KEY_LEFTMETA)), e0(0x5B));
    EXPECT_EQ(on.map(*EvdevKeys::scancode(KEY_RIGHTALT)), e0(0x38));
}

// Lookups must accept any int, negative or far too large, and answer with an empty optional. The
// list also has defined codes that stay unmapped: `KEY_PAUSE` is a real key but has no single make
// code, and `KEY_POWER` and `KEY_FN` have no scancode here. 0xFF and 0x100 sit on both sides of
// the one-byte limit, and `KEY_MAX` is the last evdev code.
TEST(EvdevKeysTest, CodesOutsideTheKeyboardGiveNothing) {
    for (const int evdev :
         {-8, -1, KEY_RESERVED, KEY_PAUSE, KEY_POWER, KEY_FN, 0xFF, 0x100, KEY_MAX, 1 << 20}) {
        EXPECT_FALSE(EvdevKeys::scancode(evdev)) << evdev;
        EXPECT_FALSE(EvdevKeys::macKeyCode(evdev)) << evdev;
    }
}

// A variant changes the result only where it has an entry of its own, as `dvorak` does for `us`
// and `fr` for `ch`; `intl` and `nodeadkeys` fall back to the plain layout. An unknown layout gets
// an id made of `xkb:`, the layout and, if there is one, the variant in parentheses, so `pl` with
// `dvorak` gives `xkb:pl(dvorak)`. The prefix stops a layout that is itself called
// `com.apple.keylayout.German` from matching the German entry and getting 1031 instead of 1033.
TEST(XkbLayoutsTest, LayoutNamesGiveTheInputSourcesTheLayoutTableKnows) {
    const struct {
        const char* layout;
        const char* variant;
        const char* inputSource;
        // The low 16 bits hold the language and the bits above tell its layouts apart: Dvorak is
        // 66569 = 65536 + 1033, that is US English with a 1 in the upper half. The field therefore
        // needs more than 16 bits.
        uint32_t windowsId;
    } cases[] = {
        {"us", "", "com.apple.keylayout.US", 1033},
        {"us", "dvorak", "com.apple.keylayout.Dvorak", 66569},
        {"us", "intl", "com.apple.keylayout.US", 1033},
        {"gb", "", "com.apple.keylayout.British", 2057},
        {"de", "", "com.apple.keylayout.German", 1031},
        {"de", "nodeadkeys", "com.apple.keylayout.German", 1031},
        {"at", "", "com.apple.keylayout.Austrian", 1031},
        {"ch", "", "com.apple.keylayout.SwissGerman", 2055},
        {"ch", "de_nodeadkeys", "com.apple.keylayout.SwissGerman", 2055},
        {"ch", "fr", "com.apple.keylayout.Swiss French", 4108},
        {"fr", "", "com.apple.keylayout.French", 1036},
        {"be", "", "com.apple.keylayout.Belgian", 2060},
        {"es", "", "com.apple.keylayout.Spanish", 1034},
        {"latam", "", "com.apple.keylayout.LatinAmerican", 2058},
        {"it", "", "com.apple.keylayout.Italian", 1040},
        {"br", "", "com.apple.keylayout.Brazilian", 1046},
        {"pt", "", "com.apple.keylayout.Portuguese", 2070},
        {"kr", "", "com.apple.inputmethod.Korean", 1042},
        {"cn", "", "com.apple.inputmethod.SCIM", 2052},
        {"tw", "", "com.apple.inputmethod.TCIM", 1028},
        {"jp", "", "com.apple.inputmethod.Kotoeri", 1041},
        // Unknown layouts count as US English, even one named like a table entry.
        {"ru", "", "xkb:ru", 1033},
        {"dvorak", "", "xkb:dvorak", 1033},
        {"US", "", "xkb:US", 1033},
        {"", "", "xkb:", 1033},
        {"com.apple.keylayout.German", "", "xkb:com.apple.keylayout.German", 1033},
        {"pl", "dvorak", "xkb:pl(dvorak)", 1033},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + "(" + c.variant + ")");
        const std::string id = XkbLayouts::inputSourceId(c.layout, c.variant);
        EXPECT_EQ(id, c.inputSource);
        // Looks up the id just produced, not the expected string, so the two functions are tested
        // as a chain; one wrong id can fail both checks.
        EXPECT_EQ(KeyboardLayout::windowsLayoutIdForInputSource(id), c.windowsId);
    }
}

}  // namespace
}  // namespace PelmoraKit
