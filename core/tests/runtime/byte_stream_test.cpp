/*
 * Runs the in-memory duplex pipe through the promises its readers and writers make about order,
 * end of stream, dropped ends, exact reads and cancelled waits. Coroutine helpers write pieces of
 * text at one end and collect them at the other, and each test runs its coroutine under the
 * kPatience limit. Two endings are kept apart throughout: finish gives a read of zero bytes, while
 * a writer destroyed without it gives Closed.
 */
#include "runtime/byte_stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/with_timeout.h"
#include "support/async_test.h"

namespace pelmora {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using test::kPatience;

// The span borrows the string's storage, so the string must outlive the write that uses it. A
// literal passed inside a co_await expression is fine: its temporary string lives until the whole
// expression, suspension included, is done.
std::span<const uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Reads with read_some into buffers of `chunk` bytes until the end of the stream or an
// error; the text read, and the error if there was one.
struct ReadOutcome {
    std::string text;
    std::optional<CoreError> error;
};

// The reader is held by reference and must stay alive until the read loop is over.
awaitable<ReadOutcome> read_to_end(ByteReader& reader, size_t chunk) {
    ReadOutcome out;
    std::vector<uint8_t> buffer(chunk);
    // The bound keeps a stream that never ends from looping forever; text cut short by it then
    // shows up in the caller's comparison.
    for (int i = 0; i < 10000; ++i) {
        Result<size_t> n = co_await reader.read_some(buffer);
        if (!n) {
            out.error = n.error();
            break;
        }
        // Zero bytes means the end, so an empty write must not surface as a zero read: in the case
        // "abc", "defgh", "", "ij" the loop would stop early and lose "ij".
        if (*n == 0) break;
        EXPECT_LE(*n, chunk);
        out.text.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    co_return out;
}

// The pieces are taken by value, so the spans passed to write_all point into this coroutine's own
// frame while it waits.
awaitable<void> write_all_of(ByteWriter& writer, std::vector<std::string> pieces, bool finish) {
    for (const std::string& piece : pieces) {
        EXPECT_TRUE((co_await writer.write_all(bytes(piece))).ok());
    }
    if (finish) {
        EXPECT_TRUE((co_await writer.finish()).ok());
    }
}

// The task owns the writer, so it may outlive the test's coroutine.
awaitable<void> write_and_finish(std::unique_ptr<ByteWriter> writer, std::vector<std::string> pieces) {
    co_await write_all_of(*writer, std::move(pieces), true);
}

struct CarryCase {
    std::vector<std::string> pieces;
    size_t read_chunk;
};

// The pipe is small on purpose. With six pieces the writers have to wait for the readers, so
// writing runs in spawned tasks; awaiting the writes here before reading would stall.
awaitable<void> carry(CarryCase c) {
    auto [a, b] = memory_duplex(2);
    std::string all;
    for (const std::string& p : c.pieces) all += p;
    // Both directions at once: a writes to b while b writes the same back to a.
    spawn_on_runtime(write_and_finish(std::move(a.writer), c.pieces));
    spawn_on_runtime(write_and_finish(std::move(b.writer), c.pieces));
    // b's side is drained first, while the writer towards a may already be waiting on a full pipe.
    // That must not hold up this direction.
    ReadOutcome at_b = co_await read_to_end(*b.reader, c.read_chunk);
    ReadOutcome at_a = co_await read_to_end(*a.reader, c.read_chunk);
    EXPECT_EQ(at_b.text, all);
    EXPECT_FALSE(at_b.error.has_value());
    EXPECT_EQ(at_a.text, all);
    EXPECT_FALSE(at_a.error.has_value());
}

TEST(ByteStreamTest, WhatOneEndWritesTheOtherReadsInOrder) {
    const CarryCase cases[] = {
        {{"hello"}, 64},
        {{"abc", "defgh", "", "ij"}, 2},
        {{std::string(5000, 'x'), "tail"}, 1000},
        {{"a", "b", "c", "d", "e", "f"}, 1},  // more writes than the pipe holds
        {{}, 8},
    };
    for (const CarryCase& c : cases) {
        SCOPED_TRACE(c.pieces.size());
        ASSERT_TRUE(test::run_for(kPatience, carry(c)));
    }
}

awaitable<void> half_close() {
    auto [a, b] = memory_duplex();
    EXPECT_TRUE((co_await a.writer->write_all(bytes("last words"))).ok());
    EXPECT_TRUE((co_await a.writer->finish()).ok());
    EXPECT_EQ((co_await a.writer->write_all(bytes("more"))).error(), CoreError::closed());

    // Ten bytes read through a buffer of four take at least three reads, so a piece larger than
    // the buffer has to be handed out in parts.
    ReadOutcome got = co_await read_to_end(*b.reader, 4);
    EXPECT_EQ(got.text, "last words");
    EXPECT_FALSE(got.error.has_value());
    std::vector<uint8_t> buffer(4);
    Result<size_t> again = co_await b.reader->read_some(buffer);
    EXPECT_TRUE(again.ok() && *again == 0) << "the end of the stream stays";

    // The other direction is still open.
    EXPECT_TRUE((co_await b.writer->write_all(bytes("reply"))).ok());
    // "reply" has five bytes and the buffer four, so the read fills the buffer and one byte stays
    // behind.
    Result<size_t> n = co_await a.reader->read_some(buffer);
    EXPECT_TRUE(n.ok() && *n == 4);
}

TEST(ByteStreamTest, FinishEndsOneDirectionOnly) { ASSERT_TRUE(test::run_for(kPatience, half_close())); }

awaitable<void> dropped_ends() {
    {
        // A writer that goes away without finish: the bytes arrive, then Closed.
        auto [a, b] = memory_duplex();
        EXPECT_TRUE((co_await a.writer->write_all(bytes("abc"))).ok());
        a.writer.reset();
        ReadOutcome got = co_await read_to_end(*b.reader, 16);
        EXPECT_EQ(got.text, "abc");
        // The optional compares equal only if it holds an error, so a plain end of stream would
        // fail here.
        EXPECT_EQ(got.error, CoreError::closed());
    }
    {
        // A reader that goes away: writes fail.
        auto [a, b] = memory_duplex();
        b.reader.reset();
        EXPECT_EQ((co_await a.writer->write_all(bytes("abc"))).error(), CoreError::closed());
        EXPECT_EQ((co_await a.writer->finish()).error(), CoreError::closed());
    }
}

TEST(ByteStreamTest, DroppedEndsGiveClosed) { ASSERT_TRUE(test::run_for(kPatience, dropped_ends())); }

// reads and expected are matched by index and need the same length; expected must not be empty,
// because its last entry is looked at.
struct ExactCase {
    const char* name;
    std::vector<std::string> pieces;  // then finish
    std::vector<size_t> reads;
    std::vector<Result<size_t>> expected;
};

awaitable<void> exact(ExactCase c) {
    auto [a, b] = memory_duplex();
    // Everything is written before the first read, so the pieces of a case must fit in a pipe of
    // the default size.
    co_await write_all_of(*a.writer, c.pieces, true);
    std::string all;
    for (const std::string& p : c.pieces) all += p;
    std::string read;
    for (size_t i = 0; i < c.reads.size(); ++i) {
        std::vector<uint8_t> buffer(c.reads[i]);
        Result<size_t> n = co_await b.reader->read_exact(buffer);
        EXPECT_EQ(n.ok(), c.expected[i].ok()) << "read " << i;
        if (n.ok() && c.expected[i].ok()) {
            EXPECT_EQ(*n, *c.expected[i]) << "read " << i;
            read.append(reinterpret_cast<const char*>(buffer.data()), *n);
        } else if (!n.ok() && !c.expected[i].ok()) {
            EXPECT_EQ(n.error(), c.expected[i].error()) << "read " << i;
        }
    }
    // After an end part-way the texts differ: "abcdef" read four at a time yields "abcd", then
    // Closed for the remaining "ef".
    if (c.expected.back().ok()) {
        EXPECT_EQ(read, all);
    }
}

// Zero is returned only when the stream ends before the first byte of a read. In the first case
// "a", "bc" and "d" fill one buffer of four, and the next read gets zero.
TEST(ByteStreamTest, ReadExactFillsTheBufferOrTellsTheEndApart) {
    const ExactCase cases[] = {
        {"across writes", {"a", "bc", "d"}, {4, 1}, {size_t{4}, size_t{0}}},
        {"end at a boundary", {"abcd"}, {2, 2, 2}, {size_t{2}, size_t{2}, size_t{0}}},
        {"end part-way", {"abcdef"}, {4, 4}, {size_t{4}, CoreError::closed()}},
        {"empty stream", {}, {4}, {size_t{0}}},
    };
    for (const ExactCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(test::run_for(kPatience, exact(c)));
    }
}

awaitable<void> limits() {
    // Room for a single write, so the second one has to wait.
    auto [a, b] = memory_duplex(1);
    std::vector<uint8_t> buffer(8);

    // A read with nothing to read runs into its limit and takes nothing.
    std::optional<Result<size_t>> idle = co_await with_timeout(10ms, b.reader->read_some(buffer));
    EXPECT_FALSE(idle.has_value());

    // A full pipe makes write_all wait; cancelled, it delivers nothing.
    EXPECT_TRUE((co_await a.writer->write_all(bytes("1"))).ok());
    std::optional<Result<void>> blocked = co_await with_timeout(10ms, a.writer->write_all(bytes("2")));
    EXPECT_FALSE(blocked.has_value());

    Result<size_t> n = co_await b.reader->read_some(buffer);
    EXPECT_TRUE(n.ok() && *n == 1 && buffer[0] == '1');
    // Reading "1" made room again. Had the cancelled "2" been left in the pipe, the read below
    // would not return "3" alone.
    EXPECT_TRUE((co_await a.writer->write_all(bytes("3"))).ok());
    n = co_await b.reader->read_some(buffer);
    EXPECT_TRUE(n.ok() && *n == 1 && buffer[0] == '3');
}

TEST(ByteStreamTest, TimeLimitsLoseNoBytesOfReads) { ASSERT_TRUE(test::run_for(kPatience, limits())); }

}  // namespace
}  // namespace pelmora
