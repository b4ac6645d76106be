#pragma once
// A time limit around one asynchronous operation.
//
//   std::optional<Result<Signal>> r = co_await with_timeout(5s, signaling->recv_for(sid));
//   Result<Signal> r = co_await with_timeout(5s, signaling->recv_for(sid),
//   CoreError::ice_timeout());
//
// The operation and a timer run side by side. When the timer fires first the operation
// is cancelled through its cancellation slot, and `with_timeout` returns only after it
// has ended, so nothing of it is left running. An operation that produced its result
// is never reported as timed out, even when the timer fired just before: a value that
// a queue or a lock has already handed over is not lost.
//
// The operation must end promptly on cancellation by letting operation_aborted
// propagate (every wait of the runtime's queue, watch, mutex and timers does). Its own
// other exceptions pass through; cancellation of the caller passes through as well.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>

#include "base/error.h"
#include "base/result.h"

namespace pelmora {

namespace detail {

inline bool is_cancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

// co_spawn needs a default-constructible result; an optional always is.
template <typename T>
boost::asio::awaitable<std::optional<T>> run_to_optional(boost::asio::awaitable<T> op) {
    co_return co_await std::move(op);
}

inline boost::asio::awaitable<std::optional<bool>> run_to_flag(boost::asio::awaitable<void> op) {
    co_await std::move(op);
    co_return true;
}

template <typename T>
boost::asio::awaitable<std::optional<T>> race_timer(std::chrono::steady_clock::duration limit,
                                                    boost::asio::awaitable<std::optional<T>> op) {
    boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, limit);
    auto race = boost::asio::experimental::make_parallel_group(
                    boost::asio::co_spawn(executor, std::move(op), boost::asio::deferred),
                    timer.async_wait(boost::asio::deferred))
                    .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    // A named operation, not a temporary of the co_await expression: GCC 12 destroys
    // such a temporary at the wrong address when the wait ends in an exception.
    auto outcome = co_await std::move(race);
    std::exception_ptr op_error = std::get<1>(outcome);
    if (!op_error) co_return std::move(std::get<2>(outcome));
    // Timed out only when the timer really expired (it reports operation_aborted when
    // the operation ended first or the caller was cancelled) and the operation ended by
    // that cancellation.
    const boost::system::error_code timer_error = std::get<3>(outcome);
    if (!timer_error && is_cancellation(op_error)) co_return std::nullopt;
    std::rethrow_exception(op_error);
}

}  // namespace detail

// The operation's result, or nothing when `limit` passed first.
template <typename T>
requires(!std::is_void_v<T>) boost::asio::awaitable<std::optional<T>> with_timeout(
    std::chrono::steady_clock::duration limit, boost::asio::awaitable<T> op) {
    return detail::race_timer<T>(limit, detail::run_to_optional(std::move(op)));
}

// True when the operation finished within `limit`.
inline boost::asio::awaitable<bool> with_timeout(std::chrono::steady_clock::duration limit,
                                                 boost::asio::awaitable<void> op) {
    std::optional<bool> done = co_await detail::race_timer<bool>(limit, detail::run_to_flag(std::move(op)));
    co_return done.has_value();
}

// The operation's result, or `on_timeout` when `limit` passed first.
template <typename T>
boost::asio::awaitable<Result<T>> with_timeout(std::chrono::steady_clock::duration limit,
                                               boost::asio::awaitable<Result<T>> op, CoreError on_timeout) {
    std::optional<Result<T>> result = co_await with_timeout(limit, std::move(op));
    if (!result) co_return on_timeout;
    co_return std::move(*result);
}

}  // namespace pelmora
