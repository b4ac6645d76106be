// The datagram socket under the QUIC endpoint, over a scripted datagram connection.

#include <deque>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "link/datagram_socket.h"
#include "runtime/async_notify.h"
#include "support/run_coro.h"

namespace pelmora {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Datagram = std::vector<uint8_t>;

// A datagram connection whose sends can be held back or fail and whose receives come from
// an inbox the test fills.
class ScriptedConn final : public DatagramConn {
public:
    explicit ScriptedConn(const asio::any_io_executor& ex) : gate_(ex), inbox_ready_(ex) {}

    asio::awaitable<Result<size_t>> send(std::span<const uint8_t> datagram) override {
        // Every hold_sends() call wakes this wait, even one that turns holding on, so the state is
        // read again after each wake. fail_sends_ ends the loop as well, so a send that is held
        // can still be made to finish.
        while (held_ && !fail_sends_) {
            auto wake = gate_.wait();
            co_await std::move(wake);
        }
        // Read after the wait, so a datagram that was held when fail_sends() came is reported as
        // failed and never lands in sent.
        if (fail_sends_) co_return CoreError::io("send failed");
        sent.emplace_back(datagram.begin(), datagram.end());
        co_return datagram.size();
    }

    asio::awaitable<Result<size_t>> recv(std::span<uint8_t> buffer) override {
        // A failure counts only once the inbox is empty: datagrams delivered before
        // fail_receives() are handed out first, and later calls go on failing because the flag is
        // never cleared.
        while (inbox.empty() && !fail_receives_) {
            auto wake = inbox_ready_.wait();
            co_await std::move(wake);
        }
        if (inbox.empty()) co_return CoreError::io("receive failed");
        Datagram d = std::move(inbox.front());
        inbox.pop_front();
        // As with a real datagram socket, what does not fit the buffer is lost: the datagram has
        // already left the inbox, so its tail cannot show up in the next receive.
        const size_t n = std::min(d.size(), buffer.size());
        std::copy_n(d.begin(), n, buffer.begin());
        co_return n;
    }

    // One call per batch, as a connection with batched system calls makes.
    asio::awaitable<Result<size_t>> send_batch(std::span<const std::span<const uint8_t>> datagrams) override {
        while (held_ && !fail_sends_) {
            auto wake = gate_.wait();
            co_await std::move(wake);
        }
        // A failed batch leaves no trace in batches or sent; a batch that was held is recorded
        // whole, once it is released.
        if (fail_sends_) co_return CoreError::io("send failed");
        batches.push_back(datagrams.size());
        for (const auto d : datagrams) sent.emplace_back(d.begin(), d.end());
        co_return datagrams.size();
    }

    // With takes_now set, up to that many datagrams go at once; none with fail_now.
    std::optional<Result<size_t>> send_batch_now(
        std::span<const std::span<const uint8_t>> datagrams) override {
        // Three answers that the caller must tell apart: an error, nullopt for "no immediate way,
        // use the writer", and a count that may be smaller than what was offered.
        if (fail_now) return Result<size_t>(CoreError::io("send failed"));
        if (!takes_now) return std::nullopt;
        // takes_now is a limit per call and is not used up: at 5, an offer of 10 datagrams takes
        // the first 5, and another call could take 5 more.
        const size_t n = std::min(*takes_now, datagrams.size());
        now_batches.push_back(n);
        for (size_t i = 0; i < n; ++i) sent.emplace_back(datagrams[i].begin(), datagrams[i].end());
        return Result<size_t>(n);
    }

