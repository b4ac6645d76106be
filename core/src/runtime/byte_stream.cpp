/*
 * Carries bytes between two in-memory ends, and fills a whole buffer from any reader by repeated
 * reads. Each write is copied into a chunk and queued for the opposite end, whose reader hands it
 * out piecemeal and fetches another chunk only when the current one is used up. The end of the
 * stream travels in the same queue as the data, so the reader meets it after the earlier writes.
 */
#include "runtime/byte_stream.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/error.h"
#include "runtime/async_queue.h"

namespace pelmora {

boost::asio::awaitable<Result<std::size_t>> ByteReader::read_exact(std::span<uint8_t> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        Result<std::size_t> got = co_await read_some(buffer.subspan(filled));
        if (!got) co_return std::move(got).error();
        // With a 10-byte buffer, an end after 4 bytes gives `Closed`, but an end before the first
        // byte gives 0.
        if (*got == 0) {
            if (filled == 0) co_return std::size_t{0};
            co_return CoreError::closed();
        }
        filled += *got;
    }
    co_return filled;
}

namespace {

// One write_all travels as one chunk; an empty chunk marks the finish.
using Chunk = std::vector<uint8_t>;
using ChunkQueue = AsyncQueue<Chunk>;

class MemoryReader final : public ByteReader {
public:
    explicit MemoryReader(ChunkQueue::Receiver chunks) : chunks_(std::move(chunks)) {}

    boost::asio::awaitable<Result<std::size_t>> read_some(std::span<uint8_t> buffer) override {
        if (buffer.empty() || finished_) co_return std::size_t{0};
        // Also true before the first read, when both are 0. A 10-byte chunk read through a 4-byte
        // buffer gives 4, 4 and 2 bytes before the next fetch.
        if (offset_ == current_.size()) {
            // Cancellation here takes no chunk: the queue keeps it for the next read.
            Result<Chunk> next = co_await chunks_.recv();
            if (!next) co_return std::move(next).error();
            if (next->empty()) {
                finished_ = true;
                co_return std::size_t{0};
            }
            current_ = std::move(*next);
            offset_ = 0;
        }
        std::size_t n = std::min(buffer.size(), current_.size() - offset_);
        std::memcpy(buffer.data(), current_.data() + offset_, n);
        offset_ += n;
        co_return n;
    }

private:
    ChunkQueue::Receiver chunks_;
    Chunk current_;           // the chunk being read
    std::size_t offset_ = 0;  // bytes of current_ already read
    bool finished_ = false;   // the end marker was read
};

class MemoryWriter final : public ByteWriter {
public:
    explicit MemoryWriter(ChunkQueue::Sender chunks) : chunks_(std::move(chunks)) {}

    boost::asio::awaitable<Result<void>> write_all(std::span<const uint8_t> data) override {
        if (finished_) co_return CoreError::closed();
        // Queuing an empty chunk here would tell the reader that the stream had ended.
        if (data.empty()) co_return success();
        co_return co_await chunks_.send(Chunk(data.begin(), data.end()));
    }

    boost::asio::awaitable<Result<void>> finish() override {
        if (finished_) co_return CoreError::closed();
        // Set before the send can suspend, so a finish abandoned there still refuses later writes.
        finished_ = true;
        Result<void> sent = co_await chunks_.send(Chunk());
        chunks_.close();
        co_return sent;
    }

private:
    ChunkQueue::Sender chunks_;
    bool finished_ = false;
};

}  // namespace

std::pair<ByteStream, ByteStream> memory_duplex(std::size_t capacity) {
    // One queue per direction; `capacity` counts chunks, whatever their size.
    auto [a_to_b_tx, a_to_b_rx] = ChunkQueue::bounded(capacity);
    auto [b_to_a_tx, b_to_a_rx] = ChunkQueue::bounded(capacity);
    ByteStream a{std::make_unique<MemoryReader>(std::move(b_to_a_rx)),
                 std::make_unique<MemoryWriter>(std::move(a_to_b_tx))};
    ByteStream b{std::make_unique<MemoryReader>(std::move(a_to_b_rx)),
                 std::make_unique<MemoryWriter>(std::move(b_to_a_tx))};
    return {std::move(a), std::move(b)};
}

}  // namespace pelmora
