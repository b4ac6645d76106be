/*
 * Runs TCP peers for tests. The server is a chain of coroutines on one io_context: the constructor
 * binds and spawns the accept loop, which spawns one serve coroutine for each connection, and the
 * test's thread reads the atomic counters they update. The client makes plain socket calls on the
 * calling thread, with a poll before each receive so that a deadline can end the wait. Destroying
 * the server stops the context first and then joins its thread, without waiting for connections to
 * finish.
 */
#include "support/tcp_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace pelmora::test {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Operations hand back their error code in a tuple instead of throwing, so a reset by the peer is
// just another way for a connection to end.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Reads to the end of input; everything read (kept only when `keep`).
asio::awaitable<std::string> read_until_end(tcp::socket& socket, TcpTestServer::Counters& counters,
                                            bool keep) {
    std::string kept;
    std::vector<uint8_t> buffer(64 * 1024);
    for (;;) {
        auto read = socket.async_read_some(asio::buffer(buffer), kNoThrow);
        auto [error, n] = co_await std::move(read);
        // Safe to add before the error check, since n is 0 when the read fails.
        counters.received += n;
        if (keep) kept.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        if (error || n == 0) break;
    }
    co_return kept;
}

// The text is not copied, so it must live until the write completes; the temporary made from
// "hello" does, as it lasts to the end of the caller's co_await expression. A failed write is
// dropped, and the caller goes on to its next step.
asio::awaitable<void> write_text(tcp::socket& socket, const std::string& text) {
    auto write = asio::async_write(socket, asio::buffer(text), kNoThrow);
    auto [error, n] = co_await std::move(write);
    (void)error;
    (void)n;
}

// Takes the socket and a share of the counters by value, so both live in the coroutine frame after
// accept_loop has gone on to the next connection.
asio::awaitable<void> serve(tcp::socket socket, TcpTestServer::Behaviour behaviour,
                            std::shared_ptr<TcpTestServer::Counters> counters) {
    boost::system::error_code ignored;
    switch (behaviour) {
        case TcpTestServer::Behaviour::Echo: {
            std::vector<uint8_t> buffer(64 * 1024);
            for (;;) {
                auto read = socket.async_read_some(asio::buffer(buffer), kNoThrow);
                auto [error, n] = co_await std::move(read);
                counters->received += n;
                if (error || n == 0) break;
                // Finishes before the next read, because both use the same buffer.
                auto write = asio::async_write(socket, asio::buffer(buffer.data(), n), kNoThrow);
                auto [write_error, written] = co_await std::move(write);
                if (write_error) break;
            }
            break;
        }
        case TcpTestServer::Behaviour::ReplyAfterEnd: {
            const std::string all = co_await read_until_end(socket, *counters, true);
            co_await write_text(socket, all);
            break;
        }
        case TcpTestServer::Behaviour::GreetThenHalfClose: {
            co_await write_text(socket, "hello");
            // Ends one direction only: the peer reads "hello" and then the end of input, while its
            // own bytes are still read and counted below.
            socket.shutdown(tcp::socket::shutdown_send, ignored);
            (void)co_await read_until_end(socket, *counters, false);
            break;
        }
    }
    // Closed before the count drops, so a connection that open_connections() no longer includes
    // has already been closed.
    socket.close(ignored);
    --counters->open;
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, TcpTestServer::Behaviour behaviour,
                                  std::shared_ptr<TcpTestServer::Counters> counters) {
    for (;;) {
        auto accept = acceptor.async_accept(kNoThrow);
        auto [error, socket] = co_await std::move(accept);
        // An accept error ends the loop for good; connections already spawned go on by themselves.
        if (error) co_return;
        ++counters->accepted;
        // Raised before the spawn, so that the decrement at the end of serve cannot come first and
        // wrap the unsigned count.
        ++counters->open;
        asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), behaviour, counters),
                       asio::detached);
    }
}

}  // namespace

TcpTestServer::TcpTestServer(Behaviour behaviour) {
    // Port 0 makes the system pick one. The acceptor is listening once constructed, so a client
    // can connect as soon as this constructor returns.
    tcp::acceptor acceptor(ctx_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    endpoint_ = acceptor.local_endpoint();
    asio::co_spawn(ctx_, accept_loop(std::move(acceptor), behaviour, counters_), asio::detached);
    // Started after the spawn, because run() returns at once when the context has no work.
    thread_ = std::thread([this] { ctx_.run(); });
}

TcpTestServer::~TcpTestServer() {
    // Makes run() return even with connections open. The join must follow, since destroying a
    // joinable std::thread terminates the program.
    ctx_.stop();
    thread_.join();
}

std::optional<TcpTestClient> TcpTestClient::connect(uint16_t port, std::string_view address) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const std::string text(address);
    if (text.find(':') != std::string::npos) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        if (inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr) != 1) throw std::invalid_argument(text);
        length = sizeof *in6;
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        if (inet_pton(AF_INET, text.c_str(), &in4->sin_addr) != 1) throw std::invalid_argument(text);
        length = sizeof *in4;
    }
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        // close() may overwrite errno, which connect_error() reads after this function returns.
        const int error = errno;
        ::close(fd);
        errno = error;
        return std::nullopt;
    }
    return TcpTestClient(fd);
}

int TcpTestClient::connect_error(uint16_t port, std::string_view address) {
    errno = 0;
    auto client = connect(port, address);
    return client ? 0 : errno;
}

// The source is left with -1, which the destructor skips, so a descriptor is closed by its last
// owner only.
TcpTestClient::TcpTestClient(TcpTestClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TcpTestClient& TcpTestClient::operator=(TcpTestClient&& other) noexcept {
    // Without this check a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

TcpTestClient::~TcpTestClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool TcpTestClient::send_all(std::span<const uint8_t> data) {
    while (!data.empty()) {
        // May take only part of the data; the loop sends the rest. MSG_NOSIGNAL makes a closed
        // connection return an error rather than raise SIGPIPE, which would end the test process.
        const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data = data.subspan(static_cast<size_t>(n));
    }
    return true;
}

bool TcpTestClient::send_all(std::string_view text) {
    return send_all(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void TcpTestClient::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

bool TcpTestClient::wait_readable(std::chrono::steady_clock::time_point deadline) const {
    for (;;) {
        // Computed anew each round, so an interrupted poll does not extend the wait. The cast
        // drops fractions: 0.4 ms left becomes 0 and counts as expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        // Also true for a hangup or a socket error; the caller's recv then tells which it was.
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

std::optional<std::string> TcpTestClient::read_to_end(std::chrono::milliseconds limit) {
    // One deadline for the whole read, so a peer that trickles bytes cannot prolong it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string out;
    std::array<char, 64 * 1024> buffer;
    for (;;) {
        if (!wait_readable(deadline)) return std::nullopt;
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return out;
        out.append(buffer.data(), static_cast<size_t>(n));
    }
}

std::optional<std::string> TcpTestClient::read_exact(size_t n, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
        if (!wait_readable(deadline)) return std::nullopt;
        // Asks for no more than is still missing, so bytes after the first n stay in the socket
        // for the next read.
        const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        got += static_cast<size_t>(r);
    }
    return out;
}

bool TcpTestClient::writes_fail_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const uint8_t byte = 'x';
    while (std::chrono::steady_clock::now() < deadline) {
        // With MSG_DONTWAIT a full send buffer gives EAGAIN, which is not taken as a lost
        // connection, and the loop keeps to its deadline instead of blocking. The pause below
        // gives a reset time to arrive before the next byte.
        const ssize_t n = ::send(fd_, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace pelmora::test
