#pragma once
// A connected point-to-point datagram connection: what the ICE agent yields and what the
// WebSocket relay offers. The QUIC socket runs over either without knowing which.

#include <cstddef>
#include <cstdint>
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
