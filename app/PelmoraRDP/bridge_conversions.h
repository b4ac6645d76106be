#pragma once
// How a session's values become the C bridge's arguments: clamped coordinates, sizes and
// wheel amounts, and the input calls one RdpInput turns into. Kept apart from the bridge
// itself so the rules can be checked without a connection.

#include <cstdint>
#include <variant>
#include <vector>

#include "rdp_input.h"

namespace pelmora {

// RDP pointer flags, passed through the bridge unchanged.
namespace pointer_flags {
inline constexpr uint16_t move = 0x0800;
inline constexpr uint16_t button1 = 0x1000;  // left
inline constexpr uint16_t button2 = 0x2000;  // right
inline constexpr uint16_t button3 = 0x4000;  // middle
inline constexpr uint16_t down = 0x8000;
inline constexpr uint16_t xbutton1 = 0x0001;  // back, extended events only
inline constexpr uint16_t xbutton2 = 0x0002;  // forward, extended events only
}  // namespace pointer_flags

// pelmora_send_mouse, or pelmora_send_mouse_ext when `extended`.
struct BridgeMouseCall {
    bool extended = false;
    uint16_t flags = 0;
    uint16_t x = 0;
    uint16_t y = 0;
    friend bool operator==(const BridgeMouseCall&, const BridgeMouseCall&) = default;
};
// pelmora_send_wheel; the bridge itself splits the amount into protocol steps.
struct BridgeWheelCall {
    bool vertical = true;
    int32_t amount = 0;
    uint16_t x = 0;
    uint16_t y = 0;
    friend bool operator==(const BridgeWheelCall&, const BridgeWheelCall&) = default;
};
// pelmora_send_key.
struct BridgeKeyCall {
    uint16_t scancode = 0;
    bool extended = false;
    bool down = false;
    friend bool operator==(const BridgeKeyCall&, const BridgeKeyCall&) = default;
};
// pelmora_send_unicode.
struct BridgeUnicodeCall {
    uint16_t codeUnit = 0;
    bool down = false;
    friend bool operator==(const BridgeUnicodeCall&, const BridgeUnicodeCall&) = default;
};

using BridgeInputCall = std::variant<BridgeMouseCall, BridgeWheelCall, BridgeKeyCall, BridgeUnicodeCall>;

// A desktop coordinate as the protocol carries it: 0..65535.
[[nodiscard]] uint16_t clampCoordinate(int64_t value);
// A wheel amount within the signed 32-bit range, its sign kept.
[[nodiscard]] int32_t clampWheelAmount(int64_t value);
// A size or scale for the bridge's unsigned 32-bit fields: negative values become 0.
[[nodiscard]] uint32_t clampUnsigned32(int64_t value);

// The bridge calls for one input event, in the order to make them: none for a wheel
// event without movement, two for a wheel event on both axes (vertical first).
[[nodiscard]] std::vector<BridgeInputCall> bridgeInputCalls(const RdpInput& input);

}  // namespace pelmora
