/*
 * Checks the queue's promises about order, capacity, closing and cancellation, with coroutines on
 * the test runtime and, in the last test, plain threads as senders. Items go from copyable Sender
 * handles to one Receiver, and the queue closes when either end calls close, the receiver goes or
 * the last sender goes. Helper coroutines report their outcome through a second, unbounded queue,
 * so a test can wait for them without sharing other state. Several tests use move-only or shared
 * items to see who owns an item after a refused, cancelled or failed send.
 */
#include "runtime/async_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "runtime/with_timeout.h"
#include "support/async_test.h"

namespace pelmora {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using test::kPatience;
using IntQueue = AsyncQueue<int>;

std::pair<IntQueue::Sender, IntQueue::Receiver> make_queue(bool bounded) {
    return bounded ? IntQueue::bounded(4) : IntQueue::unbounded();
}

// One run of the drain test, which covers both queue kinds and both ways of closing from the
// sending side.
struct DrainCase {
    const char* name;
    bool bounded;
    bool close_explicitly;  // else every sender is dropped
};

awaitable<void> drain_then_closed(DrainCase c) {
    auto [tx, rx] = make_queue(c.bounded);
    // A second sender on the same queue. The optional lets the test drop it at a chosen moment.
    std::optional<IntQueue::Sender> copy(tx);
    EXPECT_TRUE((co_await tx.send(1)).ok());
    EXPECT_EQ(copy->try_send(2), TrySend::Sent);
    EXPECT_TRUE((co_await copy->send(3)).ok());

    if (c.close_explicitly) {
        // Closing through one sender closes the queue for its copies too, so tx is refused below,
        // while items 1 to 3 stay queued.
        copy->close();
        EXPECT_EQ((co_await tx.send(4)).error(), CoreError::closed());
        EXPECT_EQ(tx.try_send(4), TrySend::Closed);
    } else {
        copy.reset();
        // One sender is left: the queue is still open.
        Result<int> first = co_await rx.recv();
        EXPECT_EQ(first.ok() ? *first : -1, 1);
        EXPECT_FALSE(tx.closed());
        // Takes over the last sender and destroys it at the end of this block, which closes the
        // queue with items 2 and 3 still in it.
        IntQueue::Sender last = std::move(tx);
    }

    std::vector<int> got;
    // The limit of ten exceeds the three items at most queued, so a queue that wrongly went on
    // delivering would still end the loop.
    for (int i = 0; i < 10; ++i) {
        Result<int> item = co_await rx.recv();
        if (!item) {
            EXPECT_EQ(item.error(), CoreError::closed());
            break;
        }
        got.push_back(*item);
    }
    // The dropping branch has already received item 1, hence the shorter list.
    EXPECT_EQ(got, c.close_explicitly ? std::vector<int>({1, 2, 3}) : std::vector<int>({2, 3}));
    // Closed stays closed.
    EXPECT_EQ((co_await rx.recv()).error(), CoreError::closed());
    EXPECT_EQ(rx.try_recv().error(), CoreError::closed());
}

TEST(AsyncQueueTest, DrainsEveryQueuedItemBeforeReportingClosed) {
    const DrainCase cases[] = {
        {"bounded, close", true, true},
        {"bounded, drop senders", true, false},
        {"unbounded, close", false, true},
        {"unbounded, drop senders", false, false},
    };
    for (const DrainCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(test::run_for(kPatience, drain_then_closed(c)));
    }
}

// Holds the sender until the task has let the caller run on, then drops it.
awaitable<void> drop_soon([[maybe_unused]] IntQueue::Sender tx) { co_await test::yield_once(); }

awaitable<Result<int>> recv_while_sender_goes(IntQueue::Receiver* rx, IntQueue::Sender tx) {
    // The sender is moved into the spawned task, so this coroutine keeps none. The task yields
    // before dropping it, which lets the receive below start waiting first.
    spawn_on_runtime(drop_soon(std::move(tx)));
    co_return co_await rx->recv();
}

TEST(AsyncQueueTest, WaitingReceiverLearnsThatTheLastSenderWent) {
    auto [tx, rx] = IntQueue::bounded(4);
    // Moves the test's own sender away as well; one left here would keep the queue open and the
    // receive would wait until the time limit.
    std::optional<Result<int>> got = test::run_for(kPatience, recv_while_sender_goes(&rx, std::move(tx)));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->error(), CoreError::closed());
}

using Box = std::unique_ptr<int>;
using BoxQueue = AsyncQueue<Box>;

awaitable<void> send_and_report(BoxQueue::Sender tx, int value, AsyncQueue<int>::Sender done) {
    Result<void> sent = co_await tx.send(std::make_unique<int>(value));
    // Reports failure as the negated value, so a failed send of 3 would show up as -3.
    EXPECT_TRUE(done.try_send(sent.ok() ? value : -value) == TrySend::Sent);
}

