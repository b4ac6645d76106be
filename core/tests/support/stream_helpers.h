#pragma once
// Stream traffic for QUIC tests: pattern senders and checkers and whole-stream reads.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "runtime/byte_stream.h"

namespace pelmora::test {

inline std::span<const uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Writes `total` bytes of pattern `seed` (see pattern.h) in pieces of `piece`.
boost::asio::awaitable<Result<void>> send_pattern(ByteWriter& s, uint64_t seed, uint64_t total,
                                                  size_t piece = 64 * 1024);

// Reads to the end of the stream in pieces of changing size, checking every byte against
// pattern `seed`; the number of bytes, or Protocol at the first wrong byte.
boost::asio::awaitable<Result<uint64_t>> recv_pattern(ByteReader& s, uint64_t seed);

// Everything up to the end of the stream, as text.
boost::asio::awaitable<Result<std::string>> read_all(ByteReader& s);

}  // namespace pelmora::test
