/*
 * Computes each byte of a stream from its seed and position alone, so writing and checking can
 * start at any offset.
 */
#include "pattern.h"

namespace pelmora::test {

namespace {

uint64_t word(uint64_t seed, uint64_t index) {
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + index;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

template <typename Visit>
void walk(size_t len, uint64_t seed, uint64_t offset, Visit visit) {
    uint64_t index = offset / 8;
    uint64_t w = word(seed, index);
    for (size_t i = 0; i < len; ++i) {
        const uint64_t at = offset + i;
        if (at / 8 != index) {
            index = at / 8;
            w = word(seed, index);
        }
        // Bytes come lowest first: offset 13 lies in word 1 at byte 5, so the shift is 40. The
        // word is hashed again only when the position enters a new one.
        if (!visit(i, static_cast<uint8_t>(w >> (8 * (at % 8))))) return;
    }
}

}  // namespace

void fill_pattern(std::span<uint8_t> out, uint64_t seed, uint64_t offset) {
    walk(out.size(), seed, offset, [&](size_t i, uint8_t b) {
        out[i] = b;
        return true;
    });
}

bool matches_pattern(std::span<const uint8_t> got, uint64_t seed, uint64_t offset) {
    bool same = true;
    // The assignment's value is returned, so the walk stops at the first mismatch; an empty span
    // matches.
    walk(got.size(), seed, offset, [&](size_t i, uint8_t b) { return same = got[i] == b; });
    return same;
}

}  // namespace pelmora::test