    // With batch_receives, takes every waiting datagram that has a buffer.
    asio::awaitable<Result<size_t>> recv_batch(std::span<const std::span<uint8_t>> buffers,
                                               std::span<size_t> lengths) override {
        if (!batch_receives) co_return co_await DatagramConn::recv_batch(buffers, lengths);
        size_t got = 0;
        while (got < buffers.size()) {
            // Only the first receive of a batch may wait. After that an empty inbox ends the
            // batch, so datagrams already copied are returned at once instead of being held until
            // more arrive.
            if (got > 0 && inbox.empty()) break;
            auto n = co_await recv(buffers[got]);
            if (!n) {
                if (got > 0) break;
                co_return std::move(n).error();
            }
            lengths[got++] = *n;
        }
        co_return got;
    }

    // These differ from the placeholder addresses the socket shows its user, so a test can tell
    // which of the two came through.
    UdpEndpoint local_addr() const override { return {asio::ip::make_address_v4("127.0.0.1"), 5000}; }
    UdpEndpoint remote_addr() const override { return {asio::ip::make_address_v4("127.0.0.1"), 5001}; }
    Result<void> close() override { return success(); }

    void hold_sends(bool held) {
        held_ = held;
        gate_.notify();
    }
    void fail_sends() {
        fail_sends_ = true;
        gate_.notify();
    }
    void deliver(Datagram d) {
        inbox.push_back(std::move(d));
        inbox_ready_.notify();
    }
    void fail_receives() {
        fail_receives_ = true;
        inbox_ready_.notify();
    }

    // All three ways of sending append here, so its order is the order on the wire across the
    // writer and the immediate path together.
    std::vector<Datagram> sent;
    std::vector<size_t> batches;      // datagrams per send_batch call
    std::vector<size_t> now_batches;  // datagrams per send_batch_now call that took some
    std::optional<size_t> takes_now;  // how many a send_batch_now call takes; none: no such way
    bool fail_now = false;
    std::deque<Datagram> inbox;
    bool batch_receives = false;

private:
    AsyncNotify gate_;
    AsyncNotify inbox_ready_;
    bool held_ = false;
    bool fail_sends_ = false;
    bool fail_receives_ = false;
};

// Nothing runs ctx except pump(), so the socket's reader and writer stand still between pumps and
// a test can set up a precise state before letting them go on. ctx is declared before conn because
// conn is built from its executor and must be destroyed first.
class IceSocketTest : public ::testing::Test {
protected:
    asio::io_context ctx;
    std::shared_ptr<ScriptedConn> conn = std::make_shared<ScriptedConn>(ctx.get_executor());

