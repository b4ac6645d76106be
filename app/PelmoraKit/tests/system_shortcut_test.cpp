/*
 * Checks SystemShortcut::staysLocal() against a table of key combinations, each tagged with a
 * rule. Each row is tried in the four pairings of full screen and the send setting, and the
 * expected answer is computed from the rule, so a row states a policy and not four separate
 * results.
 */
#include "system_shortcut.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace PelmoraKit {
namespace {

// macOS virtual key codes, the form the shortcut rules read.
constexpr uint16_t keyQ = 0x0C, keyC = 0x08, keyTab = 0x30, keySpace = 0x31, keyGrave = 0x32,
                   keyBackspace = 0x33, keyEscape = 0x35, keyForwardDelete = 0x75, keyLeft = 0x7B,
                   keyRight = 0x7C, keyDown = 0x7D, keyUp = 0x7E;

// Over the four pairings of full screen and the send setting, passedOn is local in three,
// alwaysLocal in four and alwaysSent in none.
enum class Rule {
    passedOn,     // local unless in full screen with "send system shortcuts" on
    alwaysLocal,  // never reaches the remote desktop
    alwaysSent,   // always reaches the remote desktop
};

// Super is the command flag and Alt the option flag. Fields that are left out keep KeyCombo's
// defaults, and designated initializers have to follow the order of declaration: command, control,
// option, key.
KeyCombo super(uint16_t key) { return {.command = true, .key = key}; }
KeyCombo alt(uint16_t key) { return {.option = true, .key = key}; }
KeyCombo ctrl(uint16_t key) { return {.control = true, .key = key}; }
KeyCombo ctrlAlt(uint16_t key) { return {.control = true, .option = true, .key = key}; }

TEST(SystemShortcutTest, LinuxCombinationsStayLocalAsTheRulesSay) {
    // Near neighbours mark the edges of the rules. Alt+` is passed on but Super+` is sent;
    // Ctrl+Alt+Left is passed on, while Ctrl+Left and Alt+Left are sent; Q stays local with Super,
    // also when Alt or Ctrl is added, but Ctrl+Alt+Q is sent. A new row belongs next to the
    // combination it could be mistaken for.
    const struct {
        const char* name;
        KeyCombo combo;
        Rule rule;
    } cases[] = {
        {"Alt+Tab", alt(keyTab), Rule::passedOn},
        {"Super+Tab", super(keyTab), Rule::passedOn},
        {"Alt+`", alt(keyGrave), Rule::passedOn},
        {"Super+Space", super(keySpace), Rule::passedOn},
        {"Ctrl+Super+Tab", {.command = true, .control = true, .key = keyTab}, Rule::passedOn},
        {"Ctrl+Alt+Tab", ctrlAlt(keyTab), Rule::passedOn},
        {"Ctrl+Alt+Left", ctrlAlt(keyLeft), Rule::passedOn},
        {"Ctrl+Alt+Right", ctrlAlt(keyRight), Rule::passedOn},
        {"Ctrl+Alt+Down", ctrlAlt(keyDown), Rule::passedOn},
        {"Ctrl+Alt+Up", ctrlAlt(keyUp), Rule::passedOn},
        {"Ctrl+Alt+Super+Left",
         {.command = true, .control = true, .option = true, .key = keyLeft},
         Rule::passedOn},
        {"Ctrl+Alt+Backspace", ctrlAlt(keyBackspace), Rule::passedOn},
        {"Super+Q", super(keyQ), Rule::alwaysLocal},
        {"Super+Alt+Q", {.command = true, .option = true, .key = keyQ}, Rule::alwaysLocal},
        {"Ctrl+Super+Q", {.command = true, .control = true, .key = keyQ}, Rule::alwaysLocal},
        {"Super+C", super(keyC), Rule::alwaysSent},
        {"Ctrl+C", ctrl(keyC), Rule::alwaysSent},
        {"Ctrl+Tab", ctrl(keyTab), Rule::alwaysSent},
        {"Super+`", super(keyGrave), Rule::alwaysSent},
        {"Alt+Space", alt(keySpace), Rule::alwaysSent},
        {"Ctrl+Left", ctrl(keyLeft), Rule::alwaysSent},
        {"Alt+Left", alt(keyLeft), Rule::alwaysSent},
        {"Super+Left", super(keyLeft), Rule::alwaysSent},
        {"Ctrl+Backspace", ctrl(keyBackspace), Rule::alwaysSent},
        {"Ctrl+Alt+Delete", ctrlAlt(keyForwardDelete), Rule::alwaysSent},
        {"Ctrl+Alt+Q", ctrlAlt(keyQ), Rule::alwaysSent},
        {"Super+Alt+Escape", {.command = true, .option = true, .key = keyEscape}, Rule::alwaysSent},
        {"Tab", {.key = keyTab}, Rule::alwaysSent},
        {"Q", {.key = keyQ}, Rule::alwaysSent},
    };
    for (const auto& c : cases) {
        for (const bool fullScreen : {false, true}) {
            for (const bool send : {false, true}) {
                // For Alt+Tab in full screen with send off this is !(true && false), so it stays
                // local; with both on it is false and the key goes to the remote desktop. An
                // alwaysSent row fails both halves and gives false throughout.
                const bool expected =
                    c.rule == Rule::alwaysLocal || (c.rule == Rule::passedOn && !(fullScreen && send));
                // All rows share this one check, so the message has to name the row and both
                // flags.
                EXPECT_EQ(SystemShortcut::staysLocal(c.combo, fullScreen, send), expected)
                    << c.name << " fullScreen " << fullScreen << " send " << send;
            }
        }
    }
}

}  // namespace
}  // namespace PelmoraKit
