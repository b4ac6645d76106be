#pragma once
// Drives coroutines on a test's own io_context, for components that take their executor
// (the QUIC endpoint and its socket): run() spins the context until the task is done or the
// time limit passes (then it throws, so a hang fails the test instead of the run).

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/async_notify.h"
#include "support/async_test.h"

namespace pelmora::test {

namespace detail {

template <typename T>
struct TaskState {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
};

template <typename T>
boost::asio::awaitable<void> keep_result(std::shared_ptr<TaskState<T>> state,
                                         boost::asio::awaitable<T> task) {
    state->value.emplace(co_await std::move(task));
}

inline void spin(boost::asio::io_context& ctx, const bool& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        if (ctx.stopped()) ctx.restart();
        ctx.run_one_until(deadline);
    }
    if (!done) throw std::runtime_error("test task timed out");
}

}  // namespace detail

template <typename T>
T run(boost::asio::io_context& ctx, boost::asio::awaitable<T> task,
      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto state = std::make_shared<detail::TaskState<T>>();
    boost::asio::co_spawn(ctx, detail::keep_result(state, std::move(task)), [state](std::exception_ptr e) {
        state->error = e;
        state->done = true;
    });
    detail::spin(ctx, state->done, timeout);
    if (state->error) std::rethrow_exception(state->error);
    return std::move(*state->value);
}

inline void run(boost::asio::io_context& ctx, boost::asio::awaitable<void> task,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto done = std::make_shared<bool>(false);
    auto error = std::make_shared<std::exception_ptr>();
    boost::asio::co_spawn(ctx, std::move(task), [done, error](std::exception_ptr e) {
        *error = e;
        *done = true;
    });
    detail::spin(ctx, *done, timeout);
    if (*error) std::rethrow_exception(*error);
}

// Lets queued work (teardown, closing packets) run for a while.
inline void settle(boost::asio::io_context& ctx,
                   std::chrono::milliseconds period = std::chrono::milliseconds(50)) {
    if (ctx.stopped()) ctx.restart();
    ctx.run_for(period);
}

// Tasks started side by side; wait() returns once every one of them has finished.
class TaskGroup {
public:
    explicit TaskGroup(const boost::asio::any_io_executor& executor) : executor_(executor), done_(executor) {}

    // `task` is an awaitable<void> or a function object returning one; a function object is
    // kept alive until its coroutine ends, so a capturing lambda is safe here.
    template <typename Task>
    void spawn(Task&& task) {
        ++pending_;
        boost::asio::co_spawn(executor_, std::forward<Task>(task), [this](std::exception_ptr e) {
            if (e && !error_) error_ = e;
            --pending_;
            done_.notify();
        });
    }

    boost::asio::awaitable<void> wait() {
        while (pending_ > 0) {
            auto wake = done_.wait();
            co_await std::move(wake);
        }
        if (error_) std::rethrow_exception(error_);
    }

private:
    boost::asio::any_io_executor executor_;
    AsyncNotify done_;
    size_t pending_ = 0;
    std::exception_ptr error_;
};

}  // namespace pelmora::test
