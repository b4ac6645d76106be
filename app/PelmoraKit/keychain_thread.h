#pragma once
// The one thread of the process on which QtKeychain runs, "pelmora.keychain".
//
// QtKeychain queues its jobs on the thread that first used it and finishes them through that
// thread's event loop (libsecret answers there as well), so every job of the process starts
// here, whichever thread asks. Callers wait for the answer with a time limit.

#include <QObject>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace PelmoraKit {

class KeychainThread {
public:
    // Started on first use; stopped when the process exits.
    [[nodiscard]] static KeychainThread& instance();

    KeychainThread(const KeychainThread&) = delete;
    KeychainThread& operator=(const KeychainThread&) = delete;
    ~KeychainThread();

    // Runs `work` on the keychain thread, after everything posted before it.
    void post(std::function<void()> work);
    [[nodiscard]] bool isCurrent() const { return QThread::currentThread() == &thread_; }

private:
    KeychainThread();

    QThread thread_;
    QObject* context_;  // lives on thread_: the receiver of posted work
};

// One answer handed from the keychain thread to a waiting caller. The keychain thread may
// still answer after the caller gave up; that answer is dropped.
template <typename T>
class KeychainAnswer {
public:
    void give(T value) {
        {
            const std::lock_guard guard(lock_);
            if (value_) return;
            value_.emplace(std::move(value));
        }
        ready_.notify_all();
    }

    // The answer, or none when it did not come before `deadline`.
    [[nodiscard]] std::optional<T> waitUntil(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock guard(lock_);
        ready_.wait_until(guard, deadline, [this] { return value_.has_value(); });
        return value_;
    }

private:
    std::mutex lock_;
    std::condition_variable ready_;
    std::optional<T> value_;  // guarded by lock_
};

}  // namespace PelmoraKit
