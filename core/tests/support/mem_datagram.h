#pragma once
// Two in-process DatagramConn ends joined by two queues, for QUIC tests without sockets. A
// loss knob drops a share of datagrams per direction (chosen by a seeded generator, so a run
// is repeatable); counters say what was sent, dropped and delivered.

#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "link/datagram_conn.h"

namespace pelmora::test {

struct MemLinkStats {
    uint64_t sent = 0;             // datagrams handed to send()
    uint64_t dropped = 0;          // of those, lost on purpose or because the queue was full
    uint64_t bytes_sent = 0;       // their bytes
    uint64_t bytes_delivered = 0;  // bytes of the datagrams that were not dropped
};

class MemDatagramLink {
public:
    // Datagrams waiting beyond this many are dropped, as a full UDP buffer would.
    static constexpr size_t kQueueLimit = 4096;

    MemDatagramLink(const boost::asio::any_io_executor& executor, uint32_t seed = 1);
    ~MemDatagramLink();

    // The two ends: what a() sends, b() receives, and the other way round.
    [[nodiscard]] std::shared_ptr<DatagramConn> a() const { return a_; }
    [[nodiscard]] std::shared_ptr<DatagramConn> b() const { return b_; }

    // Share of datagrams (0 to 1) lost on the way from a to b and from b to a.
    void set_loss(double a_to_b, double b_to_a);
    [[nodiscard]] MemLinkStats stats_a_to_b() const;
    [[nodiscard]] MemLinkStats stats_b_to_a() const;

    // Ends both directions: receives fail once the waiting datagrams are taken.
    void close();

    struct Direction;

private:
    std::shared_ptr<Direction> ab_, ba_;
    std::shared_ptr<DatagramConn> a_, b_;
};

}  // namespace pelmora::test
