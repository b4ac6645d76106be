/*
 * Pins the tables that turn macOS key codes, HID usages and function key numbers into set-1
 * scancodes, along with the scancode type and the modifier policy applied to the result. Sample
 * rows check single entries, and sweeps over whole ranges count the mapped ones, so an entry added
 * or lost by accident is noticed even if no row names it. Inputs without a key must give an empty
 * optional. The last test joins the parts, passing Command key codes through the map and then the
 * policy.
 */
#include "key_map.h"
#include "modifier_policy.h"
#include "scancode.h"

#include "support/input_printers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <unordered_set>

namespace PelmoraKit {
namespace {

// `plain` and `ext` build the same code without and with the E0 prefix, which makes them two
// different keys: `plain(0x1D)` is left Ctrl and `ext(0x1D)` right Ctrl.
constexpr Scancode plain(uint16_t code) { return Scancode{code, false}; }
constexpr Scancode ext(uint16_t code) { return Scancode{code, true}; }

// The code is printed in uppercase hex, padded to two digits (0x01 gives 01) but not cut to two:
// 0x1E0 gives 1E0.
TEST(ScancodeTest, TextIsTheHexCodeAfterE0WhenExtended) {
    const struct {
        Scancode key;
        const char* text;
    } cases[] = {
        {ext(0x1D), "E0 1D"}, {plain(0x01), "01"}, {ext(0x5B), "E0 5B"},
        {plain(0x7E), "7E"},  {plain(0x00), "00"}, {plain(0x1E0), "1E0"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.key.text(), c.text);
}

// Equality and hash must both work with the extended flag. Five scancodes go in, the second
// `plain(0x1D)` is a duplicate, and four remain. If the flag were ignored, left and right Ctrl
// would merge into one held key and only two would be left.
TEST(ScancodeTest, ExtendedAndPlainAreDifferentHeldKeys) {
    const std::unordered_set<Scancode> held{plain(0x1D), ext(0x1D), plain(0x38), ext(0x38), plain(0x1D)};
    EXPECT_EQ(held.size(), 4u);
    EXPECT_TRUE(held.contains(ext(0x1D)));
    EXPECT_FALSE(held.contains(ext(0x5B)));
}

// Rows with an empty result are codes without a key; 0xFFFF is the largest value the parameter can
// hold, so the lookup has to cope with codes far beyond its entries.
TEST(KeyMapTest, MacKeyCodesAsTheTableSays) {
    const struct {
        uint16_t keyCode;
        bool iso;
        std::optional<Scancode> expected;
    } cases[] = {
        // The key left of 1 and the key right of the left Shift swap on ISO keyboards.
        {0x32, false, plain(0x29)},
        {0x32, true, plain(0x56)},
        {0x0A, false, plain(0x56)},
        {0x0A, true, plain(0x29)},
        // Command keys arrive as the Windows keys.
        {0x37, false, ext(0x5B)},
        {0x36, false, ext(0x5C)},
        {0x00, false, plain(0x1E)},
        {0x24, false, plain(0x1C)},
        {0x4C, false, ext(0x1C)},
        {0x47, false, plain(0x45)},
        {0x72, false, ext(0x52)},
        {0x7E, true, ext(0x48)},
        {0x3F, false, std::nullopt},  // fn
        {0x34, false, std::nullopt},
        {0x42, false, std::nullopt},
        {0x44, false, std::nullopt},
        {0x46, false, std::nullopt},
        {0x4D, false, std::nullopt},
        {0x6C, false, std::nullopt},
        {0x6E, false, std::nullopt},
        {0x70, false, std::nullopt},
        {0x7F, false, std::nullopt},
        {0xFFFF, true, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KeyMap::mac(c.keyCode, c.iso), c.expected) << std::hex << c.keyCode << " iso " << c.iso;
    }
}

TEST(KeyMapTest, MacTableHolds118KeysAndIsoSwapsOnlyTwo) {
    int mapped = 0;
    // The counter is wider than the key code on purpose: a 16-bit one would wrap from 0xFFFF to 0
    // and the loop would never end.
    for (uint32_t code = 0; code <= 0xFFFF; ++code) {
        const auto keyCode = static_cast<uint16_t>(code);
        if (KeyMap::mac(keyCode, false)) ++mapped;
        // The two swapped codes are left out here, as their values under both flags are checked
        // row by row in the test above. For the rest the flag must make no difference, so the
        // count taken with false holds for true as well.
        if (keyCode != 0x0A && keyCode != 0x32) {
            EXPECT_EQ(KeyMap::mac(keyCode, true), KeyMap::mac(keyCode, false)) << std::hex << code;
        }
    }
    EXPECT_EQ(mapped, 118);
}

// Two usages may share a scancode: 0x31 and 0x32 both give 2B, because the ISO # key takes the
// place of the ANSI backslash key. The reverse lookup from scancode to usage is therefore not
// unique.
TEST(KeyMapTest, HidUsagesAsTheTableSays) {
    const struct {
        int usage;
        std::optional<Scancode> expected;
    } cases[] = {
        {0x04, plain(0x1E)},                                                // a
        {0x1D, plain(0x2C)},                                                // z
        {0x10, plain(0x32)},                                                // m
        {0x1E, plain(0x02)},                                                // 1
        {0x26, plain(0x0A)},                                                // 9
        {0x27, plain(0x0B)},                                                // 0
        {0x31, plain(0x2B)},                                                // backslash
        {0x32, plain(0x2B)},                                                // non-US # on the same key
        {0x46, ext(0x37)},                                                  // Print Screen
        {0x47, plain(0x46)},                                                // Scroll Lock
        {0x53, plain(0x45)},                                                // Num Lock
        {0x58, ext(0x1C)},                                                  // keypad Enter
        {0x65, ext(0x5D)},                                                  // Menu
        {0x8A, plain(0x79)},                                                // Henkan
        {0x90, plain(0x72)},                                                // Hangeul
        {0x91, plain(0x71)},                                                // Hanja
        {0xE3, ext(0x5B)},    {0xE7, ext(0x5C)},     {0x48, std::nullopt},  // Pause
        {0x66, std::nullopt},                                               // Power
        {0x00, std::nullopt}, {0x03, std::nullopt},  {-1, std::nullopt},
        {0xE8, std::nullopt}, {0x100, std::nullopt}, {1 << 30, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(KeyMap::hid(c.usage), c.expected) << std::hex << c.usage;

    int mapped = 0;
    // Starts below zero and runs past 0xFF, so a lookup that wrapped or masked its argument would
    // find entries twice and push the count above 124.
    for (int usage = -16; usage < 0x400; ++usage) mapped += KeyMap::hid(usage).has_value();
    EXPECT_EQ(mapped, 124);
}

// The codes are not one run: F1 to F10 are 3B to 44, but F11 and F12 are 57 and 58. Simply
// counting on from F1 would give 45 for F11, which is Num Lock. Numbers outside 1 to 12 give
// nothing.
TEST(KeyMapTest, FunctionKeys) {
    const struct {
        int number;
        std::optional<Scancode> expected;
    } cases[] = {
        {0, std::nullopt}, {1, plain(0x3B)},  {2, plain(0x3C)},   {10, plain(0x44)},
        {11, plain(0x57)}, {12, plain(0x58)}, {13, std::nullopt}, {-1, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(KeyMap::function(c.number), c.expected) << c.number;
}

// The extended flag matters in these constants: without it, 53 would be the keypad point instead
// of Delete, and 4F keypad 1 instead of End.
TEST(KeyMapTest, FixedScancodes) {
    EXPECT_EQ(KeyMap::leftCtrl, plain(0x1D));
    EXPECT_EQ(KeyMap::leftAlt, plain(0x38));
    EXPECT_EQ(KeyMap::leftShift, plain(0x2A));
    EXPECT_EQ(KeyMap::leftWin, ext(0x5B));
    EXPECT_EQ(KeyMap::escape, plain(0x01));
    EXPECT_EQ(KeyMap::tab, plain(0x0F));
    EXPECT_EQ(KeyMap::deleteKey, ext(0x53));
    EXPECT_EQ(KeyMap::end, ext(0x4F));
}

// Only the extended codes 5B and 5C are rewritten, and only with the flag set; plain 5B and 5C,
// right Alt and the Ctrl keys themselves pass unchanged.
TEST(ModifierPolicyTest, CommandKeysBecomeCtrlOnlyWhenAsked) {
    const struct {
        bool cmdAsCtrl;
        Scancode in;
        Scancode out;
    } cases[] = {
        {true, ext(0x5B), plain(0x1D)},   {true, ext(0x5C), ext(0x1D)},     {false, ext(0x5B), ext(0x5B)},
        {false, ext(0x5C), ext(0x5C)},    {true, ext(0x38), ext(0x38)},     {true, plain(0x5B), plain(0x5B)},
        {true, plain(0x5C), plain(0x5C)}, {true, plain(0x1D), plain(0x1D)}, {true, ext(0x1D), ext(0x1D)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ModifierPolicy{c.cmdAsCtrl}.map(c.in), c.out)
            << c.in.text() << " cmdAsCtrl " << c.cmdAsCtrl;
    }
    // A default-built policy has the flag on. The two lines below follow the whole path: macOS
    // code 0x37 maps to E0 5B, which the policy turns into 1D, and 0x36 goes by way of E0 5C to E0
    // 1D.
    EXPECT_TRUE(ModifierPolicy{}.cmdAsCtrl);
    EXPECT_EQ(ModifierPolicy{}.map(*KeyMap::mac(0x37, false)), plain(0x1D));
    EXPECT_EQ(ModifierPolicy{}.map(*KeyMap::mac(0x36, false)), ext(0x1D));
}

}  // namespace
}  // namespace PelmoraKit
