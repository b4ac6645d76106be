// A whole tunnel (TCP → QUIC → TCP) beside a direct TCP connection and a plain one-hop TCP relay,
// all measured in the same run against the same target server on 127.0.0.1:
// - bulk: 64 MiB sent one way, until the target confirms the count;
// - round trip: one byte there and back on an open connection (p50, p99);
// - first byte: a new connection until its first echoed byte (p50, p99).
// The tunnel's QUIC connection runs over UDP sockets on 127.0.0.1: its client half on the core
// runtime (as in the application), its host half on a thread of its own (another device), the
// target on a third. The relay runs on the core runtime too. Prints the ratios at the end.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "link/datagram_conn.h"
#include "link/datagram_socket.h"
#include "link/quic/quic.h"
#include "link/quic/tls.h"
#include "link/tunnel.h"
#include "protocol/identity.h"
#include "runtime/runtime.h"
#include "udp_datagram_conn.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using pelmora::Result;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr size_t kBulkBytes = 64u << 20;
// The target's first byte from a client: what to do with the connection.
constexpr uint8_t kEcho = 'E';
constexpr uint8_t kSink = 'S';

// An io_context with a thread of its own.
class ContextThread {
public:
    ContextThread() : thread_([this] { ctx.run(); }) {}
    ~ContextThread() {
        guard_.reset();
        ctx.stop();
        thread_.join();
    }
    asio::io_context ctx;

private:
    asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(ctx);
    std::thread thread_;
};

// ---- the target: echo or sink, chosen by the connection's first byte ----

asio::awaitable<void> serve_target(tcp::socket socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::vector<uint8_t> buffer(64 * 1024);
    std::array<uint8_t, 1> command{};
    auto first = asio::async_read(socket, asio::buffer(command), kNoThrow);
    auto [first_error, got] = co_await std::move(first);
    if (first_error) co_return;
    uint64_t received = 0;
    for (;;) {
        auto read = socket.async_read_some(asio::buffer(buffer), kNoThrow);
        auto [error, n] = co_await std::move(read);
        received += n;
        if (error || n == 0) break;
        if (command[0] == kEcho) {
            auto write = asio::async_write(socket, asio::buffer(buffer.data(), n), kNoThrow);
            auto [write_error, written] = co_await std::move(write);
            if (write_error) co_return;
        }
    }
    if (command[0] == kSink) {
        std::array<uint8_t, 8> count{};
        for (int i = 0; i < 8; ++i) count[i] = static_cast<uint8_t>(received >> (56 - 8 * i));
        auto write = asio::async_write(socket, asio::buffer(count), kNoThrow);
        auto [write_error, written] = co_await std::move(write);
        (void)write_error;
    }
}

asio::awaitable<void> target_loop(tcp::acceptor acceptor) {
    for (;;) {
        auto accept = acceptor.async_accept(kNoThrow);
        auto [error, socket] = co_await std::move(accept);
        if (error) co_return;
        asio::co_spawn(acceptor.get_executor(), serve_target(std::move(socket)), asio::detached);
    }
}

// ---- the one-hop relay: TCP to TCP, 8192-byte buffers, half-closes passed on ----

