/*
 * Turns one input event into the list of bridge calls that carry it, without making them. The
 * event's kind picks a lambda, which narrows the 64-bit coordinates and wheel amounts by clamping;
 * key and Unicode values pass through as they are.
 */
#include "bridge_conversions.h"

#include <algorithm>
#include <limits>

namespace pelmora {

namespace {

// Joins several lambdas into one callable whose overloads std::visit chooses between by the
// event's type.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// A left press gives 0x1000 | 0x8000 = 0x9000 and its release 0x1000; a back press gives 0x8001 in
// an extended call.
BridgeMouseCall buttonCall(const RdpInput::MouseButtonChange& change) {
    const uint16_t down = change.down ? pointer_flags::down : 0;
    BridgeMouseCall call{false, 0, clampCoordinate(change.x), clampCoordinate(change.y)};
    switch (change.button) {
        case MouseButton::left: call.flags = pointer_flags::button1; break;
        case MouseButton::right: call.flags = pointer_flags::button2; break;
        case MouseButton::middle: call.flags = pointer_flags::button3; break;
        case MouseButton::back:
            call.extended = true;
            call.flags = pointer_flags::xbutton1;
            break;
        case MouseButton::forward:
            call.extended = true;
            call.flags = pointer_flags::xbutton2;
            break;
    }
    call.flags = static_cast<uint16_t>(call.flags | down);
    return call;
}

}  // namespace

// Clamping comes before the cast, which alone would wrap: 65536 becomes 65535 instead of 0, and -1
// becomes 0 instead of 65535.
uint16_t clampCoordinate(int64_t value) {
    return static_cast<uint16_t>(std::clamp<int64_t>(value, 0, std::numeric_limits<uint16_t>::max()));
}

int32_t clampWheelAmount(int64_t value) {
    return static_cast<int32_t>(
        std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

uint32_t clampUnsigned32(int64_t value) {
    return static_cast<uint32_t>(std::clamp<int64_t>(value, 0, std::numeric_limits<uint32_t>::max()));
}

std::vector<BridgeInputCall> bridgeInputCalls(const RdpInput& input) {
    // There is no catch-all lambda, so an event type that none of them accepts fails to compile.
    // The return types are spelled out because std::visit needs the same one from each.
    return std::visit(
        Overloaded{
            [](const RdpInput::MouseMove& move) -> std::vector<BridgeInputCall> {
                return {BridgeMouseCall{false, pointer_flags::move, clampCoordinate(move.x),
                                        clampCoordinate(move.y)}};
            },
            [](const RdpInput::MouseButtonChange& change) -> std::vector<BridgeInputCall> {
                return {buttonCall(change)};
            },
            [](const RdpInput::Wheel& wheel) -> std::vector<BridgeInputCall> {
                std::vector<BridgeInputCall> calls;
                const uint16_t x = clampCoordinate(wheel.x);
                const uint16_t y = clampCoordinate(wheel.y);
                // Testing the amount before clamping is enough, since clamping never turns a
                // nonzero amount into 0.
                if (wheel.dy != 0)
                    calls.emplace_back(BridgeWheelCall{true, clampWheelAmount(wheel.dy), x, y});
                if (wheel.dx != 0)
                    calls.emplace_back(BridgeWheelCall{false, clampWheelAmount(wheel.dx), x, y});
                return calls;
            },
            [](const RdpInput::Key& key) -> std::vector<BridgeInputCall> {
                return {BridgeKeyCall{key.scancode, key.extended, key.down}};
            },
            [](const RdpInput::Unicode& unit) -> std::vector<BridgeInputCall> {
                return {BridgeUnicodeCall{unit.codeUnit, unit.down}};
            },
        },
        input.event);
}

}  // namespace pelmora
