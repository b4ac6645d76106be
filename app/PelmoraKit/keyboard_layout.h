#pragma once
// The Windows keyboard layout id the remote desktop is asked to use, chosen from the local
// keyboard layout. Layouts are named by input-source ids (the Linux layout layer in
// xkb_layouts.h turns XKB layout names into them) or, failing that, by a language tag.

#include <cstdint>
#include <string_view>

namespace PelmoraKit::KeyboardLayout {

inline constexpr uint32_t usEnglish = 1033;  // 0x0409, the answer when nothing matches

// The layout of the longest known prefix of `inputSourceId`; case-sensitive.
[[nodiscard]] uint32_t windowsLayoutIdForInputSource(std::string_view inputSourceId);

// The layout of the first known tag that equals `languageTag` or begins it followed by "-";
// "_" counts as "-" ("de_CH" is "de-CH").
[[nodiscard]] uint32_t windowsLayoutIdForLanguage(std::string_view languageTag);

}  // namespace PelmoraKit::KeyboardLayout
