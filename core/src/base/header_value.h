#pragma once
// HTTP header values as the core sends them. The HTTP and WebSocket libraries write header
// values unchecked, so every value that comes from outside (a token, say) is checked first:
// a CR or LF inside one would end the header early and inject lines into the request.

#include <string_view>

namespace pelmora {

// Every byte is a horizontal tab or at least 0x20 and not 0x7F (bytes from 0x80 are allowed).
[[nodiscard]] constexpr bool is_valid_header_value(std::string_view value) {
    for (const char ch : value) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte == '\t') continue;
        if (byte < 0x20 || byte == 0x7F) return false;
    }
    return true;
}

}  // namespace pelmora
