// A whole tunnel (TCP → QUIC → TCP) beside a direct TCP connection and a plain one-hop TCP relay,
// all measured in the same run against the same target server on 127.0.0.1, inside a network
// namespace of the benchmark's own (loopback only, as the core's tests run ICE):
// - bulk: 64 MiB sent one way, until the target confirms the count; with 8 and 64 parallel
//   connections too; the CPU seconds per GiB of each side of the tunnel;
// - round trip: one byte there and back on an open connection (p50, p99);
// - first byte: a new connection until its first echoed byte (p50, p99).
// Two tunnels: "tunnel-ice" runs QUIC over the product's ICE path (libnice on loopback), its
// host half in a child process (another device, with its own core and libnice threads);
// "tunnel-udp" runs QUIC over a bench-only UDP socket, its host half on a thread of its own.
// The client halves run on the core runtime, as in the application; the relay too. At the end
// ngtcp2's example server and client move the same bytes over HTTP/3 as the QUIC baseline.
// Prints the ratios at the end.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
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
#include "link/ice/peer.h"
#include "link/quic/quic.h"
#include "link/quic/tls.h"
#include "link/tunnel.h"
#include "ngtcp2_examples.h"
#include "protocol/identity.h"
#include "runtime/runtime.h"
#include "support/private_network.h"
#include "udp_datagram_conn.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using pelmora::Result;

// Completions come back as a tuple led by the error code, so a failed read, write or accept is a
// value the coroutine checks, not an exception thrown out of co_await.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// 67,108,864 bytes. It divides evenly by the counts in kParallel (8 MiB each for 8 connections, 1
// MiB each for 64), so bulk's integer division drops nothing.
constexpr size_t kBulkBytes = 64u << 20;
// The target's first byte from a client: what to do with the connection.
constexpr uint8_t kEcho = 'E';
constexpr uint8_t kSink = 'S';

// An io_context with a thread of its own.
class ContextThread {
public:
    // thread_ is the last member, so ctx and guard_ are built before the thread enters run(). The
    // guard keeps run() from returning while nothing has been posted yet. The name matters too:
    // tunnel_cpu finds the host half's CPU time by it, and Linux accepts at most 15 characters.
    explicit ContextThread(const char* name)
        : thread_([this, name] {
              pthread_setname_np(pthread_self(), name);
              ctx.run();
          }) {}
    // Releasing the guard is not enough, because a pending accept also counts as work and would
    // keep run() going; stop() ends it regardless. The join comes before the members are
    // destroyed, since the thread uses ctx until run() returns.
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
    // The buffer holds one byte, so this read takes the command alone and leaves what came with it
    // for the loop. When first_byte sends 'E' and 'x' in one piece, only the 'x' is echoed.
    auto first = asio::async_read(socket, asio::buffer(command), kNoThrow);
    auto [first_error, got] = co_await std::move(first);
    if (first_error) co_return;
    uint64_t received = 0;
    for (;;) {
        auto read = socket.async_read_some(asio::buffer(buffer), kNoThrow);
        auto [error, n] = co_await std::move(read);
        // Counted before the error check, so bytes delivered by the last read are in the total.
        // The sender's half-close arrives here as an error and ends the loop.
        received += n;
        if (error || n == 0) break;
        if (command[0] == kEcho) {
            auto write = asio::async_write(socket, asio::buffer(buffer.data(), n), kNoThrow);
            auto [write_error, written] = co_await std::move(write);
            if (write_error) co_return;
        }
    }
    // A sink answers only once its input has ended, so the count doubles as proof that everything
    // before it arrived. It goes out most significant byte first: 64 MiB is 0x04000000, sent as 0
    // 0 0 0 4 0 0 0, and send_to_sink puts it together again.
    if (command[0] == kSink) {
        std::array<uint8_t, 8> count{};
        for (int i = 0; i < 8; ++i) count[i] = static_cast<uint8_t>(received >> (56 - 8 * i));
        auto write = asio::async_write(socket, asio::buffer(count), kNoThrow);
        auto [write_error, written] = co_await std::move(write);
        (void)write_error;
    }
}

