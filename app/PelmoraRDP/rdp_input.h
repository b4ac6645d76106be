#pragma once
// One input event for an RDP session, built by the session view on the main thread.

#include <cstdint>
#include <variant>

namespace pelmora {

enum class MouseButton { left, right, middle, back, forward };

struct RdpInput {
    // Positions are desktop pixels; the session clamps them to what the protocol carries.
    struct MouseMove {
        int64_t x = 0;
        int64_t y = 0;
        friend bool operator==(const MouseMove&, const MouseMove&) = default;
    };
    struct MouseButtonChange {
        MouseButton button = MouseButton::left;
        bool down = false;
        int64_t x = 0;
        int64_t y = 0;
        friend bool operator==(const MouseButtonChange&, const MouseButtonChange&) = default;
    };
    // Wheel amounts: 120 per notch.
    struct Wheel {
        int64_t dx = 0;
        int64_t dy = 0;
        int64_t x = 0;
        int64_t y = 0;
        friend bool operator==(const Wheel&, const Wheel&) = default;
    };
    // A PC keyboard set-1 make code.
    struct Key {
        uint16_t scancode = 0;
        bool extended = false;
        bool down = false;
        friend bool operator==(const Key&, const Key&) = default;
    };
    // One UTF-16 code unit.
    struct Unicode {
        uint16_t codeUnit = 0;
        bool down = false;
        friend bool operator==(const Unicode&, const Unicode&) = default;
    };

    using Event = std::variant<MouseMove, MouseButtonChange, Wheel, Key, Unicode>;
    Event event;

    [[nodiscard]] static RdpInput mouseMove(int64_t x, int64_t y) { return {MouseMove{x, y}}; }
    [[nodiscard]] static RdpInput mouseButton(MouseButton button, bool down, int64_t x, int64_t y) {
        return {MouseButtonChange{button, down, x, y}};
    }
    [[nodiscard]] static RdpInput wheel(int64_t dx, int64_t dy, int64_t x, int64_t y) {
        return {Wheel{dx, dy, x, y}};
    }
    [[nodiscard]] static RdpInput key(uint16_t scancode, bool extended, bool down) {
        return {Key{scancode, extended, down}};
    }
    [[nodiscard]] static RdpInput unicode(uint16_t codeUnit, bool down) { return {Unicode{codeUnit, down}}; }

    friend bool operator==(const RdpInput&, const RdpInput&) = default;
};

}  // namespace pelmora
