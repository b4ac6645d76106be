/*
 * Joins two datagram ends in memory through a pair of Direction objects, one for each way. Each
 * end's outgoing Direction is the other's incoming one, so send queues and notifies where the
 * peer's recv waits. Loss, the queue limit and the counters are applied on the sending side,
 * before a datagram enters the queue. There is no locking, so both ends have to run without
 * overlapping.
 */
#include "mem_datagram.h"

#include <algorithm>
#include <deque>
#include <random>
#include <vector>

#include "runtime/async_notify.h"

namespace pelmora::test {

namespace asio = boost::asio;

struct MemDatagramLink::Direction {
    Direction(const asio::any_io_executor& ex, uint32_t seed) : ready(ex), rng(seed) {}
    std::deque<std::vector<uint8_t>> queue;
    AsyncNotify ready;
    bool closed = false;
    double loss = 0;
    std::mt19937 rng;
    MemLinkStats stats;
};

namespace {

class MemEnd final : public DatagramConn {
public:
    MemEnd(std::shared_ptr<MemDatagramLink::Direction> out, std::shared_ptr<MemDatagramLink::Direction> in,
           UdpEndpoint local, UdpEndpoint remote)
        : out_(std::move(out)), in_(std::move(in)), local_(local), remote_(remote) {}

    asio::awaitable<Result<size_t>> send(std::span<const uint8_t> datagram) override {
        if (out_->closed) co_return CoreError::io("datagram link closed");
        ++out_->stats.sent;
        out_->stats.bytes_sent += datagram.size();
        // With loss 0.25, a draw of 0.1 loses the datagram and 0.6 lets it pass. Without loss the
        // generator is not advanced.
        const bool lost =
            out_->loss > 0 && std::uniform_real_distribution<double>(0, 1)(out_->rng) < out_->loss;
        if (lost || out_->queue.size() >= MemDatagramLink::kQueueLimit) {
            ++out_->stats.dropped;
        } else {
            out_->stats.bytes_delivered += datagram.size();
            out_->queue.emplace_back(datagram.begin(), datagram.end());
            out_->ready.notify();
        }
        // A dropped datagram also reports its full size, since a UDP sender does not learn of loss
        // either.
        co_return datagram.size();
    }

    asio::awaitable<Result<size_t>> recv(std::span<uint8_t> buffer) override {
        // The closed flag counts only once the queue is empty, so datagrams sent before the close
        // are still delivered. The loop checks again after each wake-up, as a close also notifies.
        while (in_->queue.empty()) {
            if (in_->closed) co_return CoreError::io("datagram link closed");
            auto wake = in_->ready.wait();
            co_await std::move(wake);
        }
        std::vector<uint8_t> datagram = std::move(in_->queue.front());
        in_->queue.pop_front();
        // A datagram longer than the buffer is cut to fit and its rest is lost.
        const size_t n = std::min(datagram.size(), buffer.size());
        std::copy_n(datagram.begin(), n, buffer.begin());
        co_return n;
    }

    UdpEndpoint local_addr() const override { return local_; }
    UdpEndpoint remote_addr() const override { return remote_; }

    Result<void> close() override {
        for (auto* d : {out_.get(), in_.get()}) {
            d->closed = true;
            d->ready.notify();
        }
        return success();
    }

private:
    std::shared_ptr<MemDatagramLink::Direction> out_, in_;
    UdpEndpoint local_, remote_;
};

}  // namespace

// The second direction uses seed + 1, so the two do not lose datagrams in the same pattern.
MemDatagramLink::MemDatagramLink(const asio::any_io_executor& executor, uint32_t seed)
    : ab_(std::make_shared<Direction>(executor, seed)), ba_(std::make_shared<Direction>(executor, seed + 1)) {
    const UdpEndpoint ea{asio::ip::make_address_v4("127.0.0.1"), 40001};
    const UdpEndpoint eb{asio::ip::make_address_v4("127.0.0.1"), 40002};
    a_ = std::make_shared<MemEnd>(ab_, ba_, ea, eb);
    b_ = std::make_shared<MemEnd>(ba_, ab_, eb, ea);
}

// Callers may still hold an end after the link is gone; closing makes their sends fail and wakes a
// waiting recv.
MemDatagramLink::~MemDatagramLink() { close(); }

void MemDatagramLink::set_loss(double a_to_b, double b_to_a) {
    ab_->loss = a_to_b;
    ba_->loss = b_to_a;
}

MemLinkStats MemDatagramLink::stats_a_to_b() const { return ab_->stats; }
MemLinkStats MemDatagramLink::stats_b_to_a() const { return ba_->stats; }

void MemDatagramLink::close() { (void)a_->close(); }

}  // namespace pelmora::test
