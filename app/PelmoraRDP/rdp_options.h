#pragma once
// The choices a session's target carries for sound and connection quality. Their raw
// values are the bridge's `audio` and `quality` fields and how settings store them.

#include <array>
#include <cstdint>
#include <optional>

namespace pelmora {

enum class AudioMode : int32_t {
    local = 0,   // play on this computer
    remote = 1,  // play on the remote computer
    off = 2,
};

enum class QualityPreset : int32_t {
    automatic = 0,
    best = 1,
    lowBandwidth = 2,
};

inline constexpr std::array<AudioMode, 3> allAudioModes{AudioMode::local, AudioMode::remote, AudioMode::off};
inline constexpr std::array<QualityPreset, 3> allQualityPresets{QualityPreset::automatic, QualityPreset::best,
                                                                QualityPreset::lowBandwidth};

[[nodiscard]] constexpr int32_t rawValue(AudioMode mode) { return static_cast<int32_t>(mode); }
[[nodiscard]] constexpr int32_t rawValue(QualityPreset preset) { return static_cast<int32_t>(preset); }

// Nothing for a raw value outside 0..2.
[[nodiscard]] constexpr std::optional<AudioMode> audioModeFromRaw(int32_t raw) {
    if (raw < 0 || raw > 2) return std::nullopt;
    return static_cast<AudioMode>(raw);
}
[[nodiscard]] constexpr std::optional<QualityPreset> qualityPresetFromRaw(int32_t raw) {
    if (raw < 0 || raw > 2) return std::nullopt;
    return static_cast<QualityPreset>(raw);
}

}  // namespace pelmora