asio::awaitable<void> relay_copy(tcp::socket& from, tcp::socket& to) {
    std::array<uint8_t, 8192> buffer;
    for (;;) {
        auto read = from.async_read_some(asio::buffer(buffer), kNoThrow);
        auto [error, n] = co_await std::move(read);
        if (n > 0) {
            auto write = asio::async_write(to, asio::buffer(buffer.data(), n), kNoThrow);
            auto [write_error, written] = co_await std::move(write);
            if (write_error) break;
        }
        if (error || n == 0) break;
    }
    boost::system::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> relay_one(tcp::socket client, tcp::endpoint target) {
    auto executor = co_await asio::this_coro::executor;
    tcp::socket upstream(executor);
    auto connect = upstream.async_connect(target, kNoThrow);
    auto [error] = co_await std::move(connect);
    if (error) co_return;
    boost::system::error_code ignored;
    client.set_option(tcp::no_delay(true), ignored);
    upstream.set_option(tcp::no_delay(true), ignored);
    auto both = asio::experimental::make_parallel_group(
                    asio::co_spawn(executor, relay_copy(client, upstream), asio::deferred),
                    asio::co_spawn(executor, relay_copy(upstream, client), asio::deferred))
                    .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    auto outcome = co_await std::move(both);
    (void)outcome;
}

asio::awaitable<void> relay_loop(tcp::acceptor acceptor, tcp::endpoint target) {
    for (;;) {
        auto accept = acceptor.async_accept(kNoThrow);
        auto [error, socket] = co_await std::move(accept);
        if (error) co_return;
        asio::co_spawn(acceptor.get_executor(), relay_one(std::move(socket), target), asio::detached);
    }
}

// ---- the tunnel's host: accepts the one connection and serves its streams ----

class OneTarget final : public pelmora::TargetResolver {
public:
    explicit OneTarget(tcp::endpoint target) : target_(target) {}
    std::optional<tcp::endpoint> resolve(uint8_t target) const override {
        if (target != pelmora::target_byte(pelmora::Mode::Session)) return std::nullopt;
        return target_;
    }

private:
    tcp::endpoint target_;
};

asio::awaitable<void> host_side(std::shared_ptr<pelmora::QuicEndpoint> endpoint, tcp::endpoint target) {
    auto accepted = co_await endpoint->accept();
    if (!accepted) co_return;
    auto connection = *accepted;
    auto handshake = co_await connection->handshake();
    if (!handshake) co_return;
    co_await pelmora::serve_streams(connection, pelmora::Mode::Session, std::make_shared<OneTarget>(target));
}

// Everything the benchmarks run against, made once.
struct Harness {
    ContextThread target_thread;
    ContextThread host_thread;
    tcp::endpoint target;
    uint16_t relay_port = 0;
    std::shared_ptr<pelmora::QuicEndpoint> host_endpoint;  // lives on host_thread
    std::shared_ptr<pelmora::Tunnel> tunnel;

    Harness() {
        tcp::acceptor target_acceptor(target_thread.ctx,
                                      tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        target = target_acceptor.local_endpoint();
        asio::co_spawn(target_thread.ctx, target_loop(std::move(target_acceptor)), asio::detached);

        tcp::acceptor relay_acceptor(pelmora::runtime_context(),
                                     tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        relay_port = relay_acceptor.local_endpoint().port();
        pelmora::spawn_on_runtime(relay_loop(std::move(relay_acceptor), target));

        const auto client_key = pelmora::DeviceKey::generate();
        const auto host_key = pelmora::DeviceKey::generate();
        auto [client_udp, host_udp] =
            pelmora::bench::udp_pair(pelmora::runtime_executor(), host_thread.ctx.get_executor());
        auto host_config = pelmora::server_config(host_key, client_key.public_key(), false);
        host_endpoint = *pelmora::QuicEndpoint::create(host_thread.ctx.get_executor(), host_udp, host_config);
        asio::co_spawn(host_thread.ctx, host_side(host_endpoint, target), asio::detached);

        auto client_endpoint = *pelmora::QuicEndpoint::create(pelmora::runtime_executor(), client_udp);
        auto client_config = pelmora::client_config(client_key, host_key.public_key(), false);
        auto connection = pelmora::block_on(
            client_endpoint->connect(client_config, pelmora::placeholder_peer_addr(), "pelmora"));
        if (!connection) throw std::runtime_error("QUIC connect: " + connection.error().describe());
        pelmora::TunnelSession session{*connection, client_endpoint, pelmora::PathKind::Lan, std::nullopt};
        auto opened = pelmora::block_on(pelmora::Tunnel::open(
            std::move(session), asio::ip::make_address("127.0.0.1"), pelmora::Mode::Session));
        if (!opened) throw std::runtime_error("tunnel: " + opened.error().describe());
        tunnel = *opened;
    }

    ~Harness() {
        tunnel->disconnect();
        std::this_thread::sleep_for(50ms);
    }

    [[nodiscard]] uint16_t port_of(const std::string& path) const {
        if (path == "direct") return target.port();
        if (path == "relay") return relay_port;
        return tunnel->local_port();
    }
};

Harness* harness = nullptr;

// ---- the client: blocking sockets on the benchmark's thread ----

class Client {
public:
    explicit Client(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            throw std::runtime_error("connect failed");
        }
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void send_all(const uint8_t* data, size_t n) {
        while (n > 0) {
            const ssize_t sent = ::send(fd_, data, n, MSG_NOSIGNAL);
            if (sent <= 0) throw std::runtime_error("send failed");
            data += sent;
            n -= static_cast<size_t>(sent);
        }
    }
    void read_exact(uint8_t* data, size_t n) {
        while (n > 0) {
            const ssize_t got = ::recv(fd_, data, n, 0);
            if (got <= 0) throw std::runtime_error("connection ended early");
            data += got;
            n -= static_cast<size_t>(got);
        }
    }
    void shutdown_send() { ::shutdown(fd_, SHUT_WR); }

private:
    int fd_ = -1;
};

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const size_t at =
        std::min(samples.size() - 1, static_cast<size_t>(p * static_cast<double>(samples.size())));
    return samples[at];
}

void bulk(benchmark::State& state, std::string path) {
    const uint16_t port = harness->port_of(path);
    std::vector<uint8_t> piece(64 * 1024, 0x5a);
    for (auto _ : state) {
        Client client(port);
        client.send_all(&kSink, 1);
        for (size_t sent = 0; sent < kBulkBytes; sent += piece.size())
            client.send_all(piece.data(), piece.size());
        client.shutdown_send();
        std::array<uint8_t, 8> count{};
        client.read_exact(count.data(), count.size());
        uint64_t received = 0;
        for (uint8_t b : count) received = (received << 8) | b;
        if (received != kBulkBytes) state.SkipWithError("the target counted other bytes");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulkBytes));
}

void round_trip(benchmark::State& state, std::string path) {
    Client client(harness->port_of(path));
    client.send_all(&kEcho, 1);
    std::vector<double> samples;
    samples.reserve(100000);
    uint8_t byte = 1;
    for (auto _ : state) {
        const auto start = Clock::now();
        client.send_all(&byte, 1);
        uint8_t back = 0;
        client.read_exact(&back, 1);
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (back != byte) state.SkipWithError("echo differs");
        ++byte;
    }
    state.counters["p50_us"] = percentile(samples, 0.50);
    state.counters["p99_us"] = percentile(samples, 0.99);
}

void first_byte(benchmark::State& state, std::string path) {
    const uint16_t port = harness->port_of(path);
    std::vector<double> samples;
    const std::array<uint8_t, 2> hello{kEcho, 'x'};
    for (auto _ : state) {
        const auto start = Clock::now();
        Client client(port);
        client.send_all(hello.data(), hello.size());
        uint8_t back = 0;
        client.read_exact(&back, 1);
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    state.counters["p50_us"] = percentile(samples, 0.50);
    state.counters["p99_us"] = percentile(samples, 0.99);
}

// Keeps the figures of every run while the console shows them.
class FigureReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            Figures& f = figures[run.run_name.function_name];
            if (auto it = run.counters.find("bytes_per_second"); it != run.counters.end())
                f.bytes_per_second = it->second;
            if (auto it = run.counters.find("p50_us"); it != run.counters.end()) f.p50_us = it->second;
            if (auto it = run.counters.find("p99_us"); it != run.counters.end()) f.p99_us = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    struct Figures {
        double bytes_per_second = 0;
        double p50_us = 0;
        double p99_us = 0;
    };
    std::map<std::string, Figures> figures;
};

const char* const kPaths[] = {"direct", "relay", "tunnel"};

}  // namespace

