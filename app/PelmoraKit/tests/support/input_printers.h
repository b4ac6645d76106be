/*
 * Turns input values into short text, so a failed comparison reads as events and not as bytes. The
 * printer for RdpInput visits the event it holds, names buttons through buttonName and hands
 * scancodes to Scancode for their text.
 */
#pragma once
// Readable test output for the key and input values of the application model.

#include "rdp_input.h"
#include "scancode.h"

#include <ostream>
#include <type_traits>
#include <variant>

namespace PelmoraKit {

inline void PrintTo(const Scancode& key, std::ostream* out) { *out << key.text(); }

}  // namespace PelmoraKit

// Beside the input types, where the test framework looks for them.
namespace pelmora {

// A value outside the named buttons, such as a cast integer, prints as "?".
inline const char* buttonName(MouseButton button) {
    switch (button) {
        case MouseButton::left: return "left";
        case MouseButton::right: return "right";
        case MouseButton::middle: return "middle";
        case MouseButton::back: return "back";
        case MouseButton::forward: return "forward";
    }
    return "?";
}

inline void PrintTo(const RdpInput& input, std::ostream* out) {
    std::visit(
        [out](const auto& e) {
            using Event = std::decay_t<decltype(e)>;
            // Pressing the left button at 10, 20 prints "left down(10, 20)". The last branch takes
            // whatever event type is left, so a new type needs its own branch before it, or it is
            // printed as unicode or fails to compile.
            if constexpr (std::is_same_v<Event, RdpInput::MouseMove>) {
                *out << "move(" << e.x << ", " << e.y << ")";
            } else if constexpr (std::is_same_v<Event, RdpInput::MouseButtonChange>) {
                *out << buttonName(e.button) << (e.down ? " down(" : " up(") << e.x << ", " << e.y << ")";
            } else if constexpr (std::is_same_v<Event, RdpInput::Wheel>) {
                *out << "wheel(" << e.dx << ", " << e.dy << " at " << e.x << ", " << e.y << ")";
            } else if constexpr (std::is_same_v<Event, RdpInput::Key>) {
                *out << "key(" << PelmoraKit::Scancode{e.scancode, e.extended}.text()
                     << (e.down ? " down)" : " up)");
            } else {
                *out << "unicode(" << e.codeUnit << (e.down ? " down)" : " up)");
            }
        },
        input.event);
}

}  // namespace pelmora
