#pragma once
// The core's one asynchronous runtime: a process-wide io_context driven by one thread of
// its own ("pelmora.core"), made on first use and never torn down. Every asynchronous
// operation of the core and every task it starts runs there, so state touched only on
// that thread needs no lock.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace pelmora {

using RuntimeExecutor = boost::asio::io_context::executor_type;

// The runtime's io_context and its executor; the first call starts the runtime.
boost::asio::io_context& runtime_context();
RuntimeExecutor runtime_executor();

// Whether the caller runs on the runtime's thread.
[[nodiscard]] bool on_runtime_thread();

// Queues `work` to run on the runtime's thread.
template <typename F>
void post_to_runtime(F&& work) {
    boost::asio::post(runtime_executor(), std::forward<F>(work));
}

// For destructors of runtime-owned objects, whose last reference may drop on any
// thread: runs `teardown` on the runtime's thread, right away when the caller is already
// there, else queued. `teardown` must own everything it touches.
template <typename F>
void teardown_on_runtime(F&& teardown) {
    boost::asio::dispatch(runtime_executor(), std::forward<F>(teardown));
}

// Starts `task` on the runtime and does not wait for it. Tasks report through the
// state they leave behind: cancellation ends a task quietly, any other exception that
// escapes one is an internal fault and stops the process.
void spawn_on_runtime(boost::asio::awaitable<void> task);

namespace detail {

[[noreturn]] void refuse_block_on_runtime();

template <typename T>
boost::asio::awaitable<void> fulfil(std::shared_ptr<std::promise<T>> promise,
                                    boost::asio::awaitable<T> task) {
    std::exception_ptr error;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            promise->set_value();
        } else {
            promise->set_value(co_await std::move(task));
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (error) promise->set_exception(error);
}

}  // namespace detail

// Runs `task` on the runtime and blocks the calling thread until it ends: its result,
// or its exception rethrown here. For other threads (tests, tools, the call boundary);
// calling it on the runtime's thread would wait forever and stops the process instead.
template <typename T>
T block_on(boost::asio::awaitable<T> task) {
    if (on_runtime_thread()) detail::refuse_block_on_runtime();
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> future = promise->get_future();
    boost::asio::co_spawn(runtime_executor(), detail::fulfil<T>(std::move(promise), std::move(task)),
                          boost::asio::detached);
    return future.get();
}

}  // namespace pelmora