    // depth bounds the outgoing queue, counted in datagrams after cutting, not in transmits. Each
    // call puts a new socket over the same conn.
    std::shared_ptr<IceSocket> socket(size_t depth = 256) {
        return IceSocket::create(ctx.get_executor(), conn, depth);
    }
    void pump() { test::settle(ctx, 20ms); }
    // A reader or writer may still be suspended inside conn. Failing both directions makes those
    // waits return, and the last pump lets the coroutines run on while ctx and conn still exist.
    void TearDown() override {
        conn->fail_receives();
        conn->fail_sends();
        pump();
    }
};

// The values rise by one and wrap at 256, so pieces of one buffer differ: cut at 1200, the second
// piece of bytes(3000) starts with 176 and the third with 96. Swapped pieces therefore fail a
// comparison.
Datagram bytes(size_t n, uint8_t first = 0) {
    Datagram d(n);
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(first + i);
    return d;
}

std::vector<size_t> sizes(const std::vector<Datagram>& ds) {
    std::vector<size_t> out;
    for (const auto& d : ds) out.push_back(d.size());
    return out;
}

// The last piece carries the remainder, no segment size means one datagram, a segment size of 0
// cuts as if it were 1, and an empty transmit puts nothing on the wire.
TEST_F(IceSocketTest, TransmitsAreCutIntoSegments) {
    struct Case {
        size_t len;
        std::optional<size_t> segment;
        std::vector<size_t> datagrams;
    } cases[] = {
        {3000, 1200, {1200, 1200, 600}},
        {3000, std::nullopt, {3000}},
        {3, 0, {1, 1, 1}},
        {0, 1200, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        // conn outlives the socket of each case, so what the previous one sent has to be cleared.
        conn->sent.clear();
        auto s = socket();
        const Datagram contents = bytes(c.len);
        // The result is an error code, so false means the transmit was accepted. That says nothing
        // yet about it being sent.
        EXPECT_FALSE(s->try_send({contents, c.segment, placeholder_peer_addr()}));
        pump();
        EXPECT_EQ(sizes(conn->sent), c.datagrams);
        Datagram joined;
        // Sizes alone would not notice pieces that are swapped or repeated; joining them back must
        // give the original bytes.
        for (const auto& d : conn->sent) joined.insert(joined.end(), d.begin(), d.end());
        EXPECT_EQ(joined, contents);
    }
}

TEST_F(IceSocketTest, FullQueueRefusesTheWholeTransmit) {
    auto s = socket(4);
    auto poller = s->make_poller();
    conn->hold_sends(true);
    const Datagram first = bytes(10, 1);
    EXPECT_FALSE(s->try_send({first, std::nullopt, {}}));
    pump();  // the writer takes it and waits in send: four slots free again
    const Datagram three = bytes(3000, 2);
    // 3000 bytes cut at 1200 fill three of the four slots. The same transmit again needs three
    // with one left and is refused whole, while the small one still fits and fills the queue.
    EXPECT_FALSE(s->try_send({three, 1200, {}}));
    EXPECT_EQ(s->try_send({three, 1200, {}}), std::errc::operation_would_block);
    const Datagram small = bytes(5, 3);
    EXPECT_FALSE(s->try_send({small, std::nullopt, {}}));
    EXPECT_EQ(s->try_send({small, std::nullopt, {}}), std::errc::operation_would_block);

    bool woken = false;
    // With the queue full the poller keeps the callback and calls it once the writer has made
    // room.
    EXPECT_EQ(poller->poll_writable([&] { woken = true; }), std::errc::operation_would_block);
    conn->hold_sends(false);
    pump();
    EXPECT_TRUE(woken);
    EXPECT_FALSE(poller->poll_writable(nullptr));
    // The refused transmits left nothing behind: had the second 3000 bytes been queued in part, an
    // extra 1200 would stand before the 5.
    EXPECT_EQ(sizes(conn->sent), (std::vector<size_t>{10, 1200, 1200, 600, 5}));
    EXPECT_EQ(poller->debug(), "IcePoller");
}

TEST_F(IceSocketTest, QueuedDatagramsLeaveInOrderInBatchesOfAtMost32) {
    auto s = socket();
    conn->hold_sends(true);
    const Datagram first = bytes(10, 0);
    EXPECT_FALSE(s->try_send({first, std::nullopt, {}}));
    pump();  // the writer sends the first alone and waits
    std::vector<Datagram> queued;
    for (size_t i = 1; i <= 100; ++i) {
        // Each datagram has its own length and first byte, so any two that changed places would be
        // noticed.
        queued.push_back(bytes(20 + i, static_cast<uint8_t>(i)));
        EXPECT_FALSE(s->try_send({queued.back(), std::nullopt, {}}));
    }
    conn->hold_sends(false);
    pump();
    // The first went alone because nothing else was queued when the writer took it. The 100 that
    // gathered meanwhile leave as 3 times 32 and a rest of 4.
    EXPECT_EQ(conn->batches, (std::vector<size_t>{1, 32, 32, 32, 4}));
    ASSERT_EQ(conn->sent.size(), 101u);
    EXPECT_EQ(conn->sent[0], first);
    for (size_t i = 0; i < queued.size(); ++i) EXPECT_EQ(conn->sent[i + 1], queued[i]) << i;
    // The lengths are 20 + i for i from 1 to 100, and 1 + 2 + ... + 100 is 5050, which gives 7060
    // bytes in all.
    EXPECT_EQ(s->counters()->bytes_sent.load(), 10u + 100u * 20u + 5050u);
}

TEST_F(IceSocketTest, FlushSendsAtOnceWhatTheConnectionTakesAndLeavesTheRestToTheWriter) {
    struct Case {
        const char* name;
        std::optional<size_t> takes_now;
        size_t queued;
        std::vector<size_t> now_batches;  // sent within flush()
        std::vector<size_t> batches;      // sent by the writer afterwards
    } cases[] = {
        {"takes everything, 32 at a time", 1000, 40, {32, 8}, {}},
        {"takes part", 5, 10, {5}, {5}},
        {"no immediate way", std::nullopt, 3, {}, {3}},
    };
    // In the middle case flush() offers ten, the connection takes five, and flush() stops there
    // instead of asking again; the writer then sends the other five as one batch. With 40 queued
    // and no such limit, a full batch of 32 is followed by one of 8.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        conn->sent.clear();
        conn->batches.clear();
        conn->now_batches.clear();
        conn->takes_now = c.takes_now;
        auto s = socket();
        std::vector<Datagram> queued;
        size_t total = 0;
        for (size_t i = 0; i < c.queued; ++i) {
            queued.push_back(bytes(30 + i, static_cast<uint8_t>(i)));
            total += queued.back().size();
            EXPECT_FALSE(s->queue({queued.back(), std::nullopt, {}}));
        }
        EXPECT_TRUE(conn->sent.empty());  // queue() alone sends nothing
        s->flush();
        EXPECT_EQ(conn->now_batches, c.now_batches);
        size_t now = 0;
        for (const size_t n : c.now_batches) now += n;
        EXPECT_EQ(conn->sent.size(), now);
        pump();
        EXPECT_EQ(conn->batches, c.batches);
        // Order has to hold across the change from flush() to the writer, and the byte counter
        // below has to cover both ways.
        EXPECT_EQ(conn->sent, queued);
        EXPECT_EQ(s->counters()->bytes_sent.load(), total);
    }
}

TEST_F(IceSocketTest, FlushKeepsOrderBehindTheWritersBatchAndFailsLikeASend) {
    auto s = socket();
    conn->hold_sends(true);
    const Datagram first = bytes(10, 1);
    EXPECT_FALSE(s->try_send({first, std::nullopt, {}}));
    pump();  // the writer holds the first in its send
    // From here the connection would take a datagram at once, so only the socket's own ordering
    // keeps the second one back.
    conn->takes_now = 1000;
    const Datagram second = bytes(20, 2);
    EXPECT_FALSE(s->try_send({second, std::nullopt, {}}));
    EXPECT_TRUE(conn->now_batches.empty());  // never ahead of the batch being sent
    conn->hold_sends(false);
    pump();
    EXPECT_EQ(conn->sent, (std::vector<Datagram>{first, second}));

    conn->fail_now = true;
    // No pump() stands between these two calls, so the failure happens inside the first try_send,
    // which still reports success for having queued the datagram. The error shows from the next
    // call on.
    EXPECT_FALSE(s->try_send({first, std::nullopt, {}}));
    EXPECT_EQ(s->try_send({first, std::nullopt, {}}), std::errc::broken_pipe);
}

TEST_F(IceSocketTest, ReceivedBatchesKeepEveryDatagramApartAllRoundTheQueue) {
    conn->batch_receives = true;
    auto s = socket(4);  // 256 incoming: 600 datagrams go round it twice
    // Lengths around the receive buffer's: a longer datagram is cut, never run into the next.
    const size_t lengths[] = {1, IceSocket::kReceiveBufferSize, 3000, 700, IceSocket::kReceiveBufferSize + 1};
    std::vector<Datagram> expected;
    for (size_t i = 0; i < 600; ++i) {
        const size_t len = lengths[i % std::size(lengths)];
        conn->deliver(bytes(len, static_cast<uint8_t>(i)));
        // A datagram one byte longer than kReceiveBufferSize is expected to lose just that byte,
        // with its neighbours unchanged.
        expected.push_back(bytes(std::min(len, IceSocket::kReceiveBufferSize), static_cast<uint8_t>(i)));
    }
    // These buffers must be no shorter than kReceiveBufferSize, or poll_recv would cut the
    // datagrams a second time and the comparison would fail.
    std::array<std::array<uint8_t, 4096>, 4> storage{};
    std::array<std::span<uint8_t>, 4> buffers;
    for (size_t i = 0; i < 4; ++i) buffers[i] = storage[i];
    std::array<IceSocket::RecvMeta, 4> meta{};
    std::vector<Datagram> received;
    // The bound on rounds turns a stalled reader into a failed size check instead of an endless
    // loop. Each pump() lets the reader refill the room that the inner loop has just made.
    for (int round = 0; round < 2000 && received.size() < expected.size(); ++round) {
        pump();
        for (;;) {
            auto got = s->poll_recv(buffers, meta, nullptr);
            if (got.pending || got.error) break;
            for (size_t i = 0; i < got.count; ++i)
                received.emplace_back(storage[i].begin(), storage[i].begin() + meta[i].len);
        }
    }
    ASSERT_EQ(received.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(received[i], expected[i]) << i;
}

TEST_F(IceSocketTest, ReceivedDatagramsComeFromThePlaceholderPeer) {
    auto s = socket();
    conn->deliver(bytes(100, 7));
    conn->deliver(bytes(30, 9));
    pump();
    std::array<std::array<uint8_t, 2048>, 4> storage{};
    std::array<std::span<uint8_t>, 4> buffers;
    for (size_t i = 0; i < 4; ++i) buffers[i] = storage[i];
    buffers[1] = std::span(storage[1]).first(10);  // shorter than the datagram: cut
    std::array<IceSocket::RecvMeta, 4> meta{};
    auto got = s->poll_recv(buffers, meta, nullptr);
    // Four buffers were offered and two datagrams were waiting: poll_recv returns what is there
    // instead of waiting to fill the rest.
    EXPECT_EQ(got.count, 2u);
    EXPECT_FALSE(got.pending);
    EXPECT_FALSE(got.error);
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(meta[i].source, placeholder_peer_addr());
    EXPECT_EQ(meta[0].len, 100u);
    // A stride equal to the length says that the buffer holds a single datagram, not several
    // joined together.
    EXPECT_EQ(meta[0].stride, 100u);
    EXPECT_EQ(meta[1].len, 10u);
    EXPECT_EQ(Datagram(storage[1].begin(), storage[1].begin() + 10), bytes(10, 9));
    EXPECT_EQ(placeholder_peer_addr(), UdpEndpoint(asio::ip::make_address_v4("10.255.0.2"), 1));

    bool woken = false;
    // Nothing is left, not even the 20 bytes cut from the second datagram. A pending answer keeps
    // the callback, which the next arrival calls.
    got = s->poll_recv(buffers, meta, [&] { woken = true; });
    EXPECT_TRUE(got.pending);
    conn->deliver(bytes(1));
    pump();
    EXPECT_TRUE(woken);
    got = s->poll_recv(buffers, meta, nullptr);
    EXPECT_EQ(got.count, 1u);
}

TEST_F(IceSocketTest, FailedReceiveEndsPollingAfterTheWaitingDatagrams) {
    auto s = socket();
    conn->deliver(bytes(20));
    conn->fail_receives();
    pump();
    std::array<uint8_t, 2048> storage{};
    std::array<std::span<uint8_t>, 1> buffers{std::span(storage)};
    std::array<IceSocket::RecvMeta, 1> meta{};
    auto got = s->poll_recv(buffers, meta, nullptr);
    EXPECT_EQ(got.count, 1u);
    got = s->poll_recv(buffers, meta, nullptr);
    // The reader's failure is kept behind the datagram already queued and is reported as an error,
    // not as pending, so a caller does not wait for data that cannot come.
    EXPECT_EQ(got.error, std::errc::connection_aborted);
    EXPECT_FALSE(got.pending);
}

TEST_F(IceSocketTest, FailedSendBreaksThePipe) {
    auto s = socket();
    auto poller = s->make_poller();
    conn->fail_sends();
    const Datagram d = bytes(10);
    // Accepted, because the send fails later, in the writer. After the pump both try_send and the
    // poller report the broken pipe, so a caller waiting for room learns of it too.
    EXPECT_FALSE(s->try_send({d, std::nullopt, {}}));
    pump();
    EXPECT_EQ(s->try_send({d, std::nullopt, {}}), std::errc::broken_pipe);
    EXPECT_EQ(poller->poll_writable(nullptr), std::errc::broken_pipe);
}

TEST_F(IceSocketTest, FullIncomingQueueHoldsBackTheConnection) {
    auto s = socket(4);  // the incoming queue still holds 256
    for (int i = 0; i < 300; ++i) conn->deliver(bytes(8, static_cast<uint8_t>(i)));
    pump();
    // 256 queued, one more taken by the reader, which waits for room.
    EXPECT_EQ(conn->inbox.size(), 300u - 257u);
    std::array<uint8_t, 2048> storage{};
    std::array<std::span<uint8_t>, 1> buffers{std::span(storage)};
    std::array<IceSocket::RecvMeta, 1> meta{};
    size_t taken = 0;
    for (int i = 0; i < 400; ++i) {
        auto got = s->poll_recv(buffers, meta, nullptr);
        // Pending may only mean that the queue was drained before the reader ran again. After a
        // pump() the reader has had its chance, so a second pending means that all is taken.
        if (got.pending) {
            pump();
            got = s->poll_recv(buffers, meta, nullptr);
            if (got.pending) break;
        }
        // Datagram i is filled from i modulo 256, so its first byte must match the running count;
        // a datagram lost or out of order at the refill would break the match.
        EXPECT_EQ(storage[0], static_cast<uint8_t>(taken));
        taken += got.count;
    }
    EXPECT_EQ(taken, 300u);
}

TEST_F(IceSocketTest, CountsEveryDatagramByte) {
    auto s = socket();
    const Datagram d = bytes(3000);
    EXPECT_FALSE(s->try_send({d, 1200, {}}));
    conn->deliver(bytes(700));
    conn->deliver(bytes(50));
    pump();
    // The pieces of 1200, 1200 and 600 add up to the payload. The received bytes are counted on
    // arrival: this test never calls poll_recv.
    EXPECT_EQ(s->counters()->bytes_sent.load(), 3000u);
    EXPECT_EQ(s->counters()->bytes_received.load(), 750u);
}

TEST_F(IceSocketTest, DroppedSocketStillSendsWhatWasQueued) {
    auto s = socket();
    conn->hold_sends(true);
    const Datagram d = bytes(100);
    EXPECT_FALSE(s->try_send({d, 40, {}}));
    EXPECT_EQ(s->local_addr(), UdpEndpoint(asio::ip::make_address_v4("10.255.0.1"), 1));
    EXPECT_EQ(s->debug(), "IceSocket");
    EXPECT_EQ(s->max_transmit_segments(), 1u);
    EXPECT_EQ(s->max_receive_segments(), 1u);
    EXPECT_FALSE(s->may_fragment());
    // No pump() has run since try_send, so all three pieces are still unsent when the test gives
    // up its only reference. The writer has to keep alive what it needs to send them.
    s.reset();
    conn->hold_sends(false);
    pump();
    EXPECT_EQ(sizes(conn->sent), (std::vector<size_t>{40, 40, 20}));
}

}  // namespace
}  // namespace pelmora