// The coroutine owns the acceptor, so the port stays open as long as the loop runs. An accept
// error ends the loop and closes it.
asio::awaitable<void> target_loop(tcp::acceptor acceptor) {
    for (;;) {
        auto accept = acceptor.async_accept(kNoThrow);
        auto [error, socket] = co_await std::move(accept);
        if (error) co_return;
        // Each connection gets a detached coroutine that owns its socket, so the loop goes
        // straight back to accepting and parallel connections are served side by side.
        asio::co_spawn(acceptor.get_executor(), serve_target(std::move(socket)), asio::detached);
    }
}

// ---- the one-hop relay: TCP to TCP, 8192-byte buffers, half-closes passed on ----

asio::awaitable<void> relay_copy(tcp::socket& from, tcp::socket& to) {
    // The sockets are references into relay_one's frame, which stays alive because relay_one waits
    // for both copies to finish.
    std::array<uint8_t, 8192> buffer;
    for (;;) {
        auto read = from.async_read_some(asio::buffer(buffer), kNoThrow);
        auto [error, n] = co_await std::move(read);
        // Bytes are forwarded before the error is looked at, so data that came with the end of the
        // stream is not lost.
        if (n > 0) {
            auto write = asio::async_write(to, asio::buffer(buffer.data(), n), kNoThrow);
            auto [write_error, written] = co_await std::move(write);
            if (write_error) break;
        }
        if (error || n == 0) break;
    }
    boost::system::error_code ignored;
    // Only the sending half is closed. The sink waits for this end of input before it answers, and
    // its count still has to travel back through the other copy.
    to.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> relay_one(tcp::socket client, tcp::endpoint target) {
    auto executor = co_await asio::this_coro::executor;
    tcp::socket upstream(executor);
    auto connect = upstream.async_connect(target, kNoThrow);
    auto [error] = co_await std::move(connect);
    // Returning destroys the frame and with it the client's socket, so the client sees its
    // connection close.
    if (error) co_return;
    boost::system::error_code ignored;
    client.set_option(tcp::no_delay(true), ignored);
    upstream.set_option(tcp::no_delay(true), ignored);
    // Both directions run at once, and wait_for_all lets the second finish after the first has
    // ended. In a bulk run the client-to-target copy ends first, and the 8-byte count comes back
    // afterwards.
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
    // Only the Session mode's byte leads anywhere; a stream asking for another target gets no
    // endpoint. Whatever the client side connects to, the address used is the one given at
    // construction.
    std::optional<tcp::endpoint> resolve(uint8_t target) const override {
        if (target != pelmora::target_byte(pelmora::Mode::Session)) return std::nullopt;
        return target_;
    }

private:
    tcp::endpoint target_;
};

// The coroutine holds the endpoint by shared pointer for as long as it serves. It accepts a single
// connection, and a failed accept or handshake ends it quietly, with nothing served.
asio::awaitable<void> host_side(std::shared_ptr<pelmora::QuicEndpoint> endpoint, tcp::endpoint target) {
    auto accepted = co_await endpoint->accept();
    if (!accepted) co_return;
    auto connection = *accepted;
    auto handshake = co_await connection->handshake();
    if (!handshake) co_return;
    co_await pelmora::serve_streams(connection, pelmora::Mode::Session, std::make_shared<OneTarget>(target));
}

// ---- the ICE path: candidates passed between the two processes over pipes ----

void write_params(FILE* out, const pelmora::IceParams& params) {
    // One value to a line: ufrag, pwd, the number of candidates, then the candidates. read_params
    // relies on this order and on no value containing a newline.
    std::fprintf(out, "%s\n%s\n%zu\n", params.ufrag.c_str(), params.pwd.c_str(), params.cands.size());
    for (const auto& line : params.cands) std::fprintf(out, "%s\n", line.c_str());
    // A pipe is fully buffered by stdio. Without the flush the lines would stay in this process
    // while the other one blocks reading them.
    std::fflush(out);
}

// The reverse of write_params. An end of file at any point, such as the other process having
// exited, gives nullopt and not a partly filled result.
std::optional<pelmora::IceParams> read_params(FILE* in) {
    auto line = [&]() -> std::optional<std::string> {
        // A line, newline included, must fit in 1023 characters; fgets would hand a longer one
        // back in pieces and shift the lines after it.
        char buffer[1024];
        if (!std::fgets(buffer, sizeof buffer, in)) return std::nullopt;
        std::string text(buffer);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    };
    pelmora::IceParams params;
    auto ufrag = line();
    auto pwd = line();
    auto count = line();
    if (!ufrag || !pwd || !count) return std::nullopt;
    params.ufrag = *ufrag;
    params.pwd = *pwd;
    // The count says how many lines belong to this message: "2" reads two candidates and leaves
    // the rest of the pipe for the next reader. Text that is not a number parses as 0, giving no
    // candidates.
    for (long i = 0, n = std::strtol(count->c_str(), nullptr, 10); i < n; ++i) {
        auto cand = line();
        if (!cand) return std::nullopt;
        params.cands.push_back(*cand);
    }
    return params;
}

pelmora::IceConfig loopback_ice() {
    pelmora::IceConfig config;
    config.host_only = true;
    config.local_addresses = {"127.0.0.1"};
    return config;
}

// Creates the agent and gathers, blocking the caller through both steps. The caller sends `params`
// to the other process and later calls connect on the returned peer, so it has to keep that peer.
std::shared_ptr<pelmora::IcePeer> gathered_peer(pelmora::IceParams& params) {
    const auto config = loopback_ice();
    auto peer = pelmora::block_on(pelmora::IcePeer::create(config));
    if (!peer) throw std::runtime_error("ICE agent: " + peer.error().describe());
    auto gathered = pelmora::block_on((*peer)->gather(config));
    if (!gathered) throw std::runtime_error("ICE gathering: " + gathered.error().describe());
    params = *gathered;
    return *peer;
}

// The host device: a process of its own. Reads the target's port and the client's ICE
// parameters, answers with its own, connects, serves the tunnel's streams until the parent
// closes the pipe.
[[noreturn]] void run_ice_host(int from_parent, int to_parent, const pelmora::DeviceKey& host_key,
                               const pelmora::DevicePublicKey& client_key) {
    // The pipe exchange has a fixed order, mirrored in open_ice_tunnel: own parameters out, then
    // the target's port and the client's parameters in, then "ready" out. Changing one side alone
    // leaves both processes waiting for each other.
    FILE* in = ::fdopen(from_parent, "r");
    FILE* out = ::fdopen(to_parent, "w");
    try {
        pelmora::IceParams own;
        auto peer = gathered_peer(own);
        write_params(out, own);
        char port_line[32];
        if (!std::fgets(port_line, sizeof port_line, in)) ::_exit(1);
        const tcp::endpoint target(asio::ip::make_address("127.0.0.1"),
                                   static_cast<uint16_t>(std::strtol(port_line, nullptr, 10)));
        auto remote = read_params(in);
        if (!remote) ::_exit(1);
        // The two ends pass opposite flags: false here, true in open_ice_tunnel. Both have the
        // other's parameters by now and connect at the same time, each with a 10-second limit.
        auto link = pelmora::block_on(peer->connect(false, *remote, std::chrono::seconds(10)));
        if (!link) throw std::runtime_error("ICE connect: " + link.error().describe());
        auto config = pelmora::server_config(host_key, client_key, false);
        auto endpoint = pelmora::QuicEndpoint::create(pelmora::runtime_executor(), link->conn, config);
        if (!endpoint) throw std::runtime_error("QUIC endpoint: " + endpoint.error().describe());
        pelmora::spawn_on_runtime(host_side(*endpoint, target));
        // Sent only after the endpoint exists and host_side has been spawned, because the client
        // starts its QUIC handshake as soon as it reads this line.
        std::fprintf(out, "ready\n");
        std::fflush(out);
        char rest[16];
        // Streams are served on the runtime while this thread blocks here. fgets returns null when
        // the parent's end of the pipe closes, whether through ~Harness or because the parent
        // exited, so the child does not outlive it.
        while (std::fgets(rest, sizeof rest, in)) {}
    } catch (const std::exception& e) {
        // The parent learns of a failure from the pipe: this exit closes it, and the parent's next
        // read hits end of file and throws. _exit also skips the exit handlers and static
        // destructors inherited from the parent.
        std::fprintf(stderr, "tunnel_bench host: %s\n", e.what());
        ::_exit(1);
    }
    ::_exit(0);
}

// A pid of -1 means no host was forked; main and Harness test it to leave the ICE path out. The
// struct is copied freely and closes nothing itself; ~Harness closes to_child and reaps the
// process.
struct IceHost {
    pid_t pid = -1;
    FILE* to_child = nullptr;
    FILE* from_child = nullptr;
};

// Forks the host device; called before the process has a second thread.
IceHost start_ice_host(const pelmora::DeviceKey& host_key, const pelmora::DevicePublicKey& client_key) {
    // `down` carries parent to child, `up` child to parent. Each process closes the ends it does
    // not use; a write end left open in the reader would keep it from ever seeing end of file,
    // which both sides use as a signal.
    int down[2];
    int up[2];
    if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // The child gets a copy of the calling thread only. A lock held by another thread at this
    // moment would stay locked in the child for good, hence the need to fork first.
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::close(down[1]);
        ::close(up[0]);
        // Does not return, so the child never reaches the parent's code below.
        run_ice_host(down[0], up[1], host_key, client_key);
    }
    ::close(down[0]);
    ::close(up[1]);
    return IceHost{pid, ::fdopen(down[1], "w"), ::fdopen(up[0], "r")};
}

