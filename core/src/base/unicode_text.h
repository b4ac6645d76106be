#pragma once
// Unicode-aware text operations on UTF-8 (ICU underneath).

#include <string>
#include <string_view>

namespace pelmora {

// The text without the characters of the Unicode White_Space property at both ends.
// Invalid UTF-8 is kept as it is.
[[nodiscard]] std::string trim_unicode_space(std::string_view text);

// The full Unicode lower-case mapping (not ASCII only; one character may become several,
// a final sigma becomes ς), independent of the user's locale. Invalid UTF-8 sequences come
// out as U+FFFD.
[[nodiscard]] std::string to_lower_full(std::string_view text);

}  // namespace pelmora
