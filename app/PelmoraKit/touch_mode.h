#pragma once
// How touch input is turned into pointer input: like a laptop trackpad (a remote cursor
// moved by relative pans) or like a touch screen (the finger's place is the pointer's).

#include <array>
#include <optional>
#include <string_view>

namespace PelmoraKit {

enum class TouchMode { trackpad, direct };

inline constexpr std::array<TouchMode, 2> allTouchModes{TouchMode::trackpad, TouchMode::direct};

// "trackpad" or "direct", the stored form.
[[nodiscard]] std::string_view touchModeText(TouchMode mode);

// The mode of a stored text; none for any other text.
[[nodiscard]] std::optional<TouchMode> touchModeFromText(std::string_view text);

}  // namespace PelmoraKit