// ---- CPU time per thread, from /proc ----

// CPU seconds of every thread of `pid`, summed by thread name.
std::map<std::string, double> thread_cpu(pid_t pid) {
    std::map<std::string, double> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = ::opendir(dir.c_str());
    // No such process, or no access, gives an empty map, which cpu_of sums to 0.
    if (!tasks) return out;
    // The kernel reports these times in clock ticks, so this also sets the resolution: at 100
    // ticks a second, nothing finer than 10 ms shows.
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    while (dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream stat(dir + "/" + entry->d_name + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // A thread's name may itself hold spaces or parentheses, so it is cut from the first '('
        // to the last ')'. A thread that ended since readdir gives empty text and is skipped.
        const auto open = text.find('(');
        const auto close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string name = text.substr(open + 1, close - open - 1);
        // Skips the ')' and the space after it, so the next word is field 3 of the line.
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        // Counting starts at 3 because the id and the name were fields 1 and 2; user time is field
        // 14 and system time field 15. With 150 and 50 ticks at 100 a second, the thread adds 2.0
        // s.
        for (int i = 3; fields >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) {
                stime = std::stoull(field);
                break;
            }
        }
        out[name] += static_cast<double>(utime + stime) / tick;
    }
    ::closedir(tasks);
    return out;
}

