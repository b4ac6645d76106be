/*
 * Creates session ids and carries signals in process over two crossed bounded queues. One end's
 * send() fills the queue that the other end's recv() drains. recv_for() filters by sid on top of
 * the channel's own recv().
 */
#include "protocol/signaling.h"

#include <array>
#include <cstdint>

#include <sodium.h>

#include "base/codec.h"

namespace pelmora {

namespace {

constexpr size_t kSidBytes = 16;

void require_sodium() {
    // Runs once even with concurrent callers; sodium_init() returns 1 when already initialised, so
    // only a negative result is fatal.
    static const bool ready = sodium_init() >= 0;
    if (!ready) fatal("libsodium init");
}

}  // namespace

std::string new_sid() {
    require_sodium();
    std::array<uint8_t, kSidBytes> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    return hex_encode(bytes);
}

boost::asio::awaitable<Result<Signal>> Signaling::recv_for(std::string sid) {
    // Ends with the first matching signal or the first error; a caller's time limit or the
    // channel's end bounds it.
    while (true) {
        auto signal = co_await recv();
        // The error test comes first because a failed result has no sid to compare.
        if (!signal || signal->sid() == sid) co_return signal;
    }
}

boost::asio::awaitable<Result<void>> MemSignaling::send(Signal signal) {
    co_return co_await to_peer_.send(std::move(signal));
}

boost::asio::awaitable<Result<Signal>> MemSignaling::recv() {
    // The guard stays in the coroutine frame until the queue answers or the wait is cancelled.
    const AsyncMutex::Guard turn = co_await recv_lock_.lock();
    co_return co_await incoming_.recv();
}

std::pair<std::shared_ptr<Signaling>, std::shared_ptr<Signaling>> mem_signaling_pair() {
    auto [to_b, b_incoming] = MemSignaling::Queue::bounded(MEM_SIGNALING_CAPACITY);
    auto [to_a, a_incoming] = MemSignaling::Queue::bounded(MEM_SIGNALING_CAPACITY);
    // Moved, not copied: a leftover sender would keep the queue open after its end is dropped.
    auto a = std::make_shared<MemSignaling>(std::move(to_b), std::move(a_incoming));
    auto b = std::make_shared<MemSignaling>(std::move(to_a), std::move(b_incoming));
    return {std::move(a), std::move(b)};
}

}  // namespace pelmora
