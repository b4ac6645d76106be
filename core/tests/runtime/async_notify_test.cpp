#include "runtime/async_notify.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <vector>

#include "runtime/with_timeout.h"
#include "support/async_test.h"

namespace pelmora {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using test::kPatience;

awaitable<void> wait_then_record(AsyncNotify& notify, int id, std::vector<int>& woken) {
    auto wake = notify.wait();
    co_await std::move(wake);
    woken.push_back(id);
}

// Waits with a limit; a waiter whose limit passes leaves the line.
awaitable<void> wait_briefly(AsyncNotify& notify, int id, std::vector<int>& woken) {
    auto wake = with_timeout(10ms, notify.wait());
    if (co_await std::move(wake)) woken.push_back(id);
}

// Lets the wake-ups already handed out run.
awaitable<void> settle() {
    for (int i = 0; i < 4; ++i) co_await test::yield_once();
}

awaitable<void> one_at_a_time_in_order() {
    auto executor = co_await boost::asio::this_coro::executor;
    AsyncNotify notify(executor);
    std::vector<int> woken;
    // Nobody waits yet: the wake-up is not kept for a later waiter.
    notify.notify_one();
    for (int id : {0, 1, 2, 3, 4}) {
        if (id == 2) {
            boost::asio::co_spawn(executor, wait_briefly(notify, id, woken), boost::asio::detached);
        } else {
            boost::asio::co_spawn(executor, wait_then_record(notify, id, woken), boost::asio::detached);
        }
    }
    co_await settle();
    EXPECT_TRUE(woken.empty());

    notify.notify_one();
    co_await settle();
    EXPECT_EQ(woken, (std::vector<int>{0})) << "one wake-up, the longest waiter";

    // Waiter 2 gives up; the line goes on past it.
    co_await test::sleep_for(50ms);
    notify.notify_one();
    notify.notify_one();
    co_await settle();
    EXPECT_EQ(woken, (std::vector<int>{0, 1, 3}));

    notify.notify();
    co_await settle();
    EXPECT_EQ(woken, (std::vector<int>{0, 1, 3, 4})) << "notify wakes everyone left";
}

TEST(AsyncNotifyTest, NotifyOneWakesTheLongestWaiterOnly) {
    ASSERT_TRUE(test::run_for(kPatience, one_at_a_time_in_order()));
}

}  // namespace
}  // namespace pelmora