double cpu_of(const std::map<std::string, double>& cpu, std::initializer_list<const char*> names) {
    double total = 0;
    for (const auto& [name, seconds] : cpu) {
        // An empty list means every thread. tunnel_cpu uses this for the ICE host, whose whole
        // process belongs to the tunnel.
        if (names.size() == 0) {
            total += seconds;
            continue;
        }
        for (const char* n : names)
            if (name == n) total += seconds;
    }
    return total;
}

// Everything the benchmarks run against, made once.
struct Harness {
    // The two threads are declared first and so destroyed last: the endpoints and tunnels below go
    // while the contexts still exist.
    ContextThread target_thread{"bench.target"};
    ContextThread host_thread{"bench.host"};
    tcp::endpoint target;
    uint16_t relay_port = 0;
    std::shared_ptr<pelmora::QuicEndpoint> host_endpoint;  // lives on host_thread
    std::shared_ptr<pelmora::Tunnel> tunnel;
    IceHost ice_host;
    std::shared_ptr<pelmora::IcePeer> ice_peer;
    std::shared_ptr<pelmora::Tunnel> ice_tunnel;

    Harness(const pelmora::DeviceKey& client_key, const pelmora::DeviceKey& host_key, IceHost ice)
        : ice_host(ice) {
        // Port 0 lets the kernel choose a free one. The acceptor is already listening once
        // constructed, so the port must be read before the move, and connections queue even if
        // target_loop has not started.
        tcp::acceptor target_acceptor(target_thread.ctx,
                                      tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        target = target_acceptor.local_endpoint();
        asio::co_spawn(target_thread.ctx, target_loop(std::move(target_acceptor)), asio::detached);

        // The relay runs on the same runtime as the tunnels' client halves, which keeps the
        // comparison between them about the path and not the threads.
        tcp::acceptor relay_acceptor(pelmora::runtime_context(),
                                     tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        relay_port = relay_acceptor.local_endpoint().port();
        pelmora::spawn_on_runtime(relay_loop(std::move(relay_acceptor), target));

        // Each end of the UDP pair is bound to its own executor: the client end to the core
        // runtime, the host end to bench.host. That split lets tunnel_cpu tell the halves apart.
        auto [client_udp, host_udp] =
            pelmora::bench::udp_pair(pelmora::runtime_executor(), host_thread.ctx.get_executor());
        auto host_config = pelmora::server_config(host_key, client_key.public_key(), false);
        host_endpoint = *pelmora::QuicEndpoint::create(host_thread.ctx.get_executor(), host_udp, host_config);
        // Has to be spawned before open_tunnel, which blocks this thread until the handshake
        // completes and needs the host end to be answering.
        asio::co_spawn(host_thread.ctx, host_side(host_endpoint, target), asio::detached);
        tunnel = open_tunnel(client_udp, client_key, host_key);

        if (ice_host.pid > 0) ice_tunnel = open_ice_tunnel(client_key, host_key);
    }

    std::shared_ptr<pelmora::Tunnel> open_tunnel(std::shared_ptr<pelmora::DatagramConn> conn,
                                                 const pelmora::DeviceKey& client_key,
                                                 const pelmora::DeviceKey& host_key) {
        auto client_endpoint = *pelmora::QuicEndpoint::create(pelmora::runtime_executor(), std::move(conn));
        auto client_config = pelmora::client_config(client_key, host_key.public_key(), false);
        auto connection = pelmora::block_on(
            client_endpoint->connect(client_config, pelmora::placeholder_peer_addr(), "pelmora"));
        if (!connection) throw std::runtime_error("QUIC connect: " + connection.error().describe());
        pelmora::TunnelSession session{*connection, client_endpoint, pelmora::PathKind::Lan, std::nullopt};
        auto opened = pelmora::block_on(pelmora::Tunnel::open(
            std::move(session), asio::ip::make_address("127.0.0.1"), pelmora::Mode::Session));
        if (!opened) throw std::runtime_error("tunnel: " + opened.error().describe());
        return *opened;
    }

    std::shared_ptr<pelmora::Tunnel> open_ice_tunnel(const pelmora::DeviceKey& client_key,
                                                     const pelmora::DeviceKey& host_key) {
        pelmora::IceParams own;
        // Kept in a member, so the agent outlives this call and stays for as long as the tunnel
        // built on its link.
        ice_peer = gathered_peer(own);
        auto remote = read_params(ice_host.from_child);
        if (!remote) throw std::runtime_error("the ICE host did not answer");
        // The port goes before the parameters because the host reads that one line itself before
        // it calls read_params.
        std::fprintf(ice_host.to_child, "%u\n", static_cast<unsigned>(target.port()));
        write_params(ice_host.to_child, own);
        auto link = pelmora::block_on(ice_peer->connect(true, *remote, std::chrono::seconds(10)));
        if (!link) throw std::runtime_error("ICE connect: " + link.error().describe());
        char ready[16];
        // Blocks until the host has its endpoint up. A host that failed closes the pipe instead,
        // and fgets returns null.
        if (!std::fgets(ready, sizeof ready, ice_host.from_child))
            throw std::runtime_error("the ICE host failed");
        return open_tunnel(link->conn, client_key, host_key);
    }

    ~Harness() {
        tunnel->disconnect();
        if (ice_tunnel) ice_tunnel->disconnect();
        // Gives the threads on both sides 50 ms to act on the disconnects before the host process
        // is told to end.
        std::this_thread::sleep_for(50ms);
        if (ice_host.pid > 0) {
            // Closing the pipe is what ends the child's read loop, so it must come before waitpid;
            // the other way round, both processes would wait for ever.
            std::fclose(ice_host.to_child);
            ::waitpid(ice_host.pid, nullptr, 0);
        }
    }

    // Each port leads to the same target and takes the same command byte, so the benchmarks need
    // nothing but the number. A name not listed here means the UDP tunnel. "tunnel-ice" needs
    // ice_tunnel, which holds because main registers that path only when the host was forked.
    [[nodiscard]] uint16_t port_of(const std::string& path) const {
        if (path == "direct") return target.port();
        if (path == "relay") return relay_port;
        if (path == "tunnel-ice") return ice_tunnel->local_port();
        return tunnel->local_port();
    }

    // CPU seconds so far of the tunnel's client and host halves on `path`.
    [[nodiscard]] std::pair<double, double> tunnel_cpu(const std::string& path) const {
        // These are running totals, so a caller takes the difference of two readings. Over ICE the
        // client half has a second thread, pelmora.nice, and the host half is the whole child
        // process; over UDP the host half is the bench.host thread in this process.
        const auto own = thread_cpu(::getpid());
        if (path == "tunnel-ice")
            return {cpu_of(own, {"pelmora.core", "pelmora.nice"}), cpu_of(thread_cpu(ice_host.pid), {})};
        return {cpu_of(own, {"pelmora.core"}), cpu_of(own, {"bench.host"})};
    }
};

// Set by main after the benchmarks are registered but before they run; the benchmark functions
// read it only while running.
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
        // Without this the kernel may hold back a small segment until earlier data is
        // acknowledged, which would distort the one-byte timings.
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ~Client() { ::close(fd_); }
    // The object owns its descriptor; a copy would close it a second time.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void send_all(const uint8_t* data, size_t n) {
        while (n > 0) {
            // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed
            // peer an error return, and so an exception, where it would otherwise raise SIGPIPE.
            const ssize_t sent = ::send(fd_, data, n, MSG_NOSIGNAL);
            if (sent <= 0) throw std::runtime_error("send failed");
            data += sent;
            n -= static_cast<size_t>(sent);
        }
    }
    void read_exact(uint8_t* data, size_t n) {
        while (n > 0) {
            const ssize_t got = ::recv(fd_, data, n, 0);
            // 0 means the peer closed. As the caller asked for exactly n bytes, that counts as a
            // failure just like an error.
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

// Takes a copy, so sorting leaves the caller's order alone. The index is p times the count,
// rounded down and capped at the last sample: with 4 samples, 0.50 picks index 2, the third
// smallest, and 0.99 picks index 3. No samples give 0.
double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const size_t at =
        std::min(samples.size() - 1, static_cast<size_t>(p * static_cast<double>(samples.size())));
    return samples[at];
}

// One connection's share of a bulk transfer: `bytes` to the sink, then its count.
bool send_to_sink(uint16_t port, size_t bytes) {
    // Built once and only read afterwards, so the parallel senders share it without locking.
    static const std::vector<uint8_t> piece(64 * 1024, 0x5a);
    Client client(port);
    client.send_all(&kSink, 1);
    for (size_t sent = 0; sent < bytes;) {
        const size_t n = std::min(piece.size(), bytes - sent);
        client.send_all(piece.data(), n);
        sent += n;
    }
    // Tells the sink that the data is complete while the receiving half stays open for the count.
    // Without it both ends would wait for each other.
    client.shutdown_send();
    std::array<uint8_t, 8> count{};
    client.read_exact(count.data(), count.size());
    uint64_t received = 0;
    // Each byte shifts the earlier ones up, undoing the target's order: 0 0 0 0 4 0 0 0 becomes
    // 0x04000000, or 67,108,864.
    for (uint8_t b : count) received = (received << 8) | b;
    return received == bytes;
}

// 64 MiB in all over `connections` connections at once.
void bulk(benchmark::State& state, std::string path, int connections) {
    const uint16_t port = harness->port_of(path);
    const bool tunnel = path.starts_with("tunnel");
    // Read before the first iteration, so the Harness's set-up and earlier benchmarks drop out of
    // the difference. The direct and relay paths get no CPU figures.
    const auto cpu_before = tunnel ? harness->tunnel_cpu(path) : std::pair{0.0, 0.0};
    for (auto _ : state) {
        std::vector<std::thread> senders;
        std::atomic<int> failures{0};
        for (int i = 0; i < connections; ++i) {
            senders.emplace_back([&] {
                // An exception leaving a thread's function would end the whole process, so it is
                // turned into a counted failure that the main thread reports after the join.
                try {
                    if (!send_to_sink(port, kBulkBytes / static_cast<size_t>(connections))) ++failures;
                } catch (const std::exception&) {
                    ++failures;
                }
            });
        }
        // The senders hold references to `failures` and other locals, so all must be joined before
        // this scope ends. The join also makes the iteration last until the slowest connection has
        // its count.
        for (auto& t : senders) t.join();
        if (failures > 0) state.SkipWithError("the target counted other bytes");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulkBytes));
    if (tunnel) {
        const auto cpu_after = harness->tunnel_cpu(path);
        // For example, 6 iterations of 64 MiB are 0.375 GiB, so 0.75 CPU seconds are reported as
        // 2.0 per GiB.
        const double gib = static_cast<double>(state.iterations() * kBulkBytes) / (1u << 30);
        state.counters["client_cpu_s_per_GiB"] = (cpu_after.first - cpu_before.first) / gib;
        state.counters["host_cpu_s_per_GiB"] = (cpu_after.second - cpu_before.second) / gib;
    }
}

void round_trip(benchmark::State& state, std::string path) {
    Client client(harness->port_of(path));
    // Sent once, outside the timed loop: the connection stays in echo mode, and each sample covers
    // one byte there and back.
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
        // The value changes every round, wrapping from 255 to 0, so an echo left over from the
        // round before does not pass as the current one.
        ++byte;
    }
    state.counters["p50_us"] = percentile(samples, 0.50);
    state.counters["p99_us"] = percentile(samples, 0.99);
}