int main(int argc, char** argv) {
    for (const char* path : kPaths) {
        benchmark::RegisterBenchmark((std::string("bulk/") + path).c_str(), bulk, std::string(path))
            ->Iterations(6)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("round_trip/") + path).c_str(), round_trip,
                                     std::string(path))
            ->Iterations(20000)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((std::string("first_byte/") + path).c_str(), first_byte,
                                     std::string(path))
            ->Iterations(2000)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    harness = new Harness;
    FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    delete harness;

    auto get = [&](const std::string& name) { return reporter.figures[name]; };
    std::printf(
        "\nsame run, same target on 127.0.0.1; ratios to the direct connection and to the one-hop relay\n");
    std::printf("%-8s %12s %9s %9s | %9s %9s %9s %9s | %9s %9s %9s\n", "path", "bulk Gbit/s", "/direct",
                "/relay", "rtt p50us", "p99us", "/direct", "/relay", "1st p50us", "p99us", "/relay");
    const auto direct = std::make_pair(get("bulk/direct"), get("round_trip/direct"));
    const auto relay = std::make_tuple(get("bulk/relay"), get("round_trip/relay"), get("first_byte/relay"));
    for (const char* path : kPaths) {
        const auto b = get(std::string("bulk/") + path);
        const auto r = get(std::string("round_trip/") + path);
        const auto f = get(std::string("first_byte/") + path);
        std::printf("%-8s %12.2f %9.2f %9.2f | %9.1f %9.1f %9.2f %9.2f | %9.1f %9.1f %9.2f\n", path,
                    b.bytes_per_second * 8 / 1e9, b.bytes_per_second / direct.first.bytes_per_second,
                    b.bytes_per_second / std::get<0>(relay).bytes_per_second, r.p50_us, r.p99_us,
                    r.p50_us / direct.second.p50_us, r.p50_us / std::get<1>(relay).p50_us, f.p50_us, f.p99_us,
                    f.p50_us / std::get<2>(relay).p50_us);
    }
    return 0;
}
