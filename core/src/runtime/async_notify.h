#pragma once
// A wake-up point for coroutines on one executor: wait() suspends until the next notify();
// notify() wakes every current waiter, notify_one() the one waiting longest. Neither is kept
// for a later waiter. Callers test their own condition around it, so a spurious wake-up costs
// one check. Cancelling a wait (a time limit around the operation)
// ends it with operation_aborted, as every wait of the runtime does. Single-threaded: use it
// only on its executor.

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace pelmora {

class AsyncNotify {
public:
    explicit AsyncNotify(const boost::asio::any_io_executor& executor)
        : timer_(executor, std::chrono::steady_clock::time_point::max()) {}
    AsyncNotify(const AsyncNotify&) = delete;
    AsyncNotify& operator=(const AsyncNotify&) = delete;

    boost::asio::awaitable<void> wait() {
        // The timer never expires: notify() cancels the wait, and so does an outside
        // cancellation, which the coroutine's cancellation state tells apart.
        auto op = timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        (void)co_await std::move(op);
        auto state = co_await boost::asio::this_coro::cancellation_state;
        if (state.cancelled() != boost::asio::cancellation_type::none) {
            throw boost::system::system_error(boost::asio::error::operation_aborted);
        }
    }

    void notify() { timer_.cancel(); }

    // Waiters for a shared resource that each take part of it: waking them one at a time, each
    // passing the wake-up on while some is left, spares the rest a wake-up that finds nothing.
    void notify_one() { timer_.cancel_one(); }

private:
    boost::asio::steady_timer timer_;
};

}  // namespace pelmora
