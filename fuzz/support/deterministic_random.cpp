/*
 * Feeds libsodium's random calls from one seeded 64-bit counter that every draw advances, so the
 * output depends on the seed and on the order and size of the draws since.
 */
#include "support/deterministic_random.h"

#include <sodium.h>

namespace pelmora::fuzz {

namespace {

uint64_t state = 0;

// splitmix64: plenty for reproducible fuzzing, no use for anything else.
uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

const char* name() { return "pelmora-fuzz-deterministic"; }
uint32_t random32() { return static_cast<uint32_t>(next()); }
void stir() {}
void fill(void* const buffer, const size_t size) {
    auto* out = static_cast<unsigned char*>(buffer);
    // Each byte costs a full generator step, so a 32-byte fill moves the state 32 times.
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(next());
}
int close_source() { return 0; }

randombytes_implementation implementation = {
    .implementation_name = name,
    .random = random32,
    .stir = stir,
    .uniform = nullptr,  // libsodium derives it from random()
    .buf = fill,
    .close = close_source,
};

}  // namespace

bool use_deterministic_random() {
    // The source goes in before sodium_init, which already uses the installed one.
    if (randombytes_set_implementation(&implementation) != 0) return false;
    return sodium_init() >= 0;
}

void reseed_random(uint64_t seed) { state = seed; }

}  // namespace pelmora::fuzz