awaitable<void> bounded_back_pressure() {
    auto [tx, rx] = BoxQueue::bounded(2);
    EXPECT_EQ(tx.try_send(std::make_unique<int>(1)), TrySend::Sent);
    EXPECT_EQ(tx.try_send(std::make_unique<int>(2)), TrySend::Sent);
    Box third = std::make_unique<int>(3);
    // The move is just a cast to an rvalue; a refused try_send must not take the item, so the
    // pointer is still set afterwards.
    EXPECT_EQ(tx.try_send(std::move(third)), TrySend::Full);
    EXPECT_TRUE(third) << "a refused item stays with the caller";
    if (!third) co_return;

    // A send into the full queue waits; cancelled, it queues nothing.
    std::optional<Result<void>> waited = co_await with_timeout(20ms, tx.send(std::move(third)));
    // An empty outer optional means the limit ran out. Had the cancelled send queued its item, the
    // value 3 would turn up twice in the list received below.
    EXPECT_FALSE(waited.has_value());

    // Three senders wait for room, in this order.
    auto [done_tx, done_rx] = AsyncQueue<int>::unbounded();
    for (int v : {3, 4, 5}) spawn_on_runtime(send_and_report(tx, v, done_tx));
    // Gives the three spawned tasks turns to reach their waiting sends, in the order they were
    // spawned.
    for (int i = 0; i < 3; ++i) co_await test::yield_once();
    // The Result tells open from closed, and the optional inside it tells whether an item was
    // there. Here the queue is open and empty.
    EXPECT_FALSE(done_rx.try_recv()->has_value()) << "a send finished without room";

    std::vector<int> got;
    // Each receive frees a slot for the longest-waiting sender: with room for two, taking 1 lets 3
    // in behind 2.
    for (int i = 0; i < 5; ++i) {
        Result<Box> item = co_await rx.recv();
        if (!item) break;
        got.push_back(**item);
    }
    EXPECT_EQ(got, std::vector<int>({1, 2, 3, 4, 5}));
    std::vector<int> reports;
    for (int i = 0; i < 3; ++i) {
        Result<int> r = co_await done_rx.recv();
        if (r) reports.push_back(*r);
    }
    EXPECT_EQ(reports, std::vector<int>({3, 4, 5}));
    EXPECT_FALSE(rx.try_recv()->has_value());
}

TEST(AsyncQueueTest, BoundedSendWaitsForRoomAndWaitingSendersKeepTheirOrder) {
    ASSERT_TRUE(test::run_for(kPatience, bounded_back_pressure()));
}

using Shared = std::shared_ptr<int>;
using SharedQueue = AsyncQueue<Shared>;

awaitable<void> send_shared(SharedQueue::Sender tx, Shared item, AsyncQueue<bool>::Sender done) {
    Result<void> sent = co_await tx.send(std::move(item));
    EXPECT_EQ(done.try_send(sent.ok()), TrySend::Sent);
}

struct ReceiverEnd {
    const char* name;
    bool drop;  // else close()
};

awaitable<void> receiver_goes(ReceiverEnd c) {
    // Room for one item, so the first send fills the queue and the second has to wait.
    auto [tx, rx] = SharedQueue::bounded(1);
    auto queued = std::make_shared<int>(1);
    auto waiting = std::make_shared<int>(2);
    // The weak pointers watch the two items without keeping them alive, which shows when the queue
    // or the failed send lets go of them.
    std::weak_ptr<int> queued_alive = queued, waiting_alive = waiting;
    EXPECT_EQ(tx.try_send(std::move(queued)), TrySend::Sent);
    auto [done_tx, done_rx] = AsyncQueue<bool>::unbounded();
    spawn_on_runtime(send_shared(tx, std::move(waiting), done_tx));
    co_await test::yield_once();

    // Holding the receiver in an optional allows it to be destroyed here, in the middle of the
    // test.
    std::optional<SharedQueue::Receiver> receiver(std::move(rx));
    if (c.drop) {
        receiver.reset();
    } else {
        receiver->close();
    }
    // Waiting for the report makes sure the pending send has ended before its item is checked for
    // release.
    Result<bool> waiting_sent = co_await done_rx.recv();
    EXPECT_TRUE(waiting_sent.ok() && !*waiting_sent) << "the waiting send failed";
    EXPECT_EQ((co_await tx.send(std::make_shared<int>(3))).error(), CoreError::closed());
    Shared refused = std::make_shared<int>(4);
    EXPECT_EQ(tx.try_send(std::move(refused)), TrySend::Closed);
    EXPECT_TRUE(tx.closed());
    EXPECT_TRUE(waiting_alive.expired()) << "the failed send's item is released";

    if (c.drop) {
        EXPECT_TRUE(queued_alive.expired()) << "queued items go with the receiver";
    } else {
        Result<Shared> first = co_await receiver->recv();
        EXPECT_TRUE(first.ok() && **first == 1) << "a closed receiver still drains";
        EXPECT_EQ((co_await receiver->recv()).error(), CoreError::closed());
    }
}

TEST(AsyncQueueTest, ClosedOrDroppedReceiverMakesSendsFail) {
    const ReceiverEnd cases[] = {{"drop", true}, {"close", false}};
    for (const ReceiverEnd& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(test::run_for(kPatience, receiver_goes(c)));
    }
}

