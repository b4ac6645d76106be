/*
 * Moves test data through one byte stream from either end. The sender makes its bytes from a seed
 * and an offset, and the receiver checks against the same seed at its own running offset, so
 * neither holds the whole transfer.
 */
#include "support/stream_helpers.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "support/pattern.h"

namespace pelmora::test {

namespace asio = boost::asio;

asio::awaitable<Result<void>> send_pattern(ByteWriter& s, uint64_t seed, uint64_t total, size_t piece) {
    std::vector<uint8_t> buf(piece);
    for (uint64_t off = 0; off < total;) {
        // The last piece is the remainder: a total of 150000 in pieces of 65536 goes out as 65536,
        // 65536 and 18928. A piece of 0 would never advance.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(piece, total - off));
        fill_pattern(std::span(buf).first(n), seed, off);
        auto wrote = co_await s.write_all(std::span(buf).first(n));
        if (!wrote) co_return wrote;
        off += n;
    }
    co_return success();
}

asio::awaitable<Result<uint64_t>> recv_pattern(ByteReader& s, uint64_t seed) {
    // None of these may exceed buf, because first() needs a count within the span.
    static constexpr size_t kSizes[] = {1, 7, 1000, 8192, 65536, 3, 1452};
    std::vector<uint8_t> buf(65536);
    uint64_t off = 0;
    for (size_t round = 0;; ++round) {
        auto piece = std::span(buf).first(kSizes[round % std::size(kSizes)]);
        auto n = co_await s.read_some(piece);
        if (!n) co_return std::move(n).error();
        if (*n == 0) co_return off;
        if (!matches_pattern(piece.first(*n), seed, off)) {
            co_return CoreError::protocol("data differs after " + std::to_string(off) + " bytes");
        }
        off += *n;
    }
}

asio::awaitable<Result<std::string>> read_all(ByteReader& s) {
    std::string out;
    std::vector<uint8_t> buf(4096);
    for (;;) {
        auto n = co_await s.read_some(buf);
        if (!n) co_return std::move(n).error();
        if (*n == 0) co_return out;
        out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
}

}  // namespace pelmora::test
