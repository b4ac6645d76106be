#pragma once
// Readable test output for the key and input values of the application model.

#include "rdp_input.h"
#include "scancode.h"

#include <ostream>
#include <type_traits>
#include <variant>

namespace PelmoraKit {

inline void PrintTo(const Scancode& key, std::ostream* out) { *out << key.text(); }

inline const char* buttonName(pelmora::MouseButton button) {
    switch (button) {
        case pelmora::MouseButton::left: return "left";
        case pelmora::MouseButton::right: return "right";
        case pelmora::MouseButton::middle: return "middle";
        case pelmora::MouseButton::back: return "back";
        case pelmora::MouseButton::forward: return "forward";
    }
    return "?";
}

inline void PrintTo(const pelmora::RdpInput& input, std::ostream* out) {
    std::visit(
        [out](const auto& e) {
            using Event = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<Event, pelmora::RdpInput::MouseMove>) {
                *out << "move(" << e.x << ", " << e.y << ")";
            } else if constexpr (std::is_same_v<Event, pelmora::RdpInput::MouseButtonChange>) {
                *out << buttonName(e.button) << (e.down ? " down(" : " up(") << e.x << ", " << e.y << ")";
            } else if constexpr (std::is_same_v<Event, pelmora::RdpInput::Wheel>) {
                *out << "wheel(" << e.dx << ", " << e.dy << " at " << e.x << ", " << e.y << ")";
            } else if constexpr (std::is_same_v<Event, pelmora::RdpInput::Key>) {
                *out << "key(" << Scancode{e.scancode, e.extended}.text() << (e.down ? " down)" : " up)");
            } else {
                *out << "unicode(" << e.codeUnit << (e.down ? " down)" : " up)");
            }
        },
        input.event);
}

}  // namespace PelmoraKit
