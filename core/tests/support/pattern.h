#pragma once
// A reproducible byte stream per seed: byte i of stream `seed` is fixed, so a receiver can
// check any piece it gets without keeping the data. Lost, repeated or reordered bytes show
// as a mismatch (every 8-byte word is a different hash).

#include <cstddef>
#include <cstdint>
#include <span>

namespace pelmora::test {

// Writes bytes [offset, offset + out.size()) of stream `seed`.
void fill_pattern(std::span<uint8_t> out, uint64_t seed, uint64_t offset);

// Whether `got` equals bytes [offset, offset + got.size()) of stream `seed`.
bool matches_pattern(std::span<const uint8_t> got, uint64_t seed, uint64_t offset);

}  // namespace pelmora::test
