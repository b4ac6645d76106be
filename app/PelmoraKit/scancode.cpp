/*
 * Writes a scancode as padded hexadecimal text.
 */
#include "scancode.h"

#include <cstdio>

namespace PelmoraKit {

std::string Scancode::text() const {
    // Room enough: a uint16_t prints at most four digits.
    char digits[8];
    std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned>(code));
    return extended ? std::string("E0 ") + digits : std::string(digits);
}

}  // namespace PelmoraKit
