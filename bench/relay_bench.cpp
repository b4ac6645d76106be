// Bulk throughput and round trip of a peer session on the relay path beside the direct path,
// with raw loopback TCP as the baseline, all in the same run on 127.0.0.1.
//
// The two ends run in two processes, each with its core runtime of its own, as two devices do:
// this process is the client, a child forked before any thread starts is the host. Both
// sessions come from connect_relayable and accept_one over a signaling channel between the two
// processes (a socket pair carrying the signals' JSON): the direct one on ICE (a lan pair on
// loopback), the relay one with ICE made to fail and both sides joined through a small relay
// WebSocket service on a thread of this process. Prints the medians of the run and their
// ratios, relay beside direct, at the end.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "link/ice/peer.h"
#include "link/quic/quic.h"
#include "link/session.h"
#include "protocol/messages.h"
#include "protocol/one_peer.h"
#include "protocol/signaling.h"
#include "runtime/runtime.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using pelmora::ClientSession;
using pelmora::HostSession;
using pelmora::Result;
using pelmora::Signal;

constexpr size_t kBulk = 8 * 1024 * 1024;  // bytes per bulk iteration
constexpr size_t kPiece = 64 * 1024;
constexpr int kRoundTrips = 64;  // round trips per timed iteration

// ---- A relay WebSocket service: pairs two tokens, forwards Binary messages ----

