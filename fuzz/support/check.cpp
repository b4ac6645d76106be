/*
 * Reports a failed property to stderr and aborts, and renders byte strings as hex for the detail
 * text.
 */
#include "support/check.h"

#include <cstdio>
#include <cstdlib>

namespace pelmora::fuzz {

void property_failed(const char* file, int line, const char* condition, const std::string& detail) {
    std::fprintf(stderr, "\n%s:%d: property does not hold: %s\n  %s\n", file, line, condition,
                 detail.c_str());
    std::fflush(stderr);
    std::abort();
}

std::string hex_preview(std::span<const uint8_t> bytes, size_t limit) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    const size_t shown = bytes.size() < limit ? bytes.size() : limit;
    out.reserve(shown * 2 + 16);
    for (size_t i = 0; i < shown; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0xf];
    }
    // With the default limit of 64, 65 bytes print as 128 digits followed by the total length, so
    // a cut preview still tells the real size.
    if (shown < bytes.size()) out += "… (" + std::to_string(bytes.size()) + " bytes)";
    return out;
}

}  // namespace pelmora::fuzz