// Every item is received exactly once, in order, however the time limits around the
// receives fall against the sends.
awaitable<void> feed(IntQueue::Sender tx, int count, unsigned seed) {
    std::minstd_rand random(seed);
    for (int i = 0; i < count; ++i) {
        // Pauses before about half of the sends, for 0 to 199 microseconds. The sender is a
        // parameter of this coroutine, so it goes when the loop is done, and that closes the queue
        // for the receiver.
        if (random() % 2) co_await test::sleep_for(std::chrono::microseconds(random() % 200));
        EXPECT_TRUE((co_await tx.send(i)).ok());
    }
}

awaitable<std::vector<int>> receive_under_tight_limits(IntQueue::Receiver rx, unsigned seed) {
    std::minstd_rand random(seed);
    std::vector<int> got;
    // An upper bound on attempts, so a queue that never closes cannot keep the loop running for
    // good.
    for (int attempt = 0; attempt < 100000; ++attempt) {
        auto limit = std::chrono::microseconds(random() % 200);
        std::optional<Result<int>> item = co_await with_timeout(limit, rx.recv());
        // Two layers of result: an empty optional is a timeout and worth another try, whereas an
        // error inside it means closed.
        if (!item) continue;
        if (!*item) break;  // closed and drained
        got.push_back(**item);
    }
    co_return got;
}

TEST(AsyncQueueTest, TimedOutReceivesLoseNoItem) {
    constexpr int kCount = 300;
    // Fixed seeds repeat the same pauses and limits, though the scheduling between them still
    // varies. The receiver draws from a different sequence than the sender.
    for (unsigned seed : {1u, 2u, 3u}) {
        auto [tx, rx] = IntQueue::bounded(4);
        spawn_on_runtime(feed(std::move(tx), kCount, seed));
        std::optional<std::vector<int>> got =
            test::run_for(kPatience, receive_under_tight_limits(std::move(rx), seed * 7));
        ASSERT_TRUE(got.has_value());
        std::vector<int> expected(kCount);
        for (int i = 0; i < kCount; ++i) expected[i] = i;
        EXPECT_EQ(*got, expected) << "seed " << seed;
    }
}

awaitable<void> zero_limit_receives(IntQueue::Sender* tx, IntQueue::Receiver* rx, int count) {
    // With a limit of zero the timer is due at once, while the item is already there.
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(tx->try_send(int(i)), TrySend::Sent);
        std::optional<Result<int>> item = co_await with_timeout(0s, rx->recv());
        // Either outcome is allowed, but the item must be in exactly one place: in the result, or
        // still queued where try_recv finds it.
        if (item) {
            EXPECT_TRUE(item->ok() && **item == i);
        } else {
            Result<std::optional<int>> left = rx->try_recv();
            EXPECT_TRUE(left.ok() && *left && **left == i) << "item " << i << " lost";
        }
    }
}

TEST(AsyncQueueTest, ReceiveThatMeetsAnExpiredLimitKeepsTheItem) {
    auto [tx, rx] = IntQueue::unbounded();
    ASSERT_TRUE(test::run_for(kPatience, zero_limit_receives(&tx, &rx, 500)));
}

awaitable<std::vector<int>> receive_all(IntQueue::Receiver* rx) {
    std::vector<int> got;
    for (;;) {
        Result<int> item = co_await rx->recv();
        if (!item) co_return got;
        got.push_back(*item);
    }
}

TEST(AsyncQueueTest, SendersOnOtherThreadsReachAWaitingReceiver) {
    constexpr int kPerThread = 2000;
    auto [tx, rx] = IntQueue::bounded(8);
    std::vector<std::thread> producers;
    for (int t = 0; t < 2; ++t) {
        producers.emplace_back([t, tx = tx] {
            // The captured sender is const inside this lambda, so the thread sends through a copy
            // of its own.
            IntQueue::Sender mine = tx;
            for (int i = 0; i < kPerThread; ++i) {
                // Gives the threads separate ranges: thread 0 sends 0 to 1999 and thread 1 sends
                // 2000 to 3999.
                int item = t * kPerThread + i;
                for (int tries = 0; tries < 1000000; ++tries) {
                    // Retries while the queue is full. Running out of tries would skip the item,
                    // and the size check below would notice.
                    if (mine.try_send(int(item)) != TrySend::Full) break;
                    std::this_thread::yield();
                }
            }
        });
    }
    { IntQueue::Sender gone = std::move(tx); }
    // The test's own sender is already gone, so the queue closes once both threads have ended, and
    // that is what ends receive_all.
    std::optional<std::vector<int>> got = test::run_for(kPatience, receive_all(&rx));
    // The threads are joined before the assertions, because an early return with a joinable thread
    // would terminate the program.
    for (std::thread& p : producers) p.join();
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), size_t(2 * kPerThread));
    // Each producer's items arrive in its own order.
    int next[2] = {0, kPerThread};
    for (int item : *got) {
        // Integer division recovers the producer: 2005 / 2000 is 1. Items of the two threads may
        // interleave freely, but each thread's next number must come in turn.
        int t = item / kPerThread;
        EXPECT_EQ(item, next[t]++);
    }
}

}  // namespace
}  // namespace pelmora
