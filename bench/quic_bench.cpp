// The QUIC endpoint on loopback: bulk throughput of one stream and the round trip of one
// byte (median and 99th percentile), beside raw TCP on loopback and beside ngtcp2's own
// example server and client (GnuTLS build), all measured in the same run. Each side of a
// connection runs on its own thread with its own io_context, as two processes would.
// Our socket hands the connection one datagram per send, as the ICE and relay paths take
// them; ngtcp2's examples batch datagrams with UDP segmentation offload and HTTP/3 on top,
// so they pay fewer system calls per byte.
//
//   quic_bench [--mib N] [--rounds R] [--pings P] [--no-examples]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gnutls/gnutls.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "link/datagram_socket.h"
#include "link/quic/quic.h"
#include "ngtcp2_examples.h"
#include "udp_datagram_conn.h"

namespace {

namespace asio = boost::asio;
using namespace pelmora;
using Clock = std::chrono::steady_clock;

// Defaults for a run without arguments. parse() fills one of these and the measurements read it by
// const reference, so they all work with the same sizes and counts.
struct Options {
    // parse() sets this to a whole number of MiB, at least one; the default is 536,870,912 bytes.
    uint64_t bytes = 512ull << 20;  // per bulk transfer
    int rounds = 5;                 // bulk transfers; the median counts
    int pings = 5000;               // one-byte round trips
    // Setting this to true is not enough to run the examples: main() also requires both programs
    // to be installed.
    bool examples = true;
};

struct Bulk {
    std::vector<double> gbit;  // one per round
    // Sorts a copy, so the samples stay in the order they were taken. Five rounds give index 2,
    // the true middle; an even count gives the upper of the two middle values, for instance index
    // 2 of four. No samples give 0.
    [[nodiscard]] double median() const {
        auto v = gbit;
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    }
};

struct Pings {
    std::vector<double> us;  // one per round trip
    // Takes the sample at index p times the count, rounded down, without interpolation: with 5000
    // samples 0.5 picks index 2500 and 0.99 picks index 4950. The clamp to the last index keeps p
    // = 1 in range, and no samples give 0.
    [[nodiscard]] double percentile(double p) const {
        auto v = us;
        std::sort(v.begin(), v.end());
        if (v.empty()) return 0;
        return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
    }
};

// Decimal gigabits, not binary ones: 512 MiB in one second is 4,294,967,296 bits, or about 4.29.
// The duration must not be zero.
double gbit_per_s(uint64_t bytes, Clock::duration d) {
    return static_cast<double>(bytes) * 8 / std::chrono::duration<double>(d).count() / 1e9;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Ends the whole process with status 1 from any depth. The TCP half and parse() use this, while
// the QUIC half reports through QuicFigures::failure so that the TCP figures can still be printed.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "quic_bench: %s\n", what.c_str());
    std::exit(1);
}

// ---------------------------------------------------------------- raw TCP, blocking sockets

bool write_fully(int fd, const uint8_t* p, size_t n) {
    // A stream socket may accept fewer bytes than offered, so the pointer and the remaining count
    // advance by what was taken. A result of zero or below ends the attempt with false, and part
    // of the data may have gone out by then.
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// False also means that the peer closed before n bytes came. The echo thread in tcp_pings() relies
// on that to end its loop.
bool read_fully(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// A connected loopback pair: {client, server}.
std::pair<int, int> tcp_pair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so bind() lets the kernel choose a free one, and getsockname() below
    // writes it back into addr for connect() to use.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        die("tcp listener");
    }
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    // A single thread can connect before it accepts because the kernel completes the handshake
    // through the listen backlog; accept() then picks up the waiting connection.
    if (::connect(client, reinterpret_cast<sockaddr*>(&addr), len) != 0) die("tcp connect");
    const int server = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    const int one = 1;
    // Without TCP_NODELAY, Nagle's algorithm could hold back small writes and distort the one-byte
    // round trips.
    for (int fd : {client, server}) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return {client, server};
}

// Uses a fresh connection per round, and a failure ends the program, so a returned result holds
// exactly o.rounds samples. There is no warm-up transfer here, unlike in client().
Bulk tcp_bulk(const Options& o) {
    Bulk out;
    for (int round = 0; round < o.rounds; ++round) {
        auto [client, server] = tcp_pair();
        std::thread sink([server = server] {
            std::vector<uint8_t> buf(256 * 1024);
            // Reads until the client's shutdown() shows up as end of stream, and only then sends
            // the one-byte answer.
            while (::read(server, buf.data(), buf.size()) > 0) {}
            const uint8_t done = 'k';
            write_fully(server, &done, 1);
            ::close(server);
        });
        std::vector<uint8_t> chunk(1 << 20, 0x5a);
        const auto start = Clock::now();
        // The last write is cut to what remains. sent may step past o.bytes after it, which just
        // ends the loop.
        for (uint64_t sent = 0; sent < o.bytes; sent += chunk.size()) {
            if (!write_fully(client, chunk.data(), std::min<uint64_t>(chunk.size(), o.bytes - sent)))
                die("tcp write");
        }
        ::shutdown(client, SHUT_WR);
        uint8_t reply = 0;
        // The clock stops when the answer arrives, so the time covers the receiver draining all
        // the data and not merely the sender filling socket buffers.
        if (!read_fully(client, &reply, 1)) die("tcp reply");
        out.gbit.push_back(gbit_per_s(o.bytes, Clock::now() - start));
        sink.join();
        ::close(client);
    }
    return out;
}

// One connection serves all the pings, and a new one starts after the previous echo is back, so
// there is one byte in flight at a time.
Pings tcp_pings(const Options& o) {
    auto [client, server] = tcp_pair();
    std::thread echo([server = server] {
        uint8_t b = 0;
        while (read_fully(server, &b, 1) && write_fully(server, &b, 1)) {}
        ::close(server);
    });
    Pings out;
    for (int i = 0; i < o.pings; ++i) {
        // The value wraps after 255, so ping 256 sends 0 again. The echo overwrites b and is not
        // compared with what was sent.
        uint8_t b = static_cast<uint8_t>(i);
        const auto start = Clock::now();
        if (!write_fully(client, &b, 1) || !read_fully(client, &b, 1)) die("tcp ping");
        out.us.push_back(micros(Clock::now() - start));
    }
    ::close(client);
    // The client end must be closed before this join: the echo thread is blocked in a read and
    // leaves its loop when it sees the end of stream.
    echo.join();
    return out;
}

// ---------------------------------------------------------------- the QUIC endpoint

struct QuicFigures {
    Bulk bulk;
    Pings pings;
    std::string failure;
};

// One stream: 'B' then bulk bytes up to the end, answered with one byte; or 'P' then one-byte
// pings, each echoed.
asio::awaitable<void> serve_stream(std::shared_ptr<QuicStream> s) {
    uint8_t kind = 0;
    auto got = co_await s->read_exact(std::span(&kind, 1));
    if (!got || *got == 0) co_return;
    if (kind == 'B') {
        std::vector<uint8_t> buf(256 * 1024);
        for (;;) {
            auto n = co_await s->read_some(buf);
            // An error and a read of zero bytes both end the drain, and the answer is attempted in
            // either case.
            if (!n || *n == 0) break;
        }
        const uint8_t done = 'k';
        auto wrote = co_await s->write_all(std::span(&done, 1));
        (void)wrote;
        auto finished = co_await s->finish();
        (void)finished;
    } else {
        uint8_t b = 0;
        for (;;) {
            auto n = co_await s->read_exact(std::span(&b, 1));
            if (!n || *n == 0) break;
            auto wrote = co_await s->write_all(std::span(&b, 1));
            if (!wrote) break;
        }
    }
}

// Serves one connection. The endpoint and connection live in this coroutine's frame, so it must
// stay suspended here for as long as the streams need them.
asio::awaitable<void> host(std::shared_ptr<bench::UdpDatagramConn> link,
                           std::shared_ptr<const ServerConfig> config) {
    auto ex = co_await asio::this_coro::executor;
    auto endpoint = QuicEndpoint::create(ex, link, std::move(config));
    if (!endpoint) co_return;
    auto conn = co_await (*endpoint)->accept();
    if (conn) {
        auto shaken = co_await (*conn)->handshake();
        while (shaken) {
            auto s = co_await (*conn)->accept_bi();
            if (!s) break;
            // Streams are spawned rather than awaited so that the loop can go straight back to
            // accepting. They share this executor, which one thread runs, so they take turns and
            // need no locks.
            asio::co_spawn(ex, serve_stream(std::make_shared<QuicStream>(std::move(*s))), asio::detached);
        }
        auto reason = co_await (*conn)->closed();
        (void)reason;
    }
    (void)link->close();
}

// Drives the whole measurement from the client's side: bulk rounds first, then pings on one
// further stream of the same connection. The references o and out must outlive the coroutine;
// quic() ensures it by keeping both until client_ctx.run() returns.
asio::awaitable<void> client(std::shared_ptr<bench::UdpDatagramConn> link,
                             std::shared_ptr<const ClientConfig> config, const Options& o, QuicFigures& out) {
    auto ex = co_await asio::this_coro::executor;
    auto endpoint = QuicEndpoint::create(ex, link);
    if (!endpoint) {
        out.failure = endpoint.error().describe();
        co_return;
    }
    auto conn = co_await (*endpoint)->connect(std::move(config), placeholder_peer_addr(), "pelmora");
    if (!conn) {
        out.failure = conn.error().describe();
        (void)link->close();
        co_return;
    }
    std::vector<uint8_t> chunk(1 << 20, 0x5a);
    // The first transfer warms up the congestion window and is not counted.
    for (int round = -1; round < o.rounds && out.failure.empty(); ++round) {
        auto s = co_await (*conn)->open_bi();
        if (!s) {
            out.failure = s.error().describe();
            break;
        }
        const uint8_t kind = 'B';
        auto head = co_await s->write_all(std::span(&kind, 1));
        // The clock starts after the kind byte has been written, so opening the stream and that
        // write are left out of the time.
        const auto start = Clock::now();
        // The warm-up sends an eighth: 64 MiB by default. With --mib 1 it is 128 KiB, less than
        // one chunk, which the min() below handles.
        const uint64_t total = round < 0 ? o.bytes / 8 : o.bytes;
        for (uint64_t sent = 0; head && sent < total; sent += chunk.size()) {
            auto wrote =
                co_await s->write_all(std::span(chunk).first(std::min<uint64_t>(chunk.size(), total - sent)));
            if (!wrote) out.failure = wrote.error().describe();
            if (!wrote) break;
        }
        // Ending the sending side is what lets serve_stream() see the end of the data and answer;
        // waiting for the answer without it would leave both sides waiting.
        auto finished = co_await s->finish();
        uint8_t reply = 0;
        auto got = co_await s->read_exact(std::span(&reply, 1));
        if (!finished || !got || *got != 1) {
            // Keeps the more precise text if a write has already recorded one.
            if (out.failure.empty()) out.failure = "bulk transfer did not complete";
            break;
        }
        if (round >= 0) out.bulk.gbit.push_back(gbit_per_s(total, Clock::now() - start));
    }
    auto s = co_await (*conn)->open_bi();
    if (s) {
        const uint8_t kind = 'P';
        auto head = co_await s->write_all(std::span(&kind, 1));
        for (int i = 0; head && i < o.pings; ++i) {
            uint8_t b = static_cast<uint8_t>(i);
            // Each ping is timed from before its write until its echo is read, the same span as in
            // tcp_pings().
            const auto start = Clock::now();
            auto wrote = co_await s->write_all(std::span(&b, 1));
            auto got = co_await s->read_exact(std::span(&b, 1));
            if (!wrote || !got || *got != 1) {
                out.failure = "ping lost";
                break;
            }
            out.pings.us.push_back(micros(Clock::now() - start));
        }
    }
    (*conn)->close(0, "bye");
    // The link is closed after the connection reports its end, so it is still there while the
    // connection shuts down.
    auto reason = co_await (*conn)->closed();
    (void)reason;
    (void)link->close();
}

// Builds both ends in this process. Each side gets its own key and the other's public key, and
// each link is tied to the io_context that runs its coroutine.
QuicFigures quic(const Options& o) {
    const DeviceKey client_key = DeviceKey::generate();
    const DeviceKey host_key = DeviceKey::generate();
    asio::io_context host_ctx;
    asio::io_context client_ctx;
    auto [client_link, host_link] = bench::udp_pair(client_ctx.get_executor(), host_ctx.get_executor());
    QuicFigures out;
    // Spawning just queues the coroutine: nothing runs until run() is called on its context
    // further down.
    asio::co_spawn(host_ctx, host(host_link, server_config(host_key, client_key.public_key(), false)),
                   asio::detached);
    asio::co_spawn(client_ctx,
                   client(client_link, client_config(client_key, host_key.public_key(), false), o, out),
                   asio::detached);
    // The coroutines hold their own references by now. Dropping these two leaves the links'
    // lifetime to the coroutines instead of stretching it to the end of this function.
    client_link.reset();
    host_link.reset();
    std::thread host_thread([&] { host_ctx.run(); });
    // The client runs on the calling thread, so out is written and later read on the same thread
    // and needs no lock. run() returns once its context has no work left.
    client_ctx.run();
    host_thread.join();
    return out;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Advances i past the value so that the loop does not take it for an option. Text that is
        // not a number reads as 0, which the callers raise to 1.
        auto value = [&]() -> long {
            if (i + 1 >= argc) die("missing value for " + a);
            return std::strtol(argv[++i], nullptr, 10);
        };
        if (a == "--mib") {
            // Counts below 1 become 1, so there is at least one sample to take a median of; "--mib
            // 64" gives 67,108,864 bytes.
            o.bytes = static_cast<uint64_t>(std::max(1L, value())) << 20;
        } else if (a == "--rounds") {
            o.rounds = static_cast<int>(std::max(1L, value()));
        } else if (a == "--pings") {
            o.pings = static_cast<int>(std::max(1L, value()));
        } else if (a == "--no-examples") {
            o.examples = false;
        } else {
            die("unknown argument " + a);
        }
    }
    return o;
}

}  // namespace

