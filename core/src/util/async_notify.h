#pragma once
// A wake-up point for coroutines on one executor: wait() suspends until the next notify() (or
// until the waiting operation is cancelled); notify() wakes every current waiter. Callers test
// their own condition around it, so a spurious wake-up costs one check. Single-threaded: use it
// only on its executor.

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelmora {

class AsyncNotify {
public:
    explicit AsyncNotify(const boost::asio::any_io_executor& executor)
        : timer_(executor, std::chrono::steady_clock::time_point::max()) {}
    AsyncNotify(const AsyncNotify&) = delete;
    AsyncNotify& operator=(const AsyncNotify&) = delete;

    // Suspends until notify() or cancellation; true when the wait was cancelled from outside
    // (the caller should then give up rather than wait again).
    boost::asio::awaitable<bool> wait() {
        // The timer never expires: notify() cancels the wait, and so does an outside cancellation.
        (void)co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        auto state = co_await boost::asio::this_coro::cancellation_state;
        co_return state.cancelled() != boost::asio::cancellation_type::none;
    }

    void notify() { timer_.cancel(); }

private:
    boost::asio::steady_timer timer_;
};

}  // namespace pelmora
