#pragma once
// A first-in, first-out queue between tasks, bounded or unbounded, with a sending side
// (copyable) and a receiving side (one owner).
//
//   auto [tx, rx] = AsyncQueue<Signal>::bounded(64);
//
// - `send` waits while a bounded queue is full; waiting senders are served in the order
//   they came. `try_send` never waits.
// - Closing the sending side (`close()` on any sender, or dropping every sender) ends the
//   queue for the receiver only after it has taken every item already queued: `recv`
//   hands out the remaining items, then fails with `Closed` on every call.
// - Closing or dropping the receiver makes every send fail with `Closed`, including sends
//   that are waiting for room. Dropping it also releases the queued items.
// - Cancellation (a time limit around `recv` or `send`) loses nothing: a cancelled
//   `recv` takes no item, a cancelled `send` queues nothing. A waiter that has been handed
//   its item or its place completes with it even when cancellation comes later.
//
// Every side may be used, copied and dropped on any thread; waiters resume on their own
// executor.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "runtime/wait_list.h"

namespace pelmora {

// The outcome of a send that may not wait.
enum class TrySend {
    Sent,
    Full,    // a bounded queue holds its capacity of items; nothing was queued
    Closed,  // the receiver is gone or closed, or the sending side was closed
};

namespace detail {

template <typename T>
class QueueState {
public:
    explicit QueueState(std::size_t capacity) : capacity_(capacity) {}

    // Whether a send would fail.
    bool closed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return !accepting();
    }

    // Leaves `item` untouched unless it returns Sent.
    TrySend try_push(T& item) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!accepting()) return TrySend::Closed;
        if (items_.size() >= capacity_) return TrySend::Full;
        push_locked(std::move(item));
        return TrySend::Sent;
    }

    // Completes `handler` with true once the item is queued, or false when the queue
    // closes first.
    template <typename Handler>
    void push_or_park(Handler&& handler, const boost::asio::any_io_executor& executor,
                      std::shared_ptr<QueueState> self, T item) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!accepting()) {
            Senders::complete_now(std::forward<Handler>(handler), executor, false);
        } else if (items_.size() < capacity_) {
            push_locked(std::move(item));
            Senders::complete_now(std::forward<Handler>(handler), executor, true);
        } else {
            parked_senders_.park(std::forward<Handler>(handler), executor, mutex_, std::move(self),
                                 std::optional<T>(std::move(item)));
        }
    }

    // An item, nothing yet (value without item), or Closed once the queue has ended and
    // holds nothing more.
    Result<std::optional<T>> try_pop() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!items_.empty()) return std::optional<T>(pop_locked());
        if (ended()) return CoreError::closed();
        return std::optional<T>();
    }

    // Completes `handler` with the next item, or with none when the queue has ended.
    template <typename Handler>
    void pop_or_park(Handler&& handler, const boost::asio::any_io_executor& executor,
                     std::shared_ptr<QueueState> self) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!items_.empty()) {
            Receivers::complete_now(std::forward<Handler>(handler), executor, pop_locked());
        } else if (ended()) {
            Receivers::complete_now(std::forward<Handler>(handler), executor, std::nullopt);
        } else {
            parked_receivers_.park(std::forward<Handler>(handler), executor, mutex_, std::move(self));
        }
    }

    void add_sender() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++senders_;
    }

    void drop_sender() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--senders_ == 0) close_sending_locked();
    }

    void close_sending() {
        std::lock_guard<std::mutex> lock(mutex_);
        close_sending_locked();
    }

    // The receiver closes (`release_items` false: what is queued can still be taken) or
    // goes away (`release_items` true).
    void close_receiving(bool release_items) {
        std::deque<T> released;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            receiving_closed_ = true;
            parked_senders_.wake_all(false);
            if (release_items) released.swap(items_);
            // Nothing can arrive any more: a waiting receive ends (it waits only on an empty
            // queue).
            parked_receivers_.wake_all(std::nullopt);
        }
        // `released` dies here, outside the lock: an item's destructor may do anything.
    }

private:
    using Receivers = WaitList<std::optional<T>>;
    using Senders = WaitList<bool, std::optional<T>>;

    bool accepting() const { return !sending_closed_ && !receiving_closed_; }
    bool ended() const { return sending_closed_ || receiving_closed_; }

    void push_locked(T item) {
        // A receiver waits only while the queue is empty: hand the item straight over.
        if (!parked_receivers_.empty()) {
            parked_receivers_.wake_one(std::optional<T>(std::move(item)));
        } else {
            items_.push_back(std::move(item));
        }
    }

    T pop_locked() {
        T item = std::move(items_.front());
        items_.pop_front();
        // A sender waits only while the queue is full: the oldest one takes the free place.
        if (!parked_senders_.empty()) {
            items_.push_back(std::move(*parked_senders_.front_payload()));
            parked_senders_.wake_one(true);
        }
        return item;
    }

    void close_sending_locked() {
        sending_closed_ = true;
        // Items of sends still waiting for room were never queued: those sends fail.
        parked_senders_.wake_all(false);
        if (items_.empty()) parked_receivers_.wake_all(std::nullopt);
    }

    std::mutex mutex_;
    std::deque<T> items_;  // guarded by mutex_
    const std::size_t capacity_;
    std::size_t senders_ = 1;        // guarded by mutex_
    bool sending_closed_ = false;    // guarded by mutex_
    bool receiving_closed_ = false;  // guarded by mutex_
    Receivers parked_receivers_;     // guarded by mutex_; only while items_ is empty
    Senders parked_senders_;         // guarded by mutex_; only while items_ is full
};

}  // namespace detail

