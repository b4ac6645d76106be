#pragma once
// TCP peers on the loopback interface for tests that forward connections: a server with a
// chosen behaviour on a thread of its own, and a blocking client whose every wait has a limit.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace pelmora::test {

// A TCP server on 127.0.0.1 with a port the system picks, running on its own thread.
class TcpTestServer {
public:
    enum class Behaviour {
        Echo,                // writes back what it reads; closes at the end of input
        ReplyAfterEnd,       // reads to the end of input, then writes everything back and closes
        GreetThenHalfClose,  // writes "hello", shuts its sending side, reads to the end, closes
    };

    explicit TcpTestServer(Behaviour behaviour);
    ~TcpTestServer();
    TcpTestServer(const TcpTestServer&) = delete;
    TcpTestServer& operator=(const TcpTestServer&) = delete;

    [[nodiscard]] boost::asio::ip::tcp::endpoint endpoint() const { return endpoint_; }
    [[nodiscard]] uint16_t port() const { return endpoint_.port(); }

    // Connections accepted so far, connections not yet closed, bytes read on all of them.
    [[nodiscard]] size_t accepted() const { return counters_->accepted.load(); }
    [[nodiscard]] size_t open_connections() const { return counters_->open.load(); }
    [[nodiscard]] uint64_t bytes_received() const { return counters_->received.load(); }

    struct Counters {
        std::atomic<size_t> accepted{0};
        std::atomic<size_t> open{0};
        std::atomic<uint64_t> received{0};
    };

private:
    boost::asio::io_context ctx_;
    boost::asio::ip::tcp::endpoint endpoint_;
    std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
    std::thread thread_;
};

// A blocking TCP client socket. Every read waits at most the limit it is given.
class TcpTestClient {
public:
    // Connects to `address`:`port`; nothing when the connection is refused or fails.
    static std::optional<TcpTestClient> connect(uint16_t port, std::string_view address = "127.0.0.1");
    // The errno of a connection attempt (0 when it succeeded; the connection is then closed).
    static int connect_error(uint16_t port, std::string_view address = "127.0.0.1");

    TcpTestClient(TcpTestClient&& other) noexcept;
    TcpTestClient& operator=(TcpTestClient&& other) noexcept;
    ~TcpTestClient();

    [[nodiscard]] int fd() const { return fd_; }

    // Writes every byte; false when a write fails (the peer is gone).
    bool send_all(std::span<const uint8_t> data);
    bool send_all(std::string_view text);
    // Shuts down the sending side: the peer reads the end of input.
    void shutdown_send();

    // Reads until the end of input; nothing when a read fails or `limit` passes first.
    std::optional<std::string> read_to_end(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Reads exactly `n` bytes; nothing on a failure, the end of input or the limit.
    std::optional<std::string> read_exact(size_t n,
                                          std::chrono::milliseconds limit = std::chrono::seconds(10));

    // Whether the connection is gone on our peer's side: a write fails within `limit` (the
    // peer's close answers a written byte with a reset, so the next write fails).
    bool writes_fail_within(std::chrono::milliseconds limit);

private:
    explicit TcpTestClient(int fd) : fd_(fd) {}
    // Waits until readable; false on the limit.
    bool wait_readable(std::chrono::steady_clock::time_point deadline) const;

    int fd_ = -1;
};

// Polls `condition` every few milliseconds until it holds or `limit` passes; its last value.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace pelmora::test
