#pragma once
// A cancellation token: fired once, from any thread; every task waiting on it wakes at once.
// The owner of a group of tasks (a Core and its event watches, a signaling connection and its
// keep-alive) fires it when it goes away.

#include <atomic>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/async_watch.h"

namespace pelmora {

class CancelToken {
public:
    CancelToken() : watch_(AsyncWatch<bool>::make(false)) {}
    CancelToken(const CancelToken&) = delete;
    CancelToken& operator=(const CancelToken&) = delete;

    // Fires the token; later calls change nothing. Any thread.
    void cancel() {
        if (!fired_.exchange(true)) watch_.first.set(true);
    }
    // Whether the token has fired. Any thread.
    [[nodiscard]] bool cancelled() const { return fired_.load(); }
    // Completes once the token has fired (at once when it has already).
    [[nodiscard]] boost::asio::awaitable<void> wait() const;

private:
    std::atomic<bool> fired_{false};
    std::pair<AsyncWatch<bool>::Sender, AsyncWatch<bool>::Receiver> watch_;
};

}  // namespace pelmora
