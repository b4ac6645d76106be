#pragma once
// One key of a PC keyboard as the remote desktop receives it: a set-1 make code, sent with the
// E0 prefix when extended.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace PelmoraKit {

struct Scancode {
    uint16_t code = 0;      // set-1 make code, for example 0x1D for Ctrl
    bool extended = false;  // sent with the E0 prefix

    // The code as two or more upper-case hexadecimal digits, after "E0 " when extended:
    // "1D", "E0 5B".
    [[nodiscard]] std::string text() const;

    friend bool operator==(const Scancode&, const Scancode&) = default;
};

}  // namespace PelmoraKit

template <>
struct std::hash<PelmoraKit::Scancode> {
    std::size_t operator()(const PelmoraKit::Scancode& key) const noexcept {
        return std::hash<uint32_t>{}(uint32_t{key.code} << 1 | uint32_t{key.extended});
    }
};