void first_byte(benchmark::State& state, std::string path) {
    const uint16_t port = harness->port_of(path);
    std::vector<double> samples;
    // Command and payload leave in one send, and just the 'x' comes back. Waiting for it matters
    // on the relay and tunnel paths, where a local connect can succeed before the target has been
    // reached.
    const std::array<uint8_t, 2> hello{kEcho, 'x'};
    for (auto _ : state) {
        const auto start = Clock::now();
        Client client(port);
        client.send_all(hello.data(), hello.size());
        uint8_t back = 0;
        client.read_exact(&back, 1);
        // Taken while the client is still open, so closing the connection is not part of the
        // sample.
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
            // A failed run leaves no entry, so main later reads zeros for it and leaves its row
            // out.
            if (run.error_occurred) continue;
            // function_name is the name given at registration, such as "bulk/direct", without the
            // iteration suffixes the console shows. main looks the figures up by that same name.
            Figures& f = figures[run.run_name.function_name];
            if (auto it = run.counters.find("bytes_per_second"); it != run.counters.end())
                f.bytes_per_second = it->second;
            if (auto it = run.counters.find("p50_us"); it != run.counters.end()) f.p50_us = it->second;
            if (auto it = run.counters.find("p99_us"); it != run.counters.end()) f.p99_us = it->second;
            if (auto it = run.counters.find("client_cpu_s_per_GiB"); it != run.counters.end())
                f.client_cpu = it->second;
            if (auto it = run.counters.find("host_cpu_s_per_GiB"); it != run.counters.end())
                f.host_cpu = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    struct Figures {
        double bytes_per_second = 0;
        double p50_us = 0;
        double p99_us = 0;
        double client_cpu = 0;
        double host_cpu = 0;
    };
    std::map<std::string, Figures> figures;
};

// These names select the port in port_of, form the benchmark names and are the keys for the
// tables, so all those places have to agree.
const char* const kPaths[] = {"direct", "relay", "tunnel-udp", "tunnel-ice"};
const int kParallel[] = {8, 64};

}  // namespace

