#include "runtime/async_mutex.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.h"

namespace pelmora {

AsyncMutex::~AsyncMutex() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A guard or a waiter would point at freed memory.
    if (locked_) fatal("async mutex destroyed while locked");
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    if (std::optional<Guard> guard = try_lock()) co_return std::move(*guard);
    boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    auto wait = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Waiters::Signature>(
        [this, executor](auto handler) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!locked_) {
                locked_ = true;
                Waiters::complete_now(std::move(handler), executor, Guard(this));
            } else {
                waiters_.park(std::move(handler), executor, mutex_, nullptr);
            }
        },
        boost::asio::use_awaitable);
    // A named operation, not a temporary: see wait_list.h.
    co_return co_await std::move(wait);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
}

void AsyncMutex::unlock() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiters_.empty()) {
        locked_ = false;
        return;
    }
    // The lock passes straight to the oldest waiter, so nobody can overtake it.
    waiters_.wake_one(Guard(this));
}

}  // namespace pelmora
