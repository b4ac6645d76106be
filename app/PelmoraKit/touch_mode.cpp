/*
 * Maps touch modes to their stored text and back; reading compares against the writer's own
 * output, so each spelling stands in one place.
 */
#include "touch_mode.h"

namespace PelmoraKit {

std::string_view touchModeText(TouchMode mode) {
    switch (mode) {
        case TouchMode::trackpad: return "trackpad";
        case TouchMode::direct: return "direct";
    }
    return "trackpad";
}

std::optional<TouchMode> touchModeFromText(std::string_view text) {
    for (const TouchMode mode : allTouchModes) {
        if (touchModeText(mode) == text) return mode;
    }
    return std::nullopt;
}

}  // namespace PelmoraKit
