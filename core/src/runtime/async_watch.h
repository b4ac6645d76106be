#pragma once
// A single-value watch: one sender publishes the latest value, any number of receivers
// read it and wait for the next one.
//
//   auto [tx, rx] = AsyncWatch<PresenceList>::make({});
//
// - Every `set` replaces the value and increments the version, even when the new value
//   equals the old one. The first value has version 0.
// - `changed(since)` completes with the latest value as soon as its version differs
//   from `since`, and with `Closed` once the sender is gone and nothing newer than
//   `since` is left to see. A waiting `changed` learns of the sender's end at once.
// - After the end the last value stays readable through `latest()`.
//
// Both sides may be used and dropped on any thread; waiters resume on their own
// executor. A cancelled `changed` leaves the watch as it was.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "runtime/wait_list.h"

namespace pelmora {

template <typename T>
class AsyncWatch {
public:
    struct Snapshot {
        T value;
        uint64_t version = 0;
    };

private:
    class State {
    public:
        explicit State(T initial) : value_(std::move(initial)) {}

        Snapshot latest() {
            std::lock_guard<std::mutex> lock(mutex_);
            return Snapshot{value_, version_};
        }

        bool closed() {
            std::lock_guard<std::mutex> lock(mutex_);
            return closed_;
        }

        void set(T value) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closed_) return;
            // The old value leaves in `value`, which dies after the lock is released.
            std::swap(value_, value);
            ++version_;
            waiters_.wake_all(Snapshot{value_, version_});
        }

        void close() {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closed_) return;
            closed_ = true;
            // Waiters have seen the current version, so nothing is left for them.
            waiters_.wake_all(std::nullopt);
        }

        // The latest value when its version is not `since`; none when the watch has
        // ended with nothing newer; otherwise no result yet.
        std::optional<std::optional<Snapshot>> poll(uint64_t since) {
            std::lock_guard<std::mutex> lock(mutex_);
            return poll_locked(since);
        }

        template <typename Handler>
        void poll_or_park(Handler&& handler, const boost::asio::any_io_executor& executor,
                          std::shared_ptr<State> self, uint64_t since) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (auto ready = poll_locked(since)) {
                Waiters::complete_now(std::forward<Handler>(handler), executor, std::move(*ready));
            } else {
                waiters_.park(std::forward<Handler>(handler), executor, mutex_, std::move(self));
            }
        }

    private:
        using Waiters = detail::WaitList<std::optional<Snapshot>>;

        std::optional<std::optional<Snapshot>> poll_locked(uint64_t since) {
            if (version_ != since) return std::optional<Snapshot>(Snapshot{value_, version_});
            if (closed_) return std::optional<Snapshot>();
            return std::nullopt;
        }

        std::mutex mutex_;
        T value_;               // guarded by mutex_
        uint64_t version_ = 0;  // guarded by mutex_
        bool closed_ = false;   // guarded by mutex_
        Waiters waiters_;       // guarded by mutex_; all have seen version_
    };

public:
    class Receiver {
    public:
        // The latest value and its version.
        [[nodiscard]] Snapshot latest() const { return state_->latest(); }
        [[nodiscard]] uint64_t version() const { return state_->latest().version; }
        // Whether the sender is gone (or closed the watch).
        [[nodiscard]] bool closed() const { return state_->closed(); }

        // Waits until the version differs from `since` and returns the latest value;
        // `Closed` when the sender has gone and the version is still `since`.
        [[nodiscard]] boost::asio::awaitable<Result<Snapshot>> changed(uint64_t since) const {
            std::shared_ptr<State> state = state_;
            std::optional<std::optional<Snapshot>> ready = state->poll(since);
            if (!ready) {
                boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
                auto wait =
                    boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                void(boost::system::error_code, std::optional<Snapshot>)>(
                        [state, executor, since](auto handler) {
                            state->poll_or_park(std::move(handler), executor, state, since);
                        },
                        boost::asio::use_awaitable);
                // A named operation, not a temporary: see wait_list.h.
                ready = co_await std::move(wait);
            }
            if (!*ready) co_return CoreError::closed();
            co_return std::move(**ready);
        }

    private:
        friend class AsyncWatch;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    class Sender {
    public:
        Sender(const Sender&) = delete;
        Sender& operator=(const Sender&) = delete;
        Sender(Sender&& other) noexcept = default;
        Sender& operator=(Sender&& other) noexcept {
            if (this != &other) {
                close();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        ~Sender() { close(); }

        // Publishes a new latest value (a change, even when equal to the old one); ignored
        // once the watch is closed.
        void set(T value) {
            if (state_) state_->set(std::move(value));
        }

        // Ends the watch; dropping the sender does the same.
        void close() {
            if (state_) state_->close();
        }

        // A further receiver of this watch.
        [[nodiscard]] Receiver subscribe() const { return Receiver(state_); }

    private:
        friend class AsyncWatch;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> make(T initial) {
        auto state = std::make_shared<State>(std::move(initial));
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace pelmora
