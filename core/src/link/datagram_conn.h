#pragma once
// A connected point-to-point datagram connection: what the ICE agent yields and what the
// WebSocket relay offers. The QUIC socket runs over either without knowing which.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/result.h"

namespace pelmora {

using UdpEndpoint = boost::asio::ip::udp::endpoint;

class DatagramConn {
public:
    virtual ~DatagramConn() = default;

    // Sends one datagram; the result is its length.
    virtual boost::asio::awaitable<Result<size_t>> send(std::span<const uint8_t> datagram) = 0;

    // Receives one datagram into `buffer`, cutting it to the buffer's length; the result is
    // the number of bytes copied. Fails once the connection has ended and nothing is left.
    virtual boost::asio::awaitable<Result<size_t>> recv(std::span<uint8_t> buffer) = 0;

    // Sends the datagrams in order, as one batch where the connection can; the result is how
    // many were sent, all of them unless an error comes first (then the error, whatever went).
    virtual boost::asio::awaitable<Result<size_t>> send_batch(
        std::span<const std::span<const uint8_t>> datagrams) {
        for (const auto datagram : datagrams) {
            auto sent = co_await send(datagram);
            if (!sent) co_return std::move(sent).error();
        }
        co_return datagrams.size();
    }

    // Sends the datagrams in order at once, without waiting, where the connection has a way
    // to: the result is how many went (the rest waits for a send_batch), or an error as for
    // send_batch. Nothing when the connection has no such way; then only send_batch sends.
    virtual std::optional<Result<size_t>> send_batch_now(
        std::span<const std::span<const uint8_t>> datagrams) {
        (void)datagrams;
        return std::nullopt;
    }

    // Waits for one datagram, then takes the ones already waiting without waiting again, at
    // most one per buffer: datagram i goes into buffers[i], cut to its length, and lengths[i]
    // is what it holds. The result is how many arrived (at least one); an error only when
    // nothing did. `buffers` and `lengths` are equally long and not empty.
    virtual boost::asio::awaitable<Result<size_t>> recv_batch(std::span<const std::span<uint8_t>> buffers,
                                                              std::span<size_t> lengths) {
        auto n = co_await recv(buffers[0]);
        if (!n) co_return std::move(n).error();
        lengths[0] = *n;
        co_return size_t{1};
    }

    // The address forms: a point-to-point link ignores the destination and names its peer.
    virtual boost::asio::awaitable<Result<size_t>> send_to(std::span<const uint8_t> datagram,
                                                           UdpEndpoint to) {
        (void)to;
        co_return co_await send(datagram);
    }
    virtual boost::asio::awaitable<Result<std::pair<size_t, UdpEndpoint>>> recv_from(
        std::span<uint8_t> buffer) {
        auto n = co_await recv(buffer);
        if (!n) co_return std::move(n).error();
        co_return std::pair{*n, remote_addr()};
    }

    virtual UdpEndpoint local_addr() const = 0;
    virtual UdpEndpoint remote_addr() const = 0;

    virtual Result<void> close() = 0;
};

}  // namespace pelmora
