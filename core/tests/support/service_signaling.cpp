/*
 * Joins two Signaling ends by a queue in each direction and plays the relay service between them.
 * Signals pass to the other end unchanged, except a RelaySocket request, which send answers itself
 * by putting a RelayGrant into both queues. Both ends share the Hub with its plain pointer to the
 * RelayServer, so the server must outlive them.
 */
#include "support/service_signaling.h"

#include <array>

#include "runtime/async_mutex.h"
#include "runtime/async_queue.h"

namespace pelmora::test {

namespace asio = boost::asio;

namespace {

using Queue = AsyncQueue<Signal>;

struct Hub {
    RelayServer* relay = nullptr;
    ServiceOptions options;
    // Optional because the Hub is made first; both are filled before any end exists.
    std::array<std::optional<Queue::Sender>, 2> to;  // into each end's incoming queue
};

class ServiceEnd final : public Signaling {
public:
    ServiceEnd(std::shared_ptr<Hub> hub, size_t side, Queue::Receiver incoming)
        : hub_(std::move(hub)), side_(side), incoming_(std::move(incoming)) {}

    asio::awaitable<Result<void>> send(Signal signal) override {
        const auto* ask = signal.get_if<Signal::RelaySocket>();
        if (!ask) {
            // 1 - side_ is the other end: 0 gives 1 and 1 gives 0.
            auto pass = hub_->to[1 - side_]->send(std::move(signal));
            co_return co_await std::move(pass);
        }
        // With grants off the request is swallowed but reported as sent, so the asking side sees a
        // service that does not answer.
        if (!hub_->options.grant) co_return success();
        // Every request gets a new pair of tokens, even if both ends ask for the same session.
        const RelayServer::Grant grant = hub_->relay->grant();
        const std::string url = hub_->options.grant_url.value_or(grant.url);
        Signal mine = Signal::RelayGrant{ask->sid, url, grant.first, hub_->options.ttl};
        // Differs from `mine` only in the token, so the two ends meet as partners on the relay.
        Signal theirs = Signal::RelayGrant{ask->sid, url, grant.second, hub_->options.ttl};
        auto to_me = hub_->to[side_]->send(std::move(mine));
        Result<void> sent = co_await std::move(to_me);
        // If the asking end cannot be told, the other end gets no grant either.
        if (!sent) co_return sent;
        auto to_them = hub_->to[1 - side_]->send(std::move(theirs));
        co_return co_await std::move(to_them);
    }

    asio::awaitable<Result<Signal>> recv() override {
        auto lock = recv_lock_.lock();
        // Held until a signal arrives, so concurrent recv() calls take turns on the one receiver.
        const AsyncMutex::Guard turn = co_await std::move(lock);
        auto next = incoming_.recv();
        co_return co_await std::move(next);
    }

private:
    std::shared_ptr<Hub> hub_;
    size_t side_;
    AsyncMutex recv_lock_;
    Queue::Receiver incoming_;  // guarded by recv_lock_
};

}  // namespace

std::pair<std::shared_ptr<Signaling>, std::shared_ptr<Signaling>> service_signaling_pair(
    RelayServer& relay, ServiceOptions options) {
    auto hub = std::make_shared<Hub>();
    hub->relay = &relay;
    hub->options = std::move(options);
    auto [to_a, a_incoming] = Queue::bounded(MEM_SIGNALING_CAPACITY);
    auto [to_b, b_incoming] = Queue::bounded(MEM_SIGNALING_CAPACITY);
    hub->to[0].emplace(std::move(to_a));
    hub->to[1].emplace(std::move(to_b));
    auto a = std::make_shared<ServiceEnd>(hub, 0, std::move(a_incoming));
    auto b = std::make_shared<ServiceEnd>(hub, 1, std::move(b_incoming));
    return {std::move(a), std::move(b)};
}

}  // namespace pelmora::test
