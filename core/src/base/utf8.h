#pragma once
// UTF-8 checks shared by the JSON layer and the call-boundary reader (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelmora {

// The length of the well-formed UTF-8 sequence that starts at `text[at]`, or 0 when the bytes
// there do not start one (a stray continuation byte, a truncated or overlong sequence, a
// surrogate, a value above U+10FFFF). `at` must be inside `text`.
[[nodiscard]] size_t utf8_sequence_length(std::string_view text, size_t at);

[[nodiscard]] bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 form of a Unicode scalar value (not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, uint32_t code_point);

}  // namespace pelmora
