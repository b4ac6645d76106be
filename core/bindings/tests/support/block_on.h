#pragma once
// Runs a QCoro task to its end on the calling thread's event loop, for tests. Unlike
// QCoro::waitFor it hands back the task's exception, and it gives up after a time limit
// (the task may then still finish later, harmlessly).

#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace PelmoraCore::testing {

struct TimedOut : std::runtime_error {
    TimedOut() : std::runtime_error("the task did not finish within the time limit") {}
};

namespace detail {

template <typename T>
struct Outcome {
    using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
    std::optional<Value> value;
    std::exception_ptr error;
    bool done = false;
    QEventLoop* loop = nullptr;  // null once blockOn has returned
};

template <typename T>
QCoro::Task<> drive(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> outcome) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            outcome->value.emplace(true);
        } else {
            outcome->value.emplace(co_await task);
        }
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->done = true;
    if (outcome->loop != nullptr) outcome->loop->quit();
}

}  // namespace detail

template <typename T>
T blockOn(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto outcome = std::make_shared<detail::Outcome<T>>();
    QEventLoop loop;
    outcome->loop = &loop;
    auto driver = detail::drive(std::move(task), outcome);
    if (!outcome->done) {
        QTimer::singleShot(limit, &loop, &QEventLoop::quit);
        loop.exec();
    }
    outcome->loop = nullptr;
    if (!outcome->done) throw TimedOut();
    if (outcome->error) std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
}

}  // namespace PelmoraCore::testing
