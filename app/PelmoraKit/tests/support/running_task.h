#pragma once
// Starting a coroutine task from a test without waiting for it, and running the main thread's
// events until something holds, with a bound.

#include <QCoreApplication>
#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "support/qt_tasks.h"

namespace PelmoraKit::test {

template <typename T>
struct Running {
    std::optional<T> result;
    // Called with the result as soon as the task ends, inside the event that ended it.
    std::function<void(T&)> onDone;
    [[nodiscard]] bool done() const { return result.has_value(); }
};

template <typename T>
std::shared_ptr<Running<T>> start(QCoro::Task<T> task,
                                  std::type_identity_t<std::function<void(T&)>> onDone = {}) {
    auto running = std::make_shared<Running<T>>();
    running->onDone = std::move(onDone);
    [](QCoro::Task<T> task, std::shared_ptr<Running<T>> running) -> QCoro::Task<> {
        running->result.emplace(co_await task);
        if (running->onDone) running->onDone(*running->result);
    }(std::move(task), running);
    return running;
}

// The same for a task without a result: its `result` is true once it ended.
inline std::shared_ptr<Running<bool>> start(QCoro::Task<> task) {
    auto running = std::make_shared<Running<bool>>();
    [](QCoro::Task<> task, std::shared_ptr<Running<bool>> running) -> QCoro::Task<> {
        co_await task;
        running->result.emplace(true);
    }(std::move(task), running);
    return running;
}

using testing::processUntil;

// Runs the events already queued (and those they queue at once), for checks that nothing
// more happens.
inline void settle() {
    for (int round = 0; round < 5; ++round) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

}  // namespace PelmoraKit::test
