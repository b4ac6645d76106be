#pragma once
// The parked waiters of one asynchronous primitive (queue, watch, mutex), first in,
// first out.
//
// The owning primitive calls every member while it holds its own std::mutex. A waiter
// completes exactly once: by a wake-up, which hands it its result at that moment (the
// owner commits the item, the lock or the value there and then), or by cancellation
// through its handler's cancellation slot while it is still parked, which completes it
// with operation_aborted and leaves the owner untouched. Completions are always posted
// to the waiter's executor, never run inline, so no waiter resumes inside the owner's
// lock or inside the call that woke it.
//
// Callers build the waiting operation as a named object and then `co_await std::move(op)`:
// GCC 12 destroys a capturing temporary inside a co_await expression at the wrong
// address when the wait ends in an exception (cancellation), a use-after-free.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

namespace pelmora::detail {

// `R` is what a waiter receives; it must be default-constructible (a cancelled waiter
// receives R{} beside operation_aborted). `Payload` is what a waiter brings along while
// parked (a parked send's item, for example).
template <typename R, typename Payload = std::monostate>
class WaitList {
public:
    using Signature = void(boost::system::error_code, R);

    WaitList() = default;
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;

    // Parks a waiter at the back. `guard` is the owner's mutex: the caller holds it now,
    // and cancellation takes it to unlink the waiter. `keep_alive` keeps the owner (and
    // with it `guard` and this list) alive for as long as the waiter can be cancelled.
    template <typename Handler>
    void park(Handler&& handler, const boost::asio::any_io_executor& executor, std::mutex& guard,
              std::shared_ptr<void> keep_alive, Payload payload = {}) {
        auto node = std::make_shared<Node>();
        node->slot = boost::asio::get_associated_cancellation_slot(handler);
        node->handler = AnyHandler(std::forward<Handler>(handler));
        node->executor = boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
        node->payload = std::move(payload);
        nodes_.push_back(node);
        node->position = std::prev(nodes_.end());
        if (node->slot.is_connected()) {
            node->slot.template emplace<Canceller>(this, &guard, std::weak_ptr<Node>(node),
                                                   std::move(keep_alive));
        }
    }

    // Completes a handler that never parked: the result is ready at once.
    template <typename Handler>
    static void complete_now(Handler&& handler, const boost::asio::any_io_executor& executor, R value) {
        auto node = std::make_shared<Node>();
        node->handler = AnyHandler(std::forward<Handler>(handler));
        node->executor = boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
        complete(std::move(node), {}, std::move(value));
    }

    [[nodiscard]] bool empty() const { return nodes_.empty(); }

    // The payload of the oldest waiter; only when not empty().
    Payload& front_payload() { return nodes_.front()->payload; }

    // Completes the oldest waiter with `value`; false when nobody waits.
    bool wake_one(R value) {
        if (nodes_.empty()) return false;
        std::shared_ptr<Node> node = std::move(nodes_.front());
        nodes_.pop_front();
        node->parked = false;
        complete(std::move(node), {}, std::move(value));
        return true;
    }

    // Completes every waiter with an R made from `value`.
    template <typename V>
    void wake_all(const V& value) {
        while (!nodes_.empty()) wake_one(R(value));
    }

private:
    using AnyHandler = boost::asio::any_completion_handler<Signature>;
    struct Node;
    using NodeList = std::list<std::shared_ptr<Node>>;

    struct Node {
        AnyHandler handler;
        boost::asio::any_io_executor executor;  // counts as outstanding work while parked
        boost::asio::cancellation_slot slot;
        Payload payload;
        typename NodeList::iterator position;
        bool parked = true;  // guarded by the owner's mutex
    };

    // Installed in a parked waiter's cancellation slot.
    struct Canceller {
        Canceller(WaitList* list, std::mutex* guard, std::weak_ptr<Node> node,
                  std::shared_ptr<void> keep_alive)
            : list(list), guard(guard), node(std::move(node)), keep_alive(std::move(keep_alive)) {}

        void operator()(boost::asio::cancellation_type type) {
            if (type == boost::asio::cancellation_type::none) return;
            std::shared_ptr<Node> cancelled;
            {
                std::lock_guard<std::mutex> lock(*guard);
                cancelled = node.lock();
                if (!cancelled || !cancelled->parked) return;  // already woken
                cancelled->parked = false;
                list->nodes_.erase(cancelled->position);
            }
            complete(std::move(cancelled), boost::asio::error::operation_aborted, R{});
        }

        WaitList* list;
        std::mutex* guard;
        std::weak_ptr<Node> node;
        std::shared_ptr<void> keep_alive;
    };

    // The node (with its payload) dies in the posted function, on the waiter's executor
    // and outside the owner's lock.
    static void complete(std::shared_ptr<Node> node, boost::system::error_code ec, R value) {
        boost::asio::any_io_executor executor = node->executor;
        boost::asio::post(executor, [node = std::move(node), ec, value = std::move(value)]() mutable {
            if (node->slot.is_connected()) node->slot.clear();
            AnyHandler handler = std::move(node->handler);
            std::move(handler)(ec, std::move(value));
        });
    }

    NodeList nodes_;
};

}  // namespace pelmora::detail
