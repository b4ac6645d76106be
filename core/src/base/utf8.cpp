/*
 * Checks UTF-8 by byte ranges and encodes code points. utf8_sequence_length derives from the lead
 * byte how many bytes must follow and which second bytes are allowed; is_valid_utf8 steps through
 * the text by these lengths until one is 0 or the text ends. append_utf8 checks nothing, so its
 * caller must pass a valid scalar value.
 */
#include "base/utf8.h"

namespace pelmora {

namespace {

bool in(uint8_t byte, uint8_t low, uint8_t high) { return byte >= low && byte <= high; }

}  // namespace

size_t utf8_sequence_length(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[at + i]); };
    const size_t left = text.size() - at;
    const uint8_t lead = byte(0);
    if (lead < 0x80) return 1;

    // The admissible range of the second byte depends on the lead byte; the later ones are
    // always plain continuation bytes.
    size_t length = 0;
    uint8_t second_low = 0x80;
    uint8_t second_high = 0xbf;
    if (in(lead, 0xc2, 0xdf)) {
        length = 2;
    } else if (lead == 0xe0) {
        length = 3;
        // A lower second byte would be overlong: E0 9F BF is only U+07FF, which fits in two bytes.
        second_low = 0xa0;
    } else if (in(lead, 0xe1, 0xec) || in(lead, 0xee, 0xef)) {
        length = 3;
    } else if (lead == 0xed) {
        length = 3;
        // From ED A0 on, the values are surrogates, U+D800 to U+DFFF.
        second_high = 0x9f;
    } else if (lead == 0xf0) {
        length = 4;
        // Below F0 90 the value is under U+10000 and fits in three bytes.
        second_low = 0x90;
    } else if (in(lead, 0xf1, 0xf3)) {
        length = 4;
    } else if (lead == 0xf4) {
        length = 4;
        // F4 90 would already be U+110000.
        second_high = 0x8f;
    } else {
        return 0;
    }
    // The length test comes first, so the second byte is not read past the end of the text.
    if (left < length || !in(byte(1), second_low, second_high)) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (!in(byte(i), 0x80, 0xbf)) return 0;
    }
    return length;
}

bool is_valid_utf8(std::string_view text) {
    size_t at = 0;
    while (at < text.size()) {
        const size_t length = utf8_sequence_length(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // For U+00E9 the upper bits give C3 and the lower six give A9.
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

}  // namespace pelmora
