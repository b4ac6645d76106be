#pragma once
// A mutex for tasks: `co_await mutex.lock()` waits for the turn without blocking the
// thread and yields a guard that unlocks when it goes away. Waiters are admitted in the
// order in which they asked; a holder may keep the lock across waits.
//
// A cancelled `lock()` (a time limit around it) leaves the queue of waiters without
// ever holding the lock. Guards may be released on any thread. The mutex must outlive
// its guards and waiters; it is neither copied nor moved.

#include <boost/asio/awaitable.hpp>

#include <mutex>
#include <optional>
#include <utility>

#include "runtime/wait_list.h"

namespace pelmora {

class AsyncMutex {
public:
    class [[nodiscard]] Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                mutex_ = std::exchange(other.mutex_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        [[nodiscard]] bool owns_lock() const { return mutex_ != nullptr; }

        // Unlocks early; the guard then holds nothing.
        void unlock() {
            if (mutex_) std::exchange(mutex_, nullptr)->unlock();
        }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
        AsyncMutex* mutex_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;
    ~AsyncMutex();

    // Waits for the turn and returns the guard that holds the lock.
    [[nodiscard]] boost::asio::awaitable<Guard> lock();

    // The lock if it is free and nobody waits for it, else nothing.
    [[nodiscard]] std::optional<Guard> try_lock();

private:
    using Waiters = detail::WaitList<Guard>;

    void unlock();

    std::mutex mutex_;
    bool locked_ = false;  // guarded by mutex_
    Waiters waiters_;      // guarded by mutex_; only while locked_
};

}  // namespace pelmora
