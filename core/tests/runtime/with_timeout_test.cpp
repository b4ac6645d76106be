#include "runtime/with_timeout.h"

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include <memory>
#include <optional>
#include <stdexcept>

#include "support/async_test.h"

namespace pelmora {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using test::kPatience;

// Records that the operation has ended, however it ended.
struct EndMark {
    explicit EndMark(bool* ended) : ended(ended) {}
    ~EndMark() { *ended = true; }
    bool* ended;
};

awaitable<int> value_after(std::chrono::steady_clock::duration delay, int value, bool* ended) {
    EndMark mark(ended);
    co_await test::sleep_for(delay);
    co_return value;
}

struct LimitCase {
    const char* name;
    std::chrono::steady_clock::duration delay;
    std::chrono::steady_clock::duration limit;
    std::optional<int> expected;
};

awaitable<void> limit_case(LimitCase c) {
    bool ended = false;
    std::optional<int> got = co_await with_timeout(c.limit, value_after(c.delay, 5, &ended));
    EXPECT_EQ(got, c.expected);
    // Whatever the outcome, the operation is over when with_timeout returns.
    EXPECT_TRUE(ended);
}

TEST(WithTimeoutTest, YieldsTheResultOrCancelsTheOperationAtTheLimit) {
    const LimitCase cases[] = {
        // The timer is cancelled too: a one-hour limit does not hold the caller.
        {"in time", 1ms, 1h, 5},
        {"immediate", 0s, 1h, 5},
        {"too slow", 1h, 10ms, std::nullopt},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(test::run_for(kPatience, limit_case(c)));
    }
}

awaitable<void> fails_soon() {
    co_await test::yield_once();
    throw std::runtime_error("inner fault");
}

awaitable<void> nothing_after(std::chrono::steady_clock::duration delay) { co_await test::sleep_for(delay); }

awaitable<Result<int>> refuses() {
    co_await test::yield_once();
    co_return CoreError::rejected("busy");
}

awaitable<Result<int>> never_answers() {
    co_await test::sleep_for(1h);
    co_return 1;
}

awaitable<void> variants() {
    EXPECT_TRUE(co_await with_timeout(1h, nothing_after(0s)));
    EXPECT_FALSE(co_await with_timeout(5ms, nothing_after(1h)));

    // The operation's own error is kept; the chosen error stands for the time-out.
    Result<int> refused = co_await with_timeout(1h, refuses(), CoreError::ice_timeout());
    EXPECT_EQ(refused.error(), CoreError::rejected("busy"));
    Result<int> late = co_await with_timeout(5ms, never_answers(), CoreError::ice_timeout());
    EXPECT_EQ(late.error(), CoreError::ice_timeout());

    bool rethrown = false;
    try {
        co_await with_timeout(1h, fails_soon());
    } catch (const std::runtime_error& e) {
        rethrown = std::string(e.what()) == "inner fault";
    }
    EXPECT_TRUE(rethrown);
}

TEST(WithTimeoutTest, VoidResultAndErrorVariantsAndExceptions) {
    ASSERT_TRUE(test::run_for(kPatience, variants()));
}

awaitable<bool> inner_limit_reports(bool* inner_timed_out, bool* ended) {
    std::optional<int> got = co_await with_timeout(1h, value_after(1h, 1, ended));
    *inner_timed_out = !got.has_value();
    co_return true;
}

awaitable<void> nested() {
    bool inner_timed_out = false, ended = false;
    std::optional<bool> outer = co_await with_timeout(10ms, inner_limit_reports(&inner_timed_out, &ended));
    // The outer limit cancels through the inner one, which does not take the
    // cancellation for a time-out of its own.
    EXPECT_FALSE(outer.has_value());
    EXPECT_FALSE(inner_timed_out);
    EXPECT_TRUE(ended);
}

TEST(WithTimeoutTest, CancellationOfTheCallerPassesThrough) {
    ASSERT_TRUE(test::run_for(kPatience, nested()));
}

}  // namespace
}  // namespace pelmora
