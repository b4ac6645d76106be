#include "runtime/async_mutex.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "runtime/async_queue.h"
#include "runtime/with_timeout.h"
#include "support/async_test.h"

namespace pelmora {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using test::kPatience;

struct Contention {
    AsyncMutex mutex;
    std::vector<int> asked;     // order in which tasks asked for the lock
    std::vector<int> admitted;  // order in which they got it
    int inside = 0;
    int most_inside = 0;
};

awaitable<void> take_turn(Contention* c, int id, AsyncQueue<int>::Sender done) {
    c->asked.push_back(id);
    AsyncMutex::Guard guard = co_await c->mutex.lock();
    c->admitted.push_back(id);
    c->most_inside = std::max(c->most_inside, ++c->inside);
    // Hold the lock across waits, as the signaling slot does while it connects.
    co_await test::yield_once();
    co_await test::sleep_for(100us);
    --c->inside;
    guard.unlock();
    EXPECT_EQ(done.try_send(int(id)), TrySend::Sent);
}

awaitable<void> contend(Contention* c, int tasks) {
    auto [done_tx, done_rx] = AsyncQueue<int>::unbounded();
    AsyncMutex::Guard holder = co_await c->mutex.lock();
    for (int id = 0; id < tasks; ++id) {
        spawn_on_runtime(take_turn(c, id, done_tx));
        if (id % 2) co_await test::yield_once();  // mix the moments at which they ask
    }
    for (int i = 0; i < 3; ++i) co_await test::yield_once();
    EXPECT_TRUE(c->admitted.empty());
    holder.unlock();
    // The lock went straight to the first waiter: nobody can slip in now.
    EXPECT_FALSE(c->mutex.try_lock().has_value());
    for (int i = 0; i < tasks; ++i) (void)co_await done_rx.recv();
}

TEST(AsyncMutexTest, AdmitsWaitersInTheOrderTheyAsked) {
    constexpr int kTasks = 12;
    Contention c;
    ASSERT_TRUE(test::run_for(kPatience, contend(&c, kTasks)));
    ASSERT_EQ(c.asked.size(), size_t(kTasks));
    EXPECT_EQ(c.admitted, c.asked);
    EXPECT_EQ(c.most_inside, 1);
    EXPECT_TRUE(c.mutex.try_lock().has_value());
}

awaitable<void> hold_for(AsyncMutex* mutex, std::chrono::microseconds hold, AsyncQueue<int>::Sender done) {
    AsyncMutex::Guard guard = co_await mutex->lock();
    co_await test::sleep_for(hold);
    guard.unlock();
    EXPECT_EQ(done.try_send(1), TrySend::Sent);
}

// A waiter whose limit runs out never holds the lock and never blocks the next one,
// however the limit falls against the holder's release.
awaitable<void> timed_out_waiters(AsyncMutex* mutex, unsigned seed) {
    std::minstd_rand random(seed);
    auto [done_tx, done_rx] = AsyncQueue<int>::unbounded();
    int admitted = 0;
    for (int round = 0; round < 200; ++round) {
        spawn_on_runtime(hold_for(mutex, std::chrono::microseconds(random() % 150), done_tx));
        co_await test::yield_once();
        auto limit = std::chrono::microseconds(random() % 150);
        std::optional<AsyncMutex::Guard> guard = co_await with_timeout(limit, mutex->lock());
        if (guard) {
            EXPECT_TRUE(guard->owns_lock());
            ++admitted;
        }
        guard.reset();
        (void)co_await done_rx.recv();
        std::optional<AsyncMutex::Guard> free = mutex->try_lock();
        EXPECT_TRUE(free.has_value()) << "round " << round << ": the lock was lost";
        if (!free) co_return;
    }
    // Both outcomes happened, so both paths were exercised.
    EXPECT_GT(admitted, 0);
    EXPECT_LT(admitted, 200);
}

TEST(AsyncMutexTest, WaiterThatTimesOutLeavesTheLockUsable) {
    AsyncMutex mutex;
    ASSERT_TRUE(test::run_for(kPatience, timed_out_waiters(&mutex, 11)));
}

awaitable<int> lock_and_report(AsyncMutex* mutex) {
    AsyncMutex::Guard guard = co_await mutex->lock();
    co_return 7;
}

TEST(AsyncMutexTest, GuardReleasedOnAnotherThreadAdmitsTheWaiter) {
    AsyncMutex mutex;
    std::optional<AsyncMutex::Guard> held = mutex.try_lock();
    ASSERT_TRUE(held.has_value());
    std::optional<AsyncMutex::Guard> none = mutex.try_lock();
    EXPECT_FALSE(none.has_value());

    // A waiter on the runtime; the guard is released here, on the test's thread.
    auto waiter =
        std::async(std::launch::async, [&] { return test::run_for(kPatience, lock_and_report(&mutex)); });
    EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
    held.reset();
    std::optional<int> got = waiter.get();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, 7);
}

}  // namespace
}  // namespace pelmora
