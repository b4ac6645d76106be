#pragma once
// A connected UDP socket on 127.0.0.1 as a DatagramConn: the stand-in for an ICE path when
// measuring the QUIC endpoint. Sends and receives are tried at once on the non-blocking
// socket and wait for readiness only when the kernel says so; batches go through sendmmsg and
// recvmmsg, one system call each. Use it on its executor.

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "link/datagram_conn.h"

namespace pelmora::bench {

class UdpDatagramConn final : public DatagramConn {
public:
    // A socket bound to 127.0.0.1 on a free port, not yet connected.
    explicit UdpDatagramConn(const boost::asio::any_io_executor& executor) : socket_(executor) {
        socket_.open(boost::asio::ip::udp::v4());
        socket_.bind({boost::asio::ip::make_address_v4("127.0.0.1"), 0});
        socket_.non_blocking(true);
        socket_.set_option(boost::asio::socket_base::receive_buffer_size(4 << 20));
        socket_.set_option(boost::asio::socket_base::send_buffer_size(4 << 20));
    }

    void connect_to(const UdpEndpoint& peer) { socket_.connect(peer); }

    boost::asio::awaitable<Result<size_t>> send(std::span<const uint8_t> datagram) override {
        for (;;) {
            boost::system::error_code ec;
            const size_t n = socket_.send(boost::asio::buffer(datagram.data(), datagram.size()), 0, ec);
            if (!ec) co_return n;
            if (ec != boost::asio::error::would_block) co_return CoreError::from_io(ec);
            auto ready = socket_.async_wait(boost::asio::socket_base::wait_write,
                                            boost::asio::as_tuple(boost::asio::use_awaitable));
            auto [waited] = co_await std::move(ready);
            if (waited) co_return CoreError::from_io(waited);
        }
    }

    boost::asio::awaitable<Result<size_t>> recv(std::span<uint8_t> buffer) override {
        for (;;) {
            boost::system::error_code ec;
            const size_t n = socket_.receive(boost::asio::buffer(buffer.data(), buffer.size()), 0, ec);
            if (!ec) co_return n;
            // A datagram the peer's socket refused (nothing bound there yet) is not the end.
            if (ec == boost::asio::error::connection_refused) continue;
            if (ec != boost::asio::error::would_block) co_return CoreError::from_io(ec);
            auto ready = socket_.async_wait(boost::asio::socket_base::wait_read,
                                            boost::asio::as_tuple(boost::asio::use_awaitable));
            auto [waited] = co_await std::move(ready);
            if (waited) co_return CoreError::from_io(waited);
        }
    }

    // A partial send leaves the rest for the next call, after waiting for room.
    boost::asio::awaitable<Result<size_t>> send_batch(
        std::span<const std::span<const uint8_t>> datagrams) override {
        size_t done = 0;
        for (;;) {
            auto sent = *send_batch_now(datagrams.subspan(done));
            if (!sent) co_return std::move(sent).error();
            done += *sent;
            if (done == datagrams.size()) co_return done;
            auto ready = socket_.async_wait(boost::asio::socket_base::wait_write,
                                            boost::asio::as_tuple(boost::asio::use_awaitable));
            auto [waited] = co_await std::move(ready);
            if (waited) co_return CoreError::from_io(waited);
        }
    }

    // What the socket takes without waiting, in sendmmsg calls of up to 64; the rest is left
    // for send_batch, which waits for room.
    std::optional<Result<size_t>> send_batch_now(
        std::span<const std::span<const uint8_t>> datagrams) override {
        constexpr size_t kMost = 64;
        std::array<iovec, kMost> vectors;
        std::array<mmsghdr, kMost> messages;
        size_t done = 0;
        while (done < datagrams.size()) {
            const size_t n = std::min(kMost, datagrams.size() - done);
            for (size_t i = 0; i < n; ++i) {
                const auto d = datagrams[done + i];
                vectors[i] = iovec{const_cast<uint8_t*>(d.data()), d.size()};
                messages[i] = mmsghdr{};
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            const int sent =
                ::sendmmsg(socket_.native_handle(), messages.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
            if (sent > 0) {
                done += static_cast<size_t>(sent);
                continue;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return Result<size_t>(
                CoreError::from_io(boost::system::error_code(errno, boost::system::system_category())));
        }
        return Result<size_t>(done);
    }

    boost::asio::awaitable<Result<size_t>> recv_batch(std::span<const std::span<uint8_t>> buffers,
                                                      std::span<size_t> lengths) override {
        constexpr size_t kMost = 64;
        std::array<iovec, kMost> vectors;
        std::array<mmsghdr, kMost> messages;
        const size_t n = std::min({kMost, buffers.size(), lengths.size()});
        for (;;) {
            for (size_t i = 0; i < n; ++i) {
                vectors[i] = iovec{buffers[i].data(), buffers[i].size()};
                messages[i] = mmsghdr{};
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            const int got = ::recvmmsg(socket_.native_handle(), messages.data(), static_cast<unsigned>(n),
                                       MSG_DONTWAIT, nullptr);
            if (got > 0) {
                // A datagram longer than its buffer arrives cut (MSG_TRUNC in msg_flags).
                for (int i = 0; i < got; ++i)
                    lengths[i] = std::min<size_t>(messages[i].msg_len, buffers[i].size());
                co_return static_cast<size_t>(got);
            }
            // A datagram the peer's socket refused (nothing bound there yet) is not the end.
            if (errno == ECONNREFUSED || errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                co_return CoreError::from_io(
                    boost::system::error_code(errno, boost::system::system_category()));
            }
            auto ready = socket_.async_wait(boost::asio::socket_base::wait_read,
                                            boost::asio::as_tuple(boost::asio::use_awaitable));
            auto [waited] = co_await std::move(ready);
            if (waited) co_return CoreError::from_io(waited);
        }
    }

    UdpEndpoint local_addr() const override { return socket_.local_endpoint(); }
    UdpEndpoint remote_addr() const override { return socket_.remote_endpoint(); }

    Result<void> close() override {
        boost::system::error_code ec;
        socket_.close(ec);
        return success();
    }

private:
    boost::asio::ip::udp::socket socket_;
};

// Two sockets connected to each other, each on its own executor.
inline std::pair<std::shared_ptr<UdpDatagramConn>, std::shared_ptr<UdpDatagramConn>> udp_pair(
    const boost::asio::any_io_executor& a, const boost::asio::any_io_executor& b) {
    auto first = std::make_shared<UdpDatagramConn>(a);
    auto second = std::make_shared<UdpDatagramConn>(b);
    first->connect_to(second->local_addr());
    second->connect_to(first->local_addr());
    return {first, second};
}

}  // namespace pelmora::bench