template <typename T>
class AsyncQueue {
    using State = detail::QueueState<T>;

public:
    class Sender {
    public:
        Sender(const Sender& other) : state_(other.state_) {
            if (state_) state_->add_sender();
        }
        Sender(Sender&& other) noexcept = default;
        Sender& operator=(Sender other) noexcept {
            std::swap(state_, other.state_);
            return *this;
        }
        ~Sender() {
            if (state_) state_->drop_sender();
        }

        // Queues `item`, waiting while the queue is full. Fails with `Closed` when the
        // queue is closed; the item is then dropped.
        [[nodiscard]] boost::asio::awaitable<Result<void>> send(T item) {
            std::shared_ptr<State> state = state_;  // the wait keeps the queue alive
            if (!state) co_return CoreError::closed();
            switch (state->try_push(item)) {
                case TrySend::Sent: co_return success();
                case TrySend::Closed: co_return CoreError::closed();
                case TrySend::Full: break;
            }
            boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
            auto wait = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                    void(boost::system::error_code, bool)>(
                [state, executor](auto handler, T pending) {
                    state->push_or_park(std::move(handler), executor, state, std::move(pending));
                },
                boost::asio::use_awaitable, std::move(item));
            // A named operation, not a temporary: see wait_list.h.
            bool sent = co_await std::move(wait);
            if (!sent) co_return CoreError::closed();
            co_return success();
        }

        // Queues `item` without waiting. `item` is moved from only when Sent.
        [[nodiscard]] TrySend try_send(T&& item) {
            if (!state_) return TrySend::Closed;
            return state_->try_push(item);
        }

        // Ends the queue for every sender; the receiver still takes what is queued.
        void close() {
            if (state_) state_->close_sending();
        }

        // Whether sends fail now (receiver gone or closed, or sending side closed).
        [[nodiscard]] bool closed() const { return !state_ || state_->closed(); }

    private:
        friend class AsyncQueue;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        Receiver(Receiver&& other) noexcept = default;
        Receiver& operator=(Receiver&& other) noexcept {
            if (this != &other) {
                release();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        ~Receiver() { release(); }

        // The next item, waiting while the queue is empty; `Closed` once the queue has
        // ended and every queued item has been taken. Concurrent calls are served in
        // the order they started waiting.
        [[nodiscard]] boost::asio::awaitable<Result<T>> recv() {
            std::shared_ptr<State> state = state_;
            if (!state) co_return CoreError::closed();
            Result<std::optional<T>> ready = state->try_pop();
            if (!ready) co_return std::move(ready).error();
            if (*ready) co_return std::move(**ready);
            boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
            auto wait = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                    void(boost::system::error_code, std::optional<T>)>(
                [state, executor](auto handler) { state->pop_or_park(std::move(handler), executor, state); },
                boost::asio::use_awaitable);
            // A named operation, not a temporary: see wait_list.h.
            std::optional<T> item = co_await std::move(wait);
            if (!item) co_return CoreError::closed();
            co_return std::move(*item);
        }

        // An item if one is queued, no item if none is yet, `Closed` once the queue has
        // ended and is empty.
        [[nodiscard]] Result<std::optional<T>> try_recv() {
            if (!state_) return CoreError::closed();
            return state_->try_pop();
        }

        // Refuses further sends (waiting ones fail); what is queued can still be taken.
        void close() {
            if (state_) state_->close_receiving(false);
        }

    private:
        friend class AsyncQueue;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        void release() {
            if (state_) state_->close_receiving(true);
            state_.reset();
        }
        std::shared_ptr<State> state_;
    };

    // A queue that holds at most `capacity` items (at least 1).
    static std::pair<Sender, Receiver> bounded(std::size_t capacity) {
        if (capacity == 0) fatal("queue capacity");
        return make(capacity);
    }

    static std::pair<Sender, Receiver> unbounded() { return make(std::numeric_limits<std::size_t>::max()); }

private:
    static std::pair<Sender, Receiver> make(std::size_t capacity) {
        auto state = std::make_shared<State>(capacity);
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace pelmora
