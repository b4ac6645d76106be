#pragma once
// libsodium's random source replaced by a seeded generator, so a fuzz input that draws random
// numbers (a SPAKE2 scalar, say) runs the same way every time it is replayed.

#include <cstdint>

namespace pelmora::fuzz {

// Installs the generator and initialises libsodium; call once, before anything uses libsodium.
// Returns false when libsodium cannot be initialised.
bool use_deterministic_random();

// Restarts the generator's sequence from `seed`.
void reseed_random(uint64_t seed);

}  // namespace pelmora::fuzz
