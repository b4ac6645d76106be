// The QUIC streams' buffers as plain data: what a sequence of writes, sends, acknowledgements and
// drops leaves in the send buffer, and what pushes and takes leave in the receive queue; and the
// order in which the streams take turns to send. Every byte is checked against its stream offset,
// so a span pointing at the wrong place or a chunk freed too early shows as wrong bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "link/quic/stream_buffers.h"

namespace pelmora::detail {
namespace {

constexpr uint64_t K = SendBuffer::kChunkSize;

// The byte at stream offset `at`.
uint8_t byte_at(uint64_t at) { return static_cast<uint8_t>(at * 7 + 3); }

std::vector<uint8_t> bytes_from(uint64_t offset, uint64_t n) {
    std::vector<uint8_t> out(n);
    for (uint64_t i = 0; i < n; ++i) out[i] = byte_at(offset + i);
    return out;
}

struct SendStep {
    enum Op { Append, Sent, Ack, Drop } op;
    uint64_t n = 0;  // bytes to append or mark sent; the offset acknowledged
};

struct SendCase {
    std::string name;
    std::vector<SendStep> steps;
    size_t spans_room = 16;  // spans gather() may fill
    uint64_t written, sent, acked;
    size_t chunks;
    size_t spans;         // what gather() fills
    uint64_t gathered;    // and their total
    uint64_t last_count;  // what the last Ack or Drop returned
};

class SendBufferTable : public testing::TestWithParam<SendCase> {};

TEST_P(SendBufferTable, LeavesTheBytesAndCountsExpected) {
    const SendCase& c = GetParam();
    SendBuffer buffer;
    uint64_t last = 0;
    for (const SendStep& step : c.steps) {
        switch (step.op) {
            case SendStep::Append: buffer.append(bytes_from(buffer.written(), step.n)); break;
            case SendStep::Sent: buffer.sent(step.n); break;
            case SendStep::Ack: last = buffer.release_acked(step.n); break;
            case SendStep::Drop: last = buffer.drop(); break;
        }
    }
    EXPECT_EQ(buffer.written(), c.written);
    EXPECT_EQ(buffer.sent(), c.sent);
    EXPECT_EQ(buffer.acked(), c.acked);
    EXPECT_EQ(buffer.chunks(), c.chunks);
    EXPECT_EQ(buffer.has_unsent(), c.sent < c.written);
    EXPECT_EQ(last, c.last_count);

    std::vector<std::span<const uint8_t>> spans(c.spans_room);
    uint64_t total = 0;
    const size_t filled = buffer.gather(spans, total);
    EXPECT_EQ(filled, c.spans);
    EXPECT_EQ(total, c.gathered);
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < filled; ++i) joined.insert(joined.end(), spans[i].begin(), spans[i].end());
    EXPECT_EQ(joined, bytes_from(c.sent, c.gathered)) << "the gathered bytes start at the sent mark";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SendBufferTable,
    testing::Values(
        SendCase{"Empty", {}, 16, 0, 0, 0, 0, 0, 0, 0},
        SendCase{"OneSmallWrite", {{SendStep::Append, 10}}, 16, 10, 0, 0, 1, 1, 10, 0},
        SendCase{"WritesFillAChunkBeforeTheNext",
                 {{SendStep::Append, K - 5}, {SendStep::Append, 10}},
                 16,
                 K + 5,
                 0,
                 0,
                 2,
                 2,
                 K + 5,
                 0},
        SendCase{"PartlySent", {{SendStep::Append, 100}, {SendStep::Sent, 40}}, 16, 100, 40, 0, 1, 1, 60, 0},
        SendCase{"SentIntoTheSecondChunkSkipsTheFirst",
                 {{SendStep::Append, K + 100}, {SendStep::Sent, K + 10}},
                 16,
                 K + 100,
                 K + 10,
                 0,
                 2,
                 1,
                 90,
                 0},
        SendCase{
            "GatherStopsAtTheSpansItMayFill", {{SendStep::Append, 3 * K}}, 2, 3 * K, 0, 0, 3, 2, 2 * K, 0},
        SendCase{"AckFreesFullChunksWhollyBeforeIt",
                 {{SendStep::Append, 2 * K + 1}, {SendStep::Sent, 2 * K}, {SendStep::Ack, K + 1}},
                 16,
                 2 * K + 1,
                 2 * K,
                 K + 1,
                 2,
                 1,
                 1,
                 K + 1},
        SendCase{"AckOfAChunkNotFullKeepsIt",
                 {{SendStep::Append, 100}, {SendStep::Sent, 100}, {SendStep::Ack, 100}},
                 16,
                 100,
                 100,
                 100,
                 1,
                 0,
                 0,
                 100},
        SendCase{"AnOlderAckChangesNothing",
                 {{SendStep::Append, 100}, {SendStep::Sent, 100}, {SendStep::Ack, 50}, {SendStep::Ack, 30}},
                 16,
                 100,
                 100,
                 50,
                 1,
                 0,
                 0,
                 0},
        SendCase{"WritingAfterEveryChunkWasFreedContinuesTheOffsets",
                 {{SendStep::Append, K}, {SendStep::Sent, K}, {SendStep::Ack, K}, {SendStep::Append, 10}},
                 16,
                 K + 10,
                 K,
                 K,
                 1,
                 1,
                 10,
                 K},
        SendCase{"AFreedChunkCarriesLaterBytesWhileOthersAreHeld",
                 {{SendStep::Append, 3 * K},
                  {SendStep::Sent, 3 * K},
                  {SendStep::Ack, 2 * K},
                  {SendStep::Append, K + 10}},
                 16,
                 4 * K + 10,
                 3 * K,
                 2 * K,
                 3,
                 2,
                 K + 10,
                 2 * K},
        SendCase{"DropForgetsEverythingAndCountsTheUnacknowledged",
                 {{SendStep::Append, 2 * K}, {SendStep::Sent, 10}, {SendStep::Ack, 5}, {SendStep::Drop}},
                 16,
                 2 * K,
                 2 * K,
                 2 * K,
                 0,
                 0,
                 0,
                 2 * K - 5},
        SendCase{"DropWithNothingUnacknowledgedCountsNothing",
                 {{SendStep::Append, 10}, {SendStep::Sent, 10}, {SendStep::Ack, 10}, {SendStep::Drop}},
                 16,
                 10,
                 10,
                 10,
                 0,
                 0,
                 0,
                 0}),
    [](const testing::TestParamInfo<SendCase>& info) { return info.param.name; });

struct ReceiveStep {
    enum Op { Push, Take, Discard } op;
    uint64_t n = 0;  // bytes pushed; room offered to take
};

struct ReceiveCase {
    std::string name;
    std::vector<ReceiveStep> steps;
    uint64_t taken;      // bytes all takes gave, in order
    uint64_t buffered;   // unread at the end
    uint64_t discarded;  // what the last Discard returned
};

class ReceiveQueueTable : public testing::TestWithParam<ReceiveCase> {};

TEST_P(ReceiveQueueTable, HandsOutTheBytesInOrder) {
    const ReceiveCase& c = GetParam();
    ReceiveQueue queue;
    uint64_t pushed = 0;
    uint64_t lost = 0;  // bytes discarded: the stream's offsets move past them
    uint64_t discarded = 0;
    std::vector<uint8_t> taken;
    for (const ReceiveStep& step : c.steps) {
        switch (step.op) {
            case ReceiveStep::Push:
                queue.push(bytes_from(pushed, step.n));
                pushed += step.n;
                break;
            case ReceiveStep::Take: {
                std::vector<uint8_t> room(step.n);
                const size_t n = queue.take(room);
                ASSERT_LE(n, step.n);
                EXPECT_EQ(std::vector<uint8_t>(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(n)),
                          bytes_from(taken.size() + lost, n));
                taken.insert(taken.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(n));
                break;
            }
            case ReceiveStep::Discard:
                discarded = queue.discard();
                lost += discarded;
                break;
        }
    }
    EXPECT_EQ(taken.size(), c.taken);
    EXPECT_EQ(queue.buffered(), c.buffered);
    EXPECT_EQ(discarded, c.discarded);
    EXPECT_EQ(taken.size() + lost + queue.buffered(), pushed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiveQueueTable,
    testing::Values(
        ReceiveCase{"TakeFromEmpty", {{ReceiveStep::Take, 10}}, 0, 0, 0},
        ReceiveCase{"TakeLessThanArrived", {{ReceiveStep::Push, 10}, {ReceiveStep::Take, 4}}, 4, 6, 0},
        ReceiveCase{
            "TakeAcrossPushes",
            {{ReceiveStep::Push, 5}, {ReceiveStep::Push, 5}, {ReceiveStep::Push, 5}, {ReceiveStep::Take, 12}},
            12,
            3,
            0},
        ReceiveCase{"TakeWithNoRoom", {{ReceiveStep::Push, 100}, {ReceiveStep::Take, 0}}, 0, 100, 0},
        ReceiveCase{"APushLargerThanABlock",
                    {{ReceiveStep::Push, K + 1}, {ReceiveStep::Push, 10}, {ReceiveStep::Take, 2 * K}},
                    K + 11,
                    0,
                    0},
        ReceiveCase{"ManySmallTakes",
                    {{ReceiveStep::Push, 7},
                     {ReceiveStep::Take, 2},
                     {ReceiveStep::Take, 2},
                     {ReceiveStep::Take, 2},
                     {ReceiveStep::Take, 2}},
                    7,
                    0,
                    0},
        ReceiveCase{"PushesFillABlockBeforeTheNext",
                    {{ReceiveStep::Push, K - 10}, {ReceiveStep::Push, 30}, {ReceiveStep::Take, K + 30}},
                    K + 20,
                    0,
                    0},
        ReceiveCase{"ADrainedBlockTakesTheNextBytes",
                    {{ReceiveStep::Push, 100},
                     {ReceiveStep::Take, 100},
                     {ReceiveStep::Push, K + 50},
                     {ReceiveStep::Take, 40},
                     {ReceiveStep::Push, 10},
                     {ReceiveStep::Take, 2 * K}},
                    K + 160,
                    0,
                    0},
        ReceiveCase{"DiscardDropsTheUnreadAndLaterDataFollows",
                    {{ReceiveStep::Push, 10},
                     {ReceiveStep::Take, 3},
                     {ReceiveStep::Discard},
                     {ReceiveStep::Push, 5},
                     {ReceiveStep::Take, 5}},
                    8,
                    0,
                    7}),
    [](const testing::TestParamInfo<ReceiveCase>& info) { return info.param.name; });

// The send rotation as the driver uses it: the front stream fills a packet, reports what it
// sent, and leaves the rotation once it has nothing more. Streams join when the bytes sent so
// far reach their `joins_at`. Every stream must finish; none may wait longer than one turn of
// each other stream (a turn is below quantum + one packet); and a stream that still has data
// gives up its turn only after a full quantum, so the peer sees runs of at least that much.
struct RotationCase {
    std::string name;
    uint64_t quantum;
    uint64_t packet;                 // bytes per packet at most
    std::vector<uint64_t> sizes;     // what each stream sends
    std::vector<uint64_t> joins_at;  // total bytes sent when it joins (empty: all at once)
};

void PrintTo(const RotationCase& c, std::ostream* os) { *os << c.name; }

class SendRotationTable : public testing::TestWithParam<RotationCase> {};

TEST_P(SendRotationTable, EveryStreamFinishesInFairTurns) {
    const RotationCase& c = GetParam();
    const size_t streams = c.sizes.size();
    SendRotation rotation(c.quantum);
    std::vector<uint64_t> left = c.sizes;
    std::vector<bool> joined(streams, false);
    std::vector<uint64_t> waiting_since(streams, 0);  // total sent when it last sent or joined
    uint64_t total = 0, expected = 0;
    for (uint64_t n : c.sizes) expected += n;
    const uint64_t longest_wait = (streams - 1) * (c.quantum + c.packet);
    int64_t run_owner = -1;
    uint64_t run = 0;

    auto join_due = [&] {
        for (size_t i = 0; i < streams; ++i) {
            const uint64_t at = c.joins_at.empty() ? 0 : c.joins_at[i];
            // Nothing else to send: a later joiner comes now, as writes would.
            if (!joined[i] && (at <= total || rotation.empty())) {
                joined[i] = true;
                waiting_since[i] = total;
                rotation.push_back(static_cast<int64_t>(i));
            }
        }
    };
    for (size_t step = 0; step < 10 * (expected / c.packet + streams) + 100; ++step) {
        join_due();
        if (rotation.empty()) break;
        const auto id = static_cast<size_t>(rotation.front());
        if (left[id] == 0) {
            rotation.pop_front();
            continue;
        }
        EXPECT_LE(total - waiting_since[id], longest_wait) << "stream " << id << " waited too long";
        if (run_owner != static_cast<int64_t>(id)) {
            if (run_owner >= 0 && left[static_cast<size_t>(run_owner)] > 0) {
                EXPECT_GE(run, c.quantum) << "stream " << run_owner << " gave up its turn early";
            }
            run_owner = static_cast<int64_t>(id);
            run = 0;
        }
        const uint64_t n = std::min(c.packet, left[id]);
        left[id] -= n;
        total += n;
        run += n;
        waiting_since[id] = total;
        rotation.sent(static_cast<int64_t>(id), n, left[id] > 0);
    }
    EXPECT_TRUE(rotation.empty());
    EXPECT_EQ(total, expected);
    for (size_t i = 0; i < streams; ++i) EXPECT_EQ(left[i], 0u) << "stream " << i << " starved";
}

constexpr uint64_t Q = SendRotation::kQuantum;

INSTANTIATE_TEST_SUITE_P(
    Cases, SendRotationTable,
    testing::Values(
        RotationCase{"OneStream", Q, 1400, {10 * Q}, {}},
        RotationCase{"EqualBulkStreams", Q, 1400, std::vector<uint64_t>(64, 4 * Q), {}},
        RotationCase{"SmallBesideBulk", Q, 1400, {40 * Q, 100, 40 * Q, 3 * Q + 7}, {}},
        RotationCase{
            "LateJoinersGetTheirTurn", Q, 1400, {100 * Q, 100 * Q, 10, Q + 1}, {0, 0, 50 * Q, 50 * Q + 1}},
        RotationCase{"JoinerBehindALoneStreamLongInItsTurn", Q, 1400, {100 * Q, 10}, {0, 20 * Q}},
        RotationCase{"QuantumBelowAPacketTakesTurnsByPacket", 1, 1400, {5000, 5000, 5000}, {}}),
    [](const testing::TestParamInfo<RotationCase>& info) { return info.param.name; });

// The driver reports only the front stream's sends; another stream's report changes nothing.
TEST(SendRotation, OnlyTheFrontStreamsSendsCount) {
    SendRotation rotation(100);
    rotation.push_back(1);
    rotation.push_back(2);
    rotation.sent(2, 1000, true);
    EXPECT_EQ(rotation.front(), 1);
    rotation.sent(1, 60, true);
    EXPECT_EQ(rotation.front(), 1);
    rotation.sent(1, 60, true);
    EXPECT_EQ(rotation.front(), 2) << "the quantum is used up";
    rotation.pop_front();
    EXPECT_EQ(rotation.front(), 1);
    rotation.sent(1, 99, true);
    EXPECT_EQ(rotation.front(), 1) << "alone, a stream keeps sending";
    rotation.sent(1, 1, false);
    EXPECT_EQ(rotation.size(), 1u) << "a stream with nothing left stays until the driver takes it out";
}

}  // namespace
}  // namespace pelmora::detail
