/*
 * Waits for a token by following its watch from version to version until the value is true.
 */
#include "runtime/cancel_token.h"

namespace pelmora {

boost::asio::awaitable<void> CancelToken::wait() const {
    if (cancelled()) co_return;
    // This copy shares ownership of the watch's state, which therefore outlives the token.
    const AsyncWatch<bool>::Receiver receiver = watch_.second;
    AsyncWatch<bool>::Snapshot now = receiver.latest();
    while (!now.value) {
        auto changing = receiver.changed(now.version);
        Result<AsyncWatch<bool>::Snapshot> changed = co_await std::move(changing);
        if (!changed) co_return;  // the token itself is gone
        now = std::move(*changed);
    }
}

}  // namespace pelmora