int main(int argc, char** argv) {
    // Everything runs inside a network of our own, loopback only: the ICE agents gather
    // 127.0.0.1 alone and nothing leaves the machine. The host device is forked before the
    // process has a second thread.
    const std::string outside = pelmora::test::enter_private_network();
    // A non-empty result is the reason the private network could not be set up. The other paths
    // still run; only the ICE host is not forked.
    if (!outside.empty()) std::printf("no private network (%s): the ICE path is left out\n", outside.c_str());
    ::signal(SIGPIPE, SIG_IGN);
    // Both key pairs are made before the fork, so the child has them in its copy of memory and no
    // key has to cross a pipe.
    const auto client_key = pelmora::DeviceKey::generate();
    const auto host_key = pelmora::DeviceKey::generate();
    IceHost ice_host;
    if (outside.empty()) ice_host = start_ice_host(host_key, client_key.public_key());

    for (const char* path : kPaths) {
        if (std::string(path) == "tunnel-ice" && ice_host.pid < 0) continue;
        // The iteration counts are fixed, so every path moves the same amount of data. UseRealTime
        // bases the rates on wall time, as the transfer happens on other threads than the one
        // being timed.
        benchmark::RegisterBenchmark((std::string("bulk/") + path).c_str(), bulk, std::string(path), 1)
            ->Iterations(6)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        if (std::string(path).starts_with("tunnel")) {
            for (int n : kParallel) {
                benchmark::RegisterBenchmark(("bulk" + std::to_string(n) + "/" + path).c_str(), bulk,
                                             std::string(path), n)
                    ->Iterations(3)
                    ->UseRealTime()
                    ->Unit(benchmark::kMillisecond);
            }
        }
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
    // Leaving here, before the Harness exists, closes the pipes with the process, so an ICE host
    // already forked sees end of file and exits too.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    harness = new Harness(client_key, host_key, ice_host);
    FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Ends the tunnels, the benchmark's own threads and the ICE host before ngtcp2's programs are
    // measured, so they do not compete for the CPU.
    delete harness;

    // ngtcp2's example client and server moving the same bytes, one stream over HTTP/3.
    std::vector<double> examples;
    if (pelmora::bench::examples_installed()) {
        auto ex = pelmora::bench::run_ngtcp2_examples(kBulkBytes, 5);
        if (!ex.failure.empty()) std::printf("ngtcp2 examples: %s\n", ex.failure.c_str());
        examples = ex.gbit;
    } else {
        std::printf("ngtcp2's example client and server are not installed\n");
    }
    std::sort(examples.begin(), examples.end());
    // The middle value of the sorted runs, index 2 of 5. 0 stands for no measurement and switches
    // off the comparison below.
    const double example_gbit = examples.empty() ? 0 : examples[examples.size() / 2];

    // operator[] adds a zeroed entry for an unknown name, so a benchmark that was filtered out or
    // failed reads as zeros here.
    auto get = [&](const std::string& name) { return reporter.figures[name]; };
    std::printf(
        "\nsame run, same target on 127.0.0.1; ratios to the direct connection and to the one-hop relay\n");
    std::printf("%-10s %12s %9s %9s | %9s %9s %9s %9s | %9s %9s %9s\n", "path", "bulk Gbit/s", "/direct",
                "/relay", "rtt p50us", "p99us", "/direct", "/relay", "1st p50us", "p99us", "/relay");
    const auto direct = std::make_pair(get("bulk/direct"), get("round_trip/direct"));
    const auto relay = std::make_tuple(get("bulk/relay"), get("round_trip/relay"), get("first_byte/relay"));
    for (const char* path : kPaths) {
        const auto b = get(std::string("bulk/") + path);
        // A zero rate means the bulk run did not take place or failed, so the path gets no row.
        if (b.bytes_per_second == 0) continue;
        const auto r = get(std::string("round_trip/") + path);
        const auto f = get(std::string("first_byte/") + path);
        // Bytes per second become Gbit/s by 8 / 1e9: 1.25e9 is printed as 10.00. In the bulk
        // ratios higher is better, in the time ratios lower.
        std::printf("%-10s %12.2f %9.2f %9.2f | %9.1f %9.1f %9.2f %9.2f | %9.1f %9.1f %9.2f\n", path,
                    b.bytes_per_second * 8 / 1e9, b.bytes_per_second / direct.first.bytes_per_second,
                    b.bytes_per_second / std::get<0>(relay).bytes_per_second, r.p50_us, r.p99_us,
                    r.p50_us / direct.second.p50_us, r.p50_us / std::get<1>(relay).p50_us, f.p50_us, f.p99_us,
                    f.p50_us / std::get<2>(relay).p50_us);
    }
    std::printf("\n%-10s %10s %10s %10s %14s %14s %12s\n", "tunnel", "1 conn", "8 conns", "64 conns",
                "client CPU s/GiB", "host CPU s/GiB", "1 / ngtcp2");
    for (const char* path : {"tunnel-udp", "tunnel-ice"}) {
        const auto one = get(std::string("bulk/") + path);
        if (one.bytes_per_second == 0) continue;
        const double gbit = one.bytes_per_second * 8 / 1e9;
        // The last column compares the single-connection rate with ngtcp2's: 4 Gbit/s beside 5
        // gives 0.80, and 0.00 means there was nothing to compare with.
        std::printf("%-10s %10.2f %10.2f %10.2f %16.2f %14.2f %12.2f\n", path, gbit,
                    get(std::string("bulk8/") + path).bytes_per_second * 8 / 1e9,
                    get(std::string("bulk64/") + path).bytes_per_second * 8 / 1e9, one.client_cpu,
                    one.host_cpu, example_gbit > 0 ? gbit / example_gbit : 0.0);
    }
    if (example_gbit > 0) std::printf("ngtcp2 examples (gtlsserver/gtlsclient): %.2f Gbit/s\n", example_gbit);
    return 0;
}
