#pragma once
// Running coroutines from a test's thread with a bound on every wait.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>

#include "runtime/runtime.h"
#include "runtime/with_timeout.h"

namespace pelmora::test {

// How long a test waits for something that should happen at once.
inline constexpr std::chrono::seconds kPatience{10};

// Runs `task` on the runtime and waits for it at most `limit`; nothing when the limit
// passed (the task has then been cancelled and has ended).
template <typename T>
std::optional<T> run_for(std::chrono::steady_clock::duration limit, boost::asio::awaitable<T> task) {
    return block_on(with_timeout(limit, std::move(task)));
}

// True when `task` ended within `limit`.
inline bool run_for(std::chrono::steady_clock::duration limit, boost::asio::awaitable<void> task) {
    return block_on(with_timeout(limit, std::move(task)));
}

// Lets every handler that is already queued on the runtime run first.
inline boost::asio::awaitable<void> yield_once() { co_await boost::asio::post(boost::asio::use_awaitable); }

inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace pelmora::test
