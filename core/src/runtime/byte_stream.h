#pragma once
// An ordered, reliable byte stream as two halves: a reader and a writer. The control
// handshake runs over these interfaces; QUIC streams implement them, and so does the
// in-memory duplex below, which joins two streams back to back.
//
// A half is used by one task at a time. A time limit may abandon a read or a write at a
// suspension point; a cancelled read_some takes no bytes, while a cancelled read_exact or
// write_all leaves the position in the stream unknown.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "base/result.h"

namespace pelmora {

class ByteReader {
public:
    virtual ~ByteReader() = default;

    // Reads at least one byte and at most buffer.size() into `buffer`, waiting for them,
    // and returns the count; 0 means the peer finished the stream (and an empty buffer
    // reads nothing). An error when the stream broke off (`Closed` for an in-memory
    // stream whose writer went away without finishing).
    [[nodiscard]] virtual boost::asio::awaitable<Result<std::size_t>> read_some(
        std::span<uint8_t> buffer) = 0;

    // Fills `buffer` completely and returns its size; 0 when the stream was finished
    // before its first byte; `Closed` when it was finished part-way; a read error as
    // read_some reports it.
    [[nodiscard]] boost::asio::awaitable<Result<std::size_t>> read_exact(std::span<uint8_t> buffer);
};

class ByteWriter {
public:
    virtual ~ByteWriter() = default;

    // Hands every byte of `data` to the stream, waiting for room as needed.
    [[nodiscard]] virtual boost::asio::awaitable<Result<void>> write_all(std::span<const uint8_t> data) = 0;

    // Half-closes: the peer reads what was written and then the end of the stream. The
    // other direction stays open. Writes after it fail.
    [[nodiscard]] virtual boost::asio::awaitable<Result<void>> finish() = 0;
};

// One end of a bidirectional stream.
struct ByteStream {
    std::unique_ptr<ByteReader> reader;
    std::unique_ptr<ByteWriter> writer;
};

// Two ends joined in memory: what one end writes, the other reads. Each direction holds
// at most `capacity` (at least 1) unread writes before write_all waits. A finish gives
// the other end's reader the end of the stream; a writer dropped without finish gives it
// `Closed` after the bytes already written; a dropped reader makes the other end's
// writes fail with `Closed`.
std::pair<ByteStream, ByteStream> memory_duplex(std::size_t capacity = 64);

}  // namespace pelmora