class BenchRelay {
public:
    // Serves on `listening`, a TCP socket already bound to 127.0.0.1 and listening.
    explicit BenchRelay(int listening) : acceptor_(ioc_, tcp::v4(), listening) {
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(ioc_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~BenchRelay() {
        asio::post(ioc_, [this] {
            beast::error_code ec;
            acceptor_.close(ec);
            for (auto& [token, peer] : peers_) beast::get_lowest_layer(peer->ws).close();
            peers_.clear();
        });
        ioc_.stop();
        thread_.join();
    }

    // Binary messages forwarded so far and their bytes (batches of datagrams).
    uint64_t messages() const { return messages_.load(); }
    uint64_t message_bytes() const { return message_bytes_.load(); }

private:
    struct Peer : std::enable_shared_from_this<Peer> {
        explicit Peer(tcp::socket s) : ws(std::move(s)) {}
        websocket::stream<beast::tcp_stream> ws;
        std::deque<std::vector<uint8_t>> out;
        bool writing = false;

        void send(std::vector<uint8_t> m) {
            out.push_back(std::move(m));
            if (!writing) next();
        }
        void next() {
            if (out.empty()) {
                writing = false;
                return;
            }
            writing = true;
            ws.binary(true);
            ws.async_write(asio::buffer(out.front()),
                           [self = shared_from_this()](beast::error_code ec, size_t) {
                               self->out.pop_front();
                               if (ec) {
                                   self->out.clear();
                                   self->writing = false;
                                   return;
                               }
                               self->next();
                           });
        }
    };

    static std::string partner_of(const std::string& token) {
        std::string p = token;
        p.back() = p.back() == 'a' ? 'b' : 'a';
        return p;
    }

    asio::awaitable<void> serve(std::shared_ptr<Peer> peer) {
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        auto [ec, n] = co_await http::async_read(peer->ws.next_layer(), buffer, request,
                                                 asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        const std::string target(request.target());
        const size_t t = target.find("?t=");
        if (t == std::string::npos) co_return;
        const std::string token = target.substr(t + 3);
        auto [accept_ec] = co_await peer->ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
        if (accept_ec) co_return;
        peers_[token] = peer;
        for (auto& m : waiting_[token]) peer->send(std::move(m));
        waiting_.erase(token);
        for (;;) {
            beast::flat_buffer message;
            auto [read_ec, size] = co_await peer->ws.async_read(message, asio::as_tuple(asio::use_awaitable));
            if (read_ec) break;
            const auto data = message.cdata();
            messages_.fetch_add(1);
            message_bytes_.fetch_add(data.size());
            std::vector<uint8_t> bytes(static_cast<const uint8_t*>(data.data()),
                                       static_cast<const uint8_t*>(data.data()) + data.size());
            auto partner = peers_.find(partner_of(token));
            if (partner != peers_.end()) {
                partner->second->send(std::move(bytes));
            } else {
                waiting_[partner_of(token)].push_back(std::move(bytes));
            }
        }
        peers_.erase(token);
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            boost::system::error_code nodelay_ec;
            socket.set_option(tcp::no_delay(true), nodelay_ec);
            asio::co_spawn(ioc_, serve(std::make_shared<Peer>(std::move(socket))), asio::detached);
        }
    }

    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<uint64_t> messages_{0};
    std::atomic<uint64_t> message_bytes_{0};
    std::map<std::string, std::shared_ptr<Peer>> peers_;               // relay thread only
    std::map<std::string, std::deque<std::vector<uint8_t>>> waiting_;  // relay thread only
};

// A TCP socket on 127.0.0.1 listening on a port of the system's choice, made before the fork
// so that both processes know the relay's address; -1 when the system refuses.
int listen_on_loopback(uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// ---- Signaling between the two processes ----

// One end of a signaling channel to the other process over a connected stream socket: each
// signal crosses as its JSON text behind a 4-byte length. An in-process pair does the
// channel's queueing and concurrency; two tasks on the runtime pump its far end to and from
// the socket.
std::shared_ptr<pelmora::Signaling> socket_signaling(int fd) {
    using Socket = asio::local::stream_protocol::socket;
    auto [near_end, far_end] = pelmora::mem_signaling_pair();
    auto socket = std::make_shared<Socket>(pelmora::runtime_context(), asio::local::stream_protocol(), fd);
    pelmora::spawn_on_runtime([](std::shared_ptr<pelmora::Signaling> far,
                                 std::shared_ptr<Socket> out) -> asio::awaitable<void> {
        for (;;) {
            auto signal = co_await far->recv();
            if (!signal) co_return;
            const std::string text = pelmora::signal_to_json(*signal);
            const uint32_t size = htonl(static_cast<uint32_t>(text.size()));
            std::string frame(reinterpret_cast<const char*>(&size), sizeof size);
            frame += text;
            auto [ec, n] =
                co_await asio::async_write(*out, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
        }
    }(far_end, socket));
    pelmora::spawn_on_runtime(
        [](std::shared_ptr<pelmora::Signaling> far, std::shared_ptr<Socket> in) -> asio::awaitable<void> {
            constexpr uint32_t kMaxSignal = 1 << 20;
            for (;;) {
                uint32_t size = 0;
                auto [ec, n] = co_await asio::async_read(*in, asio::buffer(&size, sizeof size),
                                                         asio::as_tuple(asio::use_awaitable));
                if (ec || ntohl(size) > kMaxSignal) co_return;
                std::string text(ntohl(size), '\0');
                auto [body_ec, m] =
                    co_await asio::async_read(*in, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
                if (body_ec) co_return;
                auto signal = pelmora::parse_signal(text);
                if (!signal) {
                    std::fprintf(stderr, "bad signal from the other process: %s\n",
                                 signal.error().describe().c_str());
                    co_return;
                }
                auto delivered = co_await far->send(std::move(*signal));
                if (!delivered) co_return;
            }
        }(std::move(far_end), std::move(socket)));
    return near_end;
}

// One end of a signaling channel that also plays the service's part for relay-socket: it
// grants the relay to both ends. Tokens carry the granting side's `side` letter so that the
// two processes never hand out the same one.
class GrantingEnd final : public pelmora::Signaling {
public:
    GrantingEnd(std::shared_ptr<pelmora::Signaling> inner, uint16_t relay_port, char side)
        : inner_(std::move(inner)), side_(side) {
        url_ = "ws://127.0.0.1:";
        url_ += std::to_string(relay_port);
        url_ += "/relay";
    }

    asio::awaitable<Result<void>> send(Signal signal) override {
        if (const auto* ask = signal.get_if<Signal::RelaySocket>()) {
            // Built by appending: GCC 12 warns (-Wrestrict, a false positive) on a literal
            // prepended to a temporary string.
            std::string token(1, side_);
            token += std::to_string(next_++);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                own_grant_ = Signal(Signal::RelayGrant{ask->sid, url_, token + 'a', 60});
            }
            Signal to_peer = Signal::RelayGrant{ask->sid, url_, token + 'b', 60};
            auto op = inner_->send(std::move(to_peer));
            co_return co_await std::move(op);
        }
        auto op = inner_->send(std::move(signal));
        co_return co_await std::move(op);
    }

    asio::awaitable<Result<Signal>> recv() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (own_grant_) {
                Signal grant = std::move(*own_grant_);
                own_grant_.reset();
                co_return grant;
            }
        }
        auto op = inner_->recv();
        co_return co_await std::move(op);
    }

private:
    std::shared_ptr<pelmora::Signaling> inner_;
    std::string url_;
    char side_;
    std::atomic<int> next_{0};
    std::mutex mutex_;
    std::optional<Signal> own_grant_;  // guarded by mutex_
};

// ---- The two ends ----

// What both processes know from before the fork.
struct Setup {
    std::optional<pelmora::DeviceKey> client_key;
    std::optional<pelmora::DeviceKey> host_key;
    uint16_t relay_port = 0;
    int direct_fd = -1;  // this process's end of the direct session's signaling
    int relay_fd = -1;   // this process's end of the relay session's signaling
};

Setup& setup() {
    static Setup s;
    return s;
}

pelmora::IceConfig loopback_ice(bool drop_all) {
    pelmora::IceConfig ice;
    ice.host_only = true;
    ice.local_addresses = {"127.0.0.1"};
    ice.drop_all_datagrams = drop_all;
    return ice;
}

// On the relay path ICE is made to fail; a short limit lets the relay take over soon.
std::chrono::seconds ice_limit(bool relay_path) { return relay_path ? 1s : 6s; }

asio::awaitable<void> host_bulk(pelmora::QuicStream s) {
    std::vector<uint8_t> buf(kPiece);
    size_t got = 0;
    for (;;) {
        auto n = co_await s.read_some(buf);
        if (!n || *n == 0) co_return;
        got += *n;
        while (got >= kBulk) {
            got -= kBulk;
            const uint8_t ack = 1;
            auto w = co_await s.write_all(std::span(&ack, 1));
            if (!w) co_return;
        }
    }
}

asio::awaitable<void> host_echo(pelmora::QuicStream s) {
    uint8_t b = 0;
    for (;;) {
        auto n = co_await s.read_some(std::span(&b, 1));
        if (!n || *n == 0) co_return;
        auto w = co_await s.write_all(std::span(&b, 1));
        if (!w) co_return;
    }
}

// The host's side of one session: accepts it, then serves the bulk and echo streams the
// client opens, for as long as the process lives.
asio::awaitable<void> host_session(std::shared_ptr<pelmora::Signaling> sig, bool relay_path) {
    const Setup& s = setup();
    pelmora::OnePeer directory(s.client_key->public_key().id(), s.client_key->public_key());
    auto offer = co_await sig->recv();
    if (!offer) co_return;  // the client never asked for this session
    auto accept =
        pelmora::session::accept_one(sig, directory, *s.host_key, std::move(*offer), loopback_ice(false),
                                     {pelmora::Mode::Session}, pelmora::HostPolicy{}, ice_limit(relay_path));
    auto accepted = co_await std::move(accept);
    if (!accepted) {
        std::fprintf(stderr, "host: session did not come up: %s\n", accepted.error().describe().c_str());
        co_return;
    }
    static std::vector<HostSession> kept;  // runtime thread only; the sessions last the process
    kept.push_back(std::move(*accepted));
    const auto conn = kept.back().link.connection;
    for (int i = 0; i < 2; ++i) {
        auto stream = co_await conn->accept_bi();
        if (!stream) co_return;
        uint8_t kind = 0;
        auto k = co_await stream->read_exact(std::span(&kind, 1));
        if (!k || *k != 1) co_return;
        pelmora::spawn_on_runtime(kind == 'b' ? host_bulk(std::move(*stream))
                                              : host_echo(std::move(*stream)));
    }
}

// The host process: serves both sessions until the client process closes `life` (or ends).
[[noreturn]] void run_host(int life) {
    const Setup& s = setup();
    pelmora::spawn_on_runtime(
        host_session(std::make_shared<GrantingEnd>(socket_signaling(s.direct_fd), s.relay_port, 'h'), false));
    pelmora::spawn_on_runtime(
        host_session(std::make_shared<GrantingEnd>(socket_signaling(s.relay_fd), s.relay_port, 'h'), true));
    char byte = 0;
    while (::read(life, &byte, 1) < 0 && errno == EINTR) {}
    std::_Exit(0);
}

struct Link {
    std::optional<ClientSession> client;
    std::optional<pelmora::QuicStream> bulk;  // the host acknowledges every kBulk bytes
    std::optional<pelmora::QuicStream> echo;  // the host echoes every byte
};

std::unique_ptr<Link> open_link(bool relay_path) {
    const Setup& s = setup();
    std::shared_ptr<pelmora::Signaling> sig = std::make_shared<GrantingEnd>(
        socket_signaling(relay_path ? s.relay_fd : s.direct_fd), s.relay_port, 'c');
    const auto host_id = s.host_key->public_key().id();
    pelmora::OnePeer directory(host_id, s.host_key->public_key());
    auto connected = pelmora::block_on(pelmora::session::connect_relayable(
        sig, directory, *s.client_key, host_id, loopback_ice(relay_path), pelmora::Mode::Session, true,
        std::nullopt, ice_limit(relay_path)));
    if (!connected) {
        std::fprintf(stderr, "session did not come up: %s\n", connected.error().describe().c_str());
        return nullptr;
    }
    auto link = std::make_unique<Link>();
    link->client.emplace(std::move(*connected));
    const auto want = relay_path ? pelmora::PathKind::Relay : pelmora::PathKind::Lan;
    if (link->client->path != want) {
        std::fprintf(stderr, "unexpected path %s\n", pelmora::path_kind_name(link->client->path));
        return nullptr;
    }
    const bool opened = pelmora::block_on([](Link& link) -> asio::awaitable<bool> {
        for (const uint8_t kind : {uint8_t('b'), uint8_t('e')}) {
            auto s = co_await link.client->link.connection->open_bi();
            if (!s) co_return false;
            auto w = co_await s->write_all(std::span(&kind, 1));
            if (!w) co_return false;
            (kind == 'b' ? link.bulk : link.echo).emplace(std::move(*s));
        }
        co_return true;
    }(*link));
    if (!opened) return nullptr;
    return link;
}

Link* link_for(bool relay_path) {
    static std::map<bool, std::unique_ptr<Link>> links;
    auto& slot = links[relay_path];
    if (!slot) slot = open_link(relay_path);
    return slot.get();
}

// ---- Benchmarks ----

void quic_bulk(benchmark::State& state, bool relay_path) {
    Link* link = link_for(relay_path);
    if (!link) {
        state.SkipWithError("no session");
        return;
    }
    for (auto _ : state) {
        const bool ok = pelmora::block_on([](pelmora::QuicStream& s) -> asio::awaitable<bool> {
            std::vector<uint8_t> piece(kPiece, 0x5a);
            for (size_t sent = 0; sent < kBulk; sent += kPiece) {
                auto w = co_await s.write_all(piece);
                if (!w) co_return false;
            }
            uint8_t ack = 0;
            auto r = co_await s.read_exact(std::span(&ack, 1));
            co_return r.ok() && *r == 1;
        }(*link->bulk));
        if (!ok) {
            state.SkipWithError("transfer failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}

void quic_round_trip(benchmark::State& state, bool relay_path) {
    Link* link = link_for(relay_path);
    if (!link) {
        state.SkipWithError("no session");
        return;
    }
    for (auto _ : state) {
        const double seconds = pelmora::block_on([](pelmora::QuicStream& s) -> asio::awaitable<double> {
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < kRoundTrips; ++i) {
                uint8_t b = static_cast<uint8_t>(i);
                auto w = co_await s.write_all(std::span(&b, 1));
                if (!w) co_return -1;
                auto r = co_await s.read_exact(std::span(&b, 1));
                if (!r) co_return -1;
            }
            co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }(*link->echo));
        if (seconds < 0) {
            state.SkipWithError("echo failed");
            return;
        }
        state.SetIterationTime(seconds);
    }
}

// Raw loopback TCP: a connected pair and a thread that drains or echoes.
struct TcpPair {
    asio::io_context ctx;
    tcp::socket client{ctx};
    tcp::socket server{ctx};
    std::thread peer;

    explicit TcpPair(bool echo) {
        tcp::acceptor acceptor(ctx, {asio::ip::make_address_v4("127.0.0.1"), 0});
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
        client.set_option(tcp::no_delay(true));
        server.set_option(tcp::no_delay(true));
        peer = std::thread([this, echo] {
            std::vector<uint8_t> buf(kPiece);
            size_t got = 0;
            for (;;) {
                boost::system::error_code ec;
                const size_t n = server.read_some(asio::buffer(buf, echo ? 1 : buf.size()), ec);
                if (ec) return;
                if (echo) {
                    asio::write(server, asio::buffer(buf, n), ec);
                    if (ec) return;
                    continue;
                }
                got += n;
                while (got >= kBulk) {
                    got -= kBulk;
                    const uint8_t ack = 1;
                    asio::write(server, asio::buffer(&ack, 1), ec);
                    if (ec) return;
                }
            }
        });
    }
    ~TcpPair() {
        boost::system::error_code ec;
        client.shutdown(tcp::socket::shutdown_both, ec);
        peer.join();
    }
};

void tcp_bulk(benchmark::State& state) {
    TcpPair pair(false);
    std::vector<uint8_t> piece(kPiece, 0x5a);
    for (auto _ : state) {
        for (size_t sent = 0; sent < kBulk; sent += kPiece) asio::write(pair.client, asio::buffer(piece));
        uint8_t ack = 0;
        asio::read(pair.client, asio::buffer(&ack, 1));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}

void tcp_round_trip(benchmark::State& state) {
    TcpPair pair(true);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kRoundTrips; ++i) {
            uint8_t b = static_cast<uint8_t>(i);
            asio::write(pair.client, asio::buffer(&b, 1));
            asio::read(pair.client, asio::buffer(&b, 1));
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" && !run.error_occurred) {
                const std::string name = run.run_name.function_name;
                medians[name] = run.GetAdjustedRealTime();  // per iteration, in the run's unit
                if (run.counters.count("bytes_per_second")) rates[name] = run.counters.at("bytes_per_second");
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> medians;
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    // Everything the host process needs is made before the fork, while this process has no
    // thread but its own: the keys, the signaling sockets, the relay's listening socket.
    Setup& s = setup();
    s.client_key.emplace(pelmora::DeviceKey::generate());
    s.host_key.emplace(pelmora::DeviceKey::generate());
    int direct[2] = {-1, -1};
    int relayed[2] = {-1, -1};
    int life[2] = {-1, -1};
    const int listening = listen_on_loopback(s.relay_port);
    if (listening < 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, direct) != 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, relayed) != 0 || ::pipe2(life, O_CLOEXEC) != 0) {
        std::perror("relay_bench: set-up");
        return 1;
    }
    const pid_t host = ::fork();
    if (host < 0) {
        std::perror("relay_bench: fork");
        return 1;
    }
    if (host == 0) {
        ::close(listening);
        ::close(direct[0]);
        ::close(relayed[0]);
        ::close(life[1]);
        s.direct_fd = direct[1];
        s.relay_fd = relayed[1];
        run_host(life[0]);
    }
    ::close(direct[1]);
    ::close(relayed[1]);
    ::close(life[0]);
    s.direct_fd = direct[0];
    s.relay_fd = relayed[0];
    std::optional<BenchRelay> relay_service;
    relay_service.emplace(listening);

    // Bulk is timed on the wall clock (the benchmark thread mostly waits); a round-trip
    // iteration is kRoundTrips echoes of one byte, timed by hand.
    auto tune = [](benchmark::internal::Benchmark* b, benchmark::TimeUnit unit) {
        b->Repetitions(3)->ReportAggregatesOnly(true)->MinTime(0.3)->Unit(unit);
    };
    tune(benchmark::RegisterBenchmark("bulk/tcp", tcp_bulk)->UseRealTime(), benchmark::kMillisecond);
    tune(benchmark::RegisterBenchmark("bulk/direct", quic_bulk, false)->UseRealTime(),
         benchmark::kMillisecond);
    tune(benchmark::RegisterBenchmark("bulk/relay", quic_bulk, true)->UseRealTime(), benchmark::kMillisecond);
    tune(benchmark::RegisterBenchmark("rtt/tcp", tcp_round_trip)->UseManualTime(), benchmark::kMicrosecond);
    tune(benchmark::RegisterBenchmark("rtt/direct", quic_round_trip, false)->UseManualTime(),
         benchmark::kMicrosecond);
    tune(benchmark::RegisterBenchmark("rtt/relay", quic_round_trip, true)->UseManualTime(),
         benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    // Ending this process closes the pipe too, so the host never outlives it.
    auto stop_host = [&] {
        ::close(life[1]);
        ::waitpid(host, nullptr, 0);
    };
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        stop_host();
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    stop_host();

    auto rate = [&](const char* name) {
        auto it = reporter.rates.find(name);
        return it == reporter.rates.end() ? 0.0 : it->second;
    };
    auto time = [&](const char* name) {
        auto it = reporter.medians.find(name);
        return it == reporter.medians.end() ? 0.0 : it->second;
    };
    std::printf("\nmedians of this run\n");
    std::printf("%-10s %14s %14s %14s\n", "", "tcp", "direct", "relay");
    std::printf("%-10s %11.0f MB/s %9.0f MB/s %9.0f MB/s\n", "bulk", rate("bulk/tcp") / 1e6,
                rate("bulk/direct") / 1e6, rate("bulk/relay") / 1e6);
    std::printf("%-10s %12.1f us %12.1f us %12.1f us\n", "rtt", time("rtt/tcp") / kRoundTrips,
                time("rtt/direct") / kRoundTrips, time("rtt/relay") / kRoundTrips);
    if (rate("bulk/tcp") > 0 && rate("bulk/direct") > 0) {
        std::printf("\nbulk throughput: direct %.3f x tcp, relay %.3f x tcp, relay %.3f x direct\n",
                    rate("bulk/direct") / rate("bulk/tcp"), rate("bulk/relay") / rate("bulk/tcp"),
                    rate("bulk/relay") / rate("bulk/direct"));
    }
    if (rate("bulk/direct") > 0) {
        std::printf("relay path bulk: %.0f MB/s beside direct %.0f MB/s: %.3f x direct\n",
                    rate("bulk/relay") / 1e6, rate("bulk/direct") / 1e6,
                    rate("bulk/relay") / rate("bulk/direct"));
    }
    if (relay_service->messages() > 0) {
        std::printf("relay messages: %llu, %.0f bytes each on average\n",
                    static_cast<unsigned long long>(relay_service->messages()),
                    static_cast<double>(relay_service->message_bytes()) /
                        static_cast<double>(relay_service->messages()));
    }
    if (time("rtt/tcp") > 0 && time("rtt/direct") > 0) {
        std::printf("round trip:      direct %.2f x tcp, relay %.2f x tcp, relay %.2f x direct\n",
                    time("rtt/direct") / time("rtt/tcp"), time("rtt/relay") / time("rtt/tcp"),
                    time("rtt/relay") / time("rtt/direct"));
    }
    return 0;
}
