/*
 * Checks where the runtime runs its tasks, how results and exceptions get back to a blocked
 * caller, which endings of a detached task are tolerated, and when posted and teardown work runs.
 * Observations are made on the runtime thread and reach the test's thread through block_on,
 * run_for or a promise. Promises are shared with the tasks, which may outlive the test that
 * spawned them.
 */
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <pthread.h>

#include "support/async_test.h"

namespace pelmora {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using test::kPatience;

struct Where {
    std::string thread_name;
    std::thread::id thread_id;
    bool on_runtime = false;
};

awaitable<Where> where_am_i() {
    // Linux allows 15 characters in a thread name; "pelmora.core" has 12, so it is read back
    // uncut.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    co_return Where{name, std::this_thread::get_id(), on_runtime_thread()};
}

TEST(RuntimeTest, RunsEveryTaskOnOneNamedThreadOfItsOwn) {
    EXPECT_FALSE(on_runtime_thread());
    Where here = block_on(where_am_i());
    EXPECT_EQ(here.thread_name, "pelmora.core");
    EXPECT_TRUE(here.on_runtime);
    EXPECT_NE(here.thread_id, std::this_thread::get_id());

    // A second caller thread reaches the same runtime thread.
    Where there;
    std::thread other([&] { there = block_on(where_am_i()); });
    // The join must come before there is read, since the other thread writes it.
    other.join();
    EXPECT_EQ(there.thread_id, here.thread_id);
}

// The timer forces a real suspension, so block_on has to wait for a later completion.
awaitable<int> answer_after_a_timer() {
    co_await test::sleep_for(1ms);
    co_return 42;
}

// A unique_ptr cannot be copied, so this compiles only if the result is moved all the way out.
awaitable<std::unique_ptr<std::string>> move_only_result() {
    co_return std::make_unique<std::string>("owned");
}

awaitable<void> throws_after_a_wait() {
    co_await test::yield_once();
    throw std::runtime_error("task failed");
}

TEST(RuntimeTest, BlockOnHandsBackTheResultOrTheException) {
    EXPECT_EQ(block_on(answer_after_a_timer()), 42);
    EXPECT_EQ(*block_on(move_only_result()), "owned");
    try {
        block_on(throws_after_a_wait());
        // Without this a block_on that swallowed the exception would pass unnoticed.
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "task failed");
    }
}

awaitable<void> fulfil_later(std::shared_ptr<std::promise<std::thread::id>> done) {
    co_await test::sleep_for(1ms);
    done->set_value(std::this_thread::get_id());
}

awaitable<void> ends_by_cancellation() {
    co_await test::yield_once();
    throw boost::system::system_error(boost::asio::error::operation_aborted);
}

TEST(RuntimeTest, SpawnedTasksRunDetachedAndCancellationEndsThemQuietly) {
    const std::thread::id runtime_thread = block_on(where_am_i()).thread_id;
    // Spawned first, so the runtime has to get past this ending and still serve the next task.
    spawn_on_runtime(ends_by_cancellation());
    auto done = std::make_shared<std::promise<std::thread::id>>();
    std::future<std::thread::id> ran = done->get_future();
    spawn_on_runtime(fulfil_later(done));
    ASSERT_EQ(ran.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(ran.get(), runtime_thread);
}

awaitable<void> escapes_with_an_exception() {
    co_await test::yield_once();
    throw std::logic_error("broken invariant");
}

awaitable<void> block_on_inside_the_runtime() {
    block_on(answer_after_a_timer());
    co_return;
}

TEST(RuntimeDeathTest, InternalFaultsStopTheProcess) {
    // The threadsafe style starts the test program afresh for the child. A plain fork would copy
    // only the calling thread, leaving the child without a runtime thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The sleep keeps the child alive until the exception escapes on the runtime thread; returning
    // sooner would count as a failure to die.
    EXPECT_DEATH(
        {
            spawn_on_runtime(escapes_with_an_exception());
            std::this_thread::sleep_for(kPatience);
        },
        "broken invariant");
    // A task that blocks the runtime thread would wait for work that only this same thread can
    // run, so the call has to stop the process instead of hanging.
    EXPECT_DEATH(block_on(block_on_inside_the_runtime()), "block_on on the runtime thread");
}

// The kind of object the runtime owns: a timer that must only be touched on the
// runtime's thread, dropped from whichever thread lets go of it last.
class TimerOwner {
public:
    TimerOwner() : timer_(std::make_unique<boost::asio::steady_timer>(runtime_executor(), 1h)) {}
    ~TimerOwner() {
        // The closure takes over the timer, which therefore outlives its owner until the work has
        // run. The timer object itself does not move, so the reference held by report_wait stays
        // valid up to the cancel.
        teardown_on_runtime([timer = std::move(timer_)] { timer->cancel(); });
    }
    boost::asio::steady_timer& timer() { return *timer_; }

private:
    std::unique_ptr<boost::asio::steady_timer> timer_;
};

awaitable<void> report_wait(boost::asio::steady_timer& timer, std::shared_ptr<std::promise<bool>> cancelled) {
    try {
        co_await timer.async_wait(boost::asio::use_awaitable);
        cancelled->set_value(false);
    } catch (const boost::system::system_error& e) {
        // True only for a cancelled wait; the timer running out would report false.
        cancelled->set_value(e.code() == boost::asio::error::operation_aborted);
    }
}

awaitable<void> start_wait(TimerOwner* owner, std::shared_ptr<std::promise<bool>> cancelled) {
    spawn_on_runtime(report_wait(owner->timer(), std::move(cancelled)));
    co_await test::yield_once();  // the spawned task is now waiting on the timer
}

TEST(RuntimeTest, TeardownFromAnotherThreadRunsOnTheRuntime) {
    auto owner = std::make_unique<TimerOwner>();
    auto cancelled = std::make_shared<std::promise<bool>>();
    std::future<bool> outcome = cancelled->get_future();
    ASSERT_TRUE(test::run_for(kPatience, start_wait(owner.get(), cancelled)));
    owner.reset();  // here, on the test's thread
    ASSERT_EQ(outcome.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(outcome.get());
}

struct Ran {
    bool before_return = false;  // the work had run when the call returned
    bool on_runtime = false;
};

// Flags and result are shared with the closure because the work may still be queued when this
// coroutine gives up and returns.
awaitable<Ran> schedule_from_runtime(bool teardown) {
    auto ran = std::make_shared<Ran>();
    auto done = std::make_shared<bool>(false);
    auto work = [ran, done] {
        *done = true;
        ran->on_runtime = on_runtime_thread();
    };
    if (teardown) {
        teardown_on_runtime(work);
    } else {
        post_to_runtime(work);
    }
    // Nothing suspends between the call and this line, so work that was merely queued on this
    // thread cannot have run yet.
    ran->before_return = *done;
    // Each yield lets queued work run; the bound ends the wait if it never does.
    for (int i = 0; i < 100 && !*done; ++i) co_await test::yield_once();
    co_return *ran;
}

TEST(RuntimeTest, PostAlwaysQueuesWhileTeardownRunsAtOnceOnTheRuntime) {
    struct Case {
        bool teardown;
        bool before_return;
    };
    const Case cases[] = {{false, false}, {true, true}};
    for (const Case& c : cases) {
        std::optional<Ran> ran = test::run_for(kPatience, schedule_from_runtime(c.teardown));
        ASSERT_TRUE(ran.has_value());
        EXPECT_EQ(ran->before_return, c.before_return) << "teardown " << c.teardown;
        EXPECT_TRUE(ran->on_runtime);
    }
}

}  // namespace
}  // namespace pelmora
