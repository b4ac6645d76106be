#pragma once
// An io_context driven by a thread of its own, for tests that run core coroutines, and
// block_on to wait for one with a time-out.

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace pelmora::test {

class IoThread {
public:
    IoThread();
    ~IoThread();
    IoThread(const IoThread&) = delete;
    IoThread& operator=(const IoThread&) = delete;

    boost::asio::io_context& context() { return context_; }
    boost::asio::io_context::executor_type executor() { return context_.get_executor(); }

    // Runs the coroutine on the thread and waits for its result; nothing when it did
    // not finish within the time-out (it is then left to end with the thread).
    template <typename T>
    std::optional<T> block_on(boost::asio::awaitable<T> task,
                              std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        auto future = spawn(std::move(task));
        if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
        return future.get();
    }

    // Starts the coroutine on the thread; the future holds its result (co_spawn needs a
    // default-constructible result, which Result<T> is not).
    template <typename T>
    std::future<std::optional<T>> spawn(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(
            context_,
            [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
                co_return co_await std::move(t);
            }(std::move(task)),
            boost::asio::use_future);
    }

private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace pelmora::test