// The measurements run one after another, so they do not compete with each other for processor
// time. A QUIC or examples failure is printed and the tables still follow.
int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    ::signal(SIGPIPE, SIG_IGN);
    std::printf("one stream, %llu MiB per transfer, %d transfers (median); %d one-byte round trips\n",
                static_cast<unsigned long long>(o.bytes >> 20), o.rounds, o.pings);
    const Bulk tcp_b = tcp_bulk(o);
    const Pings tcp_p = tcp_pings(o);
    const QuicFigures q = quic(o);
    if (!q.failure.empty()) std::printf("QUIC endpoint: %s\n", q.failure.c_str());
    // Stays empty when the examples are switched off or not installed. That drops their table row
    // and does not count as a failure.
    std::optional<bench::ExampleFigures> ex;
    if (o.examples && bench::examples_installed()) {
        ex = bench::run_ngtcp2_examples(o.bytes, o.rounds);
        if (!ex->failure.empty()) std::printf("ngtcp2 examples: %s\n", ex->failure.c_str());
    }

    // Divisor of the throughput ratios. It rests on at least one sample, because parse() enforces
    // one round and a TCP failure would have ended the program.
    const double base = tcp_b.median();
    std::printf("\n%-34s %12s %14s\n", "bulk throughput, one stream", "Gbit/s", "ratio to TCP");
    std::printf("%-34s %12.2f %14.2f\n", "raw TCP loopback", base, 1.0);
    std::printf("%-34s %12.2f %14.3f\n", "QUIC endpoint over UDP loopback", q.bulk.median(),
                q.bulk.median() / base);
    if (ex && !ex->gbit.empty()) {
        // Wrapped in a Bulk so that the examples' median follows the same rule as the other two
        // rows.
        const double median = Bulk{ex->gbit}.median();
        std::printf("%-34s %12.2f %14.3f\n", "ngtcp2 examples (gtlsserver/-client)", median, median / base);
    }
    const double base_p50 = tcp_p.percentile(0.5);
    std::printf("\n%-34s %10s %10s %14s\n", "one-byte round trip", "p50 us", "p99 us", "p50 / TCP p50");
    std::printf("%-34s %10.1f %10.1f %14.2f\n", "raw TCP loopback", base_p50, tcp_p.percentile(0.99), 1.0);
    std::printf("%-34s %10.1f %10.1f %14.2f\n", "QUIC endpoint over UDP loopback", q.pings.percentile(0.5),
                q.pings.percentile(0.99), q.pings.percentile(0.5) / base_p50);
    if (ex) std::printf("(ngtcp2's example client has no request-response mode to time a round trip)\n");
    // The status is 1 if the QUIC run or an examples run that took place recorded a failure, even
    // though figures were printed.
    return q.failure.empty() && (!ex || ex->failure.empty()) ? 0 : 1;
}
