/*
 * Trims and lower-cases UTF-8 text through ICU. Trimming steps over code points and then cuts the
 * original bytes, so what remains is unchanged; lower-casing goes to UTF-16 and back. Each of its
 * three conversions runs twice, first to learn the size and then to fill a buffer. Sizes are cast
 * to int32_t for ICU, so a text must fit that range.
 */
#include "base/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

#include "base/error.h"

namespace pelmora {

namespace {

// The code point at `at` and the offset after it; a malformed byte counts as one
// non-space character.
UChar32 next_code_point(std::string_view text, int32_t& at) {
    UChar32 c = 0;
    // Moves `at` past the sequence and sets c to a negative value when the bytes are ill-formed,
    // which is_space then rejects. The caller must make sure that `at` is below the size.
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), at, static_cast<int32_t>(text.size()), c);
    return c;
}

bool is_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

}  // namespace

std::string trim_unicode_space(std::string_view text) {
    const auto size = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < size) {
        int32_t next = begin;
        if (!is_space(next_code_point(text, next))) break;
        begin = next;
    }
    // The end of the last character that is not white space.
    int32_t end = begin;
    // Going forward keeps inner blanks: for "a b " `end` becomes 1, then 3, and only the last
    // blank is dropped. When all is white space, the loop does not run and the result is empty.
    for (int32_t at = begin; at < size;) {
        const UChar32 c = next_code_point(text, at);
        if (!is_space(c)) end = at;
    }
    return std::string(text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

std::string to_lower_full(std::string_view text) {
    if (text.empty()) return {};
    UErrorCode status = U_ZERO_ERROR;
    // UTF-8 to UTF-16, with U+FFFD for malformed sequences.
    int32_t utf16_size = 0;
    u_strFromUTF8WithSub(nullptr, 0, &utf16_size, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                         nullptr, &status);
    // With no buffer to write to, an overflow status is the normal outcome of a sizing call.
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) fatal("lower-case mapping");
    std::vector<UChar> utf16(static_cast<size_t>(utf16_size) + 1);
    // ICU functions do nothing when the status passed in is already a failure, so the overflow
    // must be cleared before the second call.
    status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(utf16.data(), utf16_size + 1, nullptr, text.data(),
                         static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) fatal("lower-case mapping");

    // The root locale: no language-specific rules (no Turkish dotless i).
    status = U_ZERO_ERROR;
    const int32_t lower_size = u_strToLower(nullptr, 0, utf16.data(), utf16_size, "", &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) fatal("lower-case mapping");
    std::vector<UChar> lower(static_cast<size_t>(lower_size) + 1);
    status = U_ZERO_ERROR;
    u_strToLower(lower.data(), lower_size + 1, utf16.data(), utf16_size, "", &status);
    if (U_FAILURE(status)) fatal("lower-case mapping");

    int32_t utf8_size = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(nullptr, 0, &utf8_size, lower.data(), lower_size, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) fatal("lower-case mapping");
    // There is no room for a terminating NUL here; ICU reports that as a warning, which U_FAILURE
    // does not count.
    std::string out(static_cast<size_t>(utf8_size), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), utf8_size, nullptr, lower.data(), lower_size, &status);
    if (U_FAILURE(status)) fatal("lower-case mapping");
    return out;
}

}  // namespace pelmora
