// Tunnels end to end: TCP clients on the tunnel's loopback port, a pinned QUIC connection over an
// in-memory datagram link on the core runtime, the host serving the streams to real TCP servers
// on 127.0.0.1.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <array>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "link/datagram_socket.h"
#include "link/tunnel.h"
#include "runtime/runtime.h"
#include "support/async_test.h"
#include "support/mem_datagram.h"
#include "support/pattern.h"
#include "support/tcp_peers.h"

namespace pelmora {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;
using test::eventually;
using test::kPatience;
using test::TcpTestClient;
using test::TcpTestServer;

constexpr uint64_t kMiB = 1024 * 1024;

// Where the host connects each target byte.
class MapResolver final : public TargetResolver {
public:
    explicit MapResolver(std::map<uint8_t, tcp::endpoint> targets) : targets_(std::move(targets)) {}
    // An unknown byte gives an empty result, which is how a test makes a host that serves nothing
    // for that target.
    std::optional<tcp::endpoint> resolve(uint8_t target) const override {
        auto it = targets_.find(target);
        if (it == targets_.end()) return std::nullopt;
        return it->second;
    }

private:
    std::map<uint8_t, tcp::endpoint> targets_;
};

// Everything of one client/host pair that lives on the runtime.
struct Peers {
    // Declared first and so destroyed last, after this struct has let go of the endpoints and
    // connections that work on its two ends.
    std::unique_ptr<test::MemDatagramLink> link;
    std::shared_ptr<QuicEndpoint> client_endpoint, host_endpoint;
    std::shared_ptr<QuicConnection> client, host;
};

// Builds both ends with each side pinned to the other's fresh key. Failures are thrown because a
// gtest ASSERT contains a plain return, which a coroutine does not allow; the exception comes out
// in the Rig constructor.
asio::awaitable<std::unique_ptr<Peers>> connect_peers() {
    auto executor = co_await asio::this_coro::executor;
    const auto client_key = DeviceKey::generate();
    const auto host_key = DeviceKey::generate();
    auto peers = std::make_unique<Peers>();
    peers->link = std::make_unique<test::MemDatagramLink>(executor);
    // The host has to exist before the client connects, so that somebody is there to answer the
    // client's first datagrams.
    peers->host_endpoint = *QuicEndpoint::create(executor, peers->link->b(),
                                                 server_config(host_key, client_key.public_key(), false));
    peers->client_endpoint = *QuicEndpoint::create(executor, peers->link->a());
    auto client = co_await peers->client_endpoint->connect(
        client_config(client_key, host_key.public_key(), false), placeholder_peer_addr(), "pelmora");
    if (!client) throw std::runtime_error("client connect: " + client.error().describe());
    peers->client = *client;
    auto host = co_await peers->host_endpoint->accept();
    if (!host) throw std::runtime_error("host accept: " + host.error().describe());
    peers->host = *host;
    // The client's connect has already completed, but the host side is awaited as well, so a Rig
    // starts with both ends ready for streams.
    auto handshake = co_await peers->host->handshake();
    if (!handshake) throw std::runtime_error("host handshake: " + handshake.error().describe());
    co_return peers;
}

// Drops the runtime-owned objects on the runtime and lets their closing traffic run.
asio::awaitable<void> drop_peers(std::unique_ptr<Peers> peers) {
    // Happens inside the coroutine, so the destructors run on the runtime instead of the test's
    // thread. The wait after it gives work they set off a chance to finish.
    peers.reset();
    co_await test::sleep_for(20ms);
}

// Runs detached, so it takes its arguments by value and keeps them alive itself. The flag is
// shared for the same reason: it can be set even after the Rig is gone. It turns true only once
// serve_streams has returned.
asio::awaitable<void> serve_then_flag(std::shared_ptr<QuicConnection> host, Mode mode,
                                      std::shared_ptr<const TargetResolver> resolver,
                                      std::shared_ptr<std::atomic<bool>> done) {
    co_await serve_streams(std::move(host), mode, std::move(resolver));
    *done = true;
}

// Exists so that the counters are read on the runtime, where the link does its work, and not from
// the test's thread at the same time. The first figure is client to host, as the client's endpoint
// sits on end a.
asio::awaitable<std::pair<test::MemLinkStats, test::MemLinkStats>> link_stats(test::MemDatagramLink* link) {
    co_return std::pair{link->stats_a_to_b(), link->stats_b_to_a()};
}

// Closing the link, like reading its counters, is done on the runtime.
asio::awaitable<void> close_link(test::MemDatagramLink* link) {
    link->close();
    co_return;
}

// A client and a host joined by QUIC, the host serving streams in `host_mode` to `targets`.
class Rig {
public:
    // An empty result from run_for means the time ran out. Throwing from a constructor means the
    // destructor does not run, so ~Rig can count on peers_ being set.
    Rig(Mode host_mode, std::map<uint8_t, tcp::endpoint> targets) {
        auto connected = test::run_for(kPatience, connect_peers());
        if (!connected) throw std::runtime_error("peers did not connect");
        peers_ = std::move(*connected);
        // The serving coroutine gets its own reference to the host connection; the Rig keeps
        // another so that tests can inspect or close it.
        spawn_on_runtime(serve_then_flag(peers_->host, host_mode,
                                         std::make_shared<MapResolver>(std::move(targets)), host_done_));
    }

    // The order matters: the Rig's tunnel reference goes first, then the host closes its
    // connection, which lets serve_streams return and give up its reference, and only then are the
    // peers dropped on the runtime.
    ~Rig() {
        tunnel_.reset();
        peers_->host->close(0, "test over");
        block_on(drop_peers(std::move(peers_)));
    }

    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // Opens the tunnel, which takes over the client's connection and endpoint.
    Result<std::shared_ptr<Tunnel>> open(Mode mode, std::string_view bind = "127.0.0.1",
                                         std::optional<RdpCredentials> rdp = std::nullopt) {
        // Moves the client's connection and endpoint out of the Rig, so open() can be called once
        // per Rig. Tests that need raw streams use client() and do not open a tunnel.
        TunnelSession session{std::move(peers_->client), std::move(peers_->client_endpoint), PathKind::Lan,
                              std::move(rdp)};
        auto opened =
            test::run_for(kPatience, Tunnel::open(std::move(session), asio::ip::make_address(bind), mode));
        // Two kinds of failure are kept apart: running out of time is thrown, while an error from
        // Tunnel::open itself goes back to the caller to be examined.
        if (!opened) throw std::runtime_error("Tunnel::open did not finish");
        // The first star unwraps the time limit's optional, the second the Result. The Rig keeps
        // this extra reference, so a test that wants the tunnel to die must also call
        // forget_tunnel().
        if (opened->ok()) tunnel_ = **opened;
        return std::move(*opened);
    }

    // For tests in which opening is only preparation: an error becomes an exception with its
    // description.
    std::shared_ptr<Tunnel> open_or_fail(Mode mode) {
        auto opened = open(mode);
        if (!opened) throw std::runtime_error("Tunnel::open: " + opened.error().describe());
        return *opened;
    }

    // Lets go of the rig's own reference to the tunnel.
    void forget_tunnel() { tunnel_.reset(); }

    // Holds a null pointer once open() has been called, since the tunnel owns the connection from
    // then on.
    [[nodiscard]] const std::shared_ptr<QuicConnection>& client() const { return peers_->client; }
    [[nodiscard]] const std::shared_ptr<QuicConnection>& host() const { return peers_->host; }
    [[nodiscard]] bool host_done() const { return host_done_->load(); }
    // Waits for the runtime to answer, so it must be called from the test's thread and not from a
    // coroutine on the runtime.
    [[nodiscard]] std::pair<test::MemLinkStats, test::MemLinkStats> link_stats() const {
        return block_on(pelmora::link_stats(peers_->link.get()));
    }
    void lose_link() { block_on(close_link(peers_->link.get())); }

private:
    std::unique_ptr<Peers> peers_;
    std::shared_ptr<Tunnel> tunnel_;
    std::shared_ptr<std::atomic<bool>> host_done_ = std::make_shared<std::atomic<bool>>(false);
};

// The same seed and size give the same text, so a reply can be compared with what was sent. Size 0
// gives an empty string.
std::string pattern_text(uint64_t seed, size_t size) {
    std::string text(size, '\0');
    test::fill_pattern(std::span(reinterpret_cast<uint8_t*>(text.data()), size), seed, 0);
    return text;
}

// Opens a stream on `connection`, writes `first` and then "x", and reports how the host answered:
// the bytes it sent until the end of its side, or nothing when the stream failed first.
asio::awaitable<std::optional<std::string>> raw_stream(std::shared_ptr<QuicConnection> connection,
                                                       uint8_t first) {
    auto opened = co_await connection->open_bi();
    if (!opened) co_return std::nullopt;
    QuicStream stream = std::move(*opened);
    // The first byte of a stream names the target, and the "x" after it is payload that a refusing
    // host must not answer.
    const std::array<uint8_t, 2> head{first, 'x'};
    const std::span<const uint8_t> head_bytes(head);
    auto wrote = co_await stream.write_all(head_bytes);
    if (!wrote) co_return std::nullopt;
    std::string answer;
    std::array<uint8_t, 256> buffer;
    const std::span<uint8_t> space(buffer);
    for (;;) {
        auto n = co_await stream.read_some(space);
        // A failed read and a clean end are reported differently: a reset stream gives no value,
        // while a host that ends its side without sending gives an empty string.
        if (!n) co_return std::nullopt;
        if (*n == 0) break;
        answer.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    co_return answer;
}

// Writes to `stream` until a write fails (the host stopped our sending); whether one did.
asio::awaitable<bool> writes_get_refused(std::shared_ptr<QuicConnection> connection, uint8_t first) {
    auto opened = co_await connection->open_bi();
    // A stream that never opened is not a refusal, so it must not count as one.
    if (!opened) co_return false;
    QuicStream stream = std::move(*opened);
    std::array<uint8_t, 512> piece{};
    piece[0] = first;
    const std::span<const uint8_t> bytes(piece);
    // The host's request to stop reaches us some time after the first write, so early writes may
    // well succeed. Up to 200 pieces with pauses of 5 ms allow at least a second for it, and only
    // a failed write counts.
    for (int i = 0; i < 200; ++i) {
        auto wrote = co_await stream.write_all(bytes);
        if (!wrote) co_return true;
        co_await test::sleep_for(5ms);
    }
    co_return false;
}

TEST(TunnelStreams, CarriesBytesBothWaysAndCountsThem) {
    TcpTestServer echo(TcpTestServer::Behaviour::Echo);
    Rig rig(Mode::Session, {{1, echo.endpoint()}});
    auto tunnel = rig.open_or_fail(Mode::Session);
    EXPECT_NE(tunnel->local_port(), 0);
    EXPECT_EQ(tunnel->path(), PathKind::Lan);
    EXPECT_FALSE(tunnel->is_closed());

    auto client = TcpTestClient::connect(tunnel->local_port());
    ASSERT_TRUE(client);
    const std::string sent = pattern_text(7, 4 * kMiB);
    // Pieces of changing sizes, written while the echo is read back.
    std::thread writer([&] {
        // The sizes include tiny pieces, large ones and the three values around 8192. One cycle is
        // 190133 bytes, so 4 MiB takes 22 full cycles, then 1, 3 and 8191 bytes, and a last piece
        // that std::min cuts to 3183.
        static constexpr size_t kSizes[] = {1, 3, 8191, 8192, 8193, 65536, 100000, 17};
        size_t at = 0;
        for (size_t round = 0; at < sent.size(); ++round) {
            const size_t n = std::min(kSizes[round % std::size(kSizes)], sent.size() - at);
            if (!client->send_all(std::string_view(sent).substr(at, n))) break;
            at += n;
        }
        // Ends our direction even after a failed send. The echo server then sees the end and
        // closes its side, which is what read_to_end waits for.
        client->shutdown_send();
    });
    // Has to run while the writer is still sending: if nobody read the echo, the buffers and
    // windows along the way would fill up and the writer would stall.
    auto echoed = client->read_to_end(30s);
    // Joined before the assertion below, because ASSERT returns from the test on failure and
    // destroying a joinable thread terminates the process.
    writer.join();
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->size(), sent.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of pattern.
    EXPECT_TRUE(*echoed == sent) << "echoed bytes differ";

    // The figures are the datagram bytes the link carried, once it has fallen quiet.
    uint64_t carried = 0;
    // Quiet means that two samples, at least 100 ms apart, show the same total. The first pass
    // compares with 0 and so cannot succeed after traffic, which means there are at least two
    // passes.
    EXPECT_TRUE(eventually([&] {
        std::this_thread::sleep_for(100ms);
        auto [up, down] = rig.link_stats();
        const uint64_t now = up.bytes_sent + down.bytes_sent;
        const bool quiet = now == carried;
        carried = now;
        return quiet;
    }));
    auto [up, down] = rig.link_stats();
    const TunnelStats stats = tunnel->stats();
    // Strictly more than the payload, because packet headers, encryption and acknowledgements are
    // counted too.
    EXPECT_GT(stats.bytes_up, 4 * kMiB);
    EXPECT_GT(stats.bytes_down, 4 * kMiB);
    // The tunnel counts at the client's end. Upwards that is what was sent into the link;
    // downwards it is what was delivered, so a datagram lost on the way would not be counted.
    EXPECT_EQ(stats.bytes_up, up.bytes_sent);
    EXPECT_EQ(stats.bytes_down, down.bytes_delivered);
    EXPECT_FALSE(tunnel->is_closed());
}

TEST(TunnelStreams, ThousandShortConnectionsInARow) {
    TcpTestServer echo(TcpTestServer::Behaviour::Echo);
    Rig rig(Mode::Session, {{1, echo.endpoint()}});
    auto tunnel = rig.open_or_fail(Mode::Session);
    // Far more than the host's limit of open streams: each closed stream makes room again.
    for (int i = 0; i < 1000; ++i) {
        auto client = TcpTestClient::connect(tunnel->local_port());
        ASSERT_TRUE(client) << "connection " << i;
        const std::string request = "request " + std::to_string(i);
        ASSERT_TRUE(client->send_all(request));
        client->shutdown_send();
        // Waits for the end of the connection, not just for the reply, so each round is over for
        // the client before the next begins.
        auto reply = client->read_to_end();
        ASSERT_TRUE(reply) << "connection " << i;
        ASSERT_EQ(*reply, request);
    }
    // Exactly one connection to the target for each local one: none is shared, retried or opened
    // ahead of need.
    EXPECT_EQ(echo.accepted(), 1000u);
    // The server may notice its last close slightly after the client has read the end, so this is
    // polled.
    EXPECT_TRUE(eventually([&] { return echo.open_connections() == 0; }));
    EXPECT_FALSE(tunnel->is_closed());
}

TEST(TunnelStreams, HalfClosedClientStillGetsTheReply) {
    struct Case {
        const char* name;
        size_t size;
    } cases[] = {
        // The stream carries only the target byte and ends: the host's server reads the end.
        {"connect and close at once", 0},
        {"one byte", 1},
        {"more than a stream window", 9 * kMiB},
    };
    // This server answers only after it has read the end of the request. If the tunnel failed to
    // pass the half close on, no reply would come and read_to_end would run out of time.
    TcpTestServer server(TcpTestServer::Behaviour::ReplyAfterEnd);
    Rig rig(Mode::Session, {{1, server.endpoint()}});
    auto tunnel = rig.open_or_fail(Mode::Session);
    uint64_t expected_received = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = TcpTestClient::connect(tunnel->local_port());
        ASSERT_TRUE(client);
        // The size doubles as the seed, which gives each case different content.
        const std::string request = pattern_text(c.size, c.size);
        ASSERT_TRUE(client->send_all(request));
        client->shutdown_send();
        auto reply = client->read_to_end(30s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->size(), request.size());
        EXPECT_TRUE(*reply == request);
        expected_received += c.size;
        // The counter runs across the cases: 0, then 1, then 9437185. No polling is needed, as a
        // complete reply means the server has already read the whole request.
        EXPECT_EQ(server.bytes_received(), expected_received);
    }
    EXPECT_EQ(server.accepted(), std::size(cases));
}

TEST(TunnelStreams, HostsHalfCloseLeavesTheClientsDirectionOpen) {
    // The reverse of the previous test: here the target ends its direction first and goes on
    // reading.
    TcpTestServer server(TcpTestServer::Behaviour::GreetThenHalfClose);
    Rig rig(Mode::Session, {{1, server.endpoint()}});
    auto tunnel = rig.open_or_fail(Mode::Session);
    auto client = TcpTestClient::connect(tunnel->local_port());
    ASSERT_TRUE(client);
    // The greeting, then the end of the host's direction.
    auto greeting = client->read_to_end();
    ASSERT_TRUE(greeting);
    EXPECT_EQ(*greeting, "hello");
    // Our direction still carries bytes until we end it.
    const std::string upload = pattern_text(3, 300 * 1024);
    ASSERT_TRUE(client->send_all(upload));
    // Polled because send_all returning means only that the local socket took the bytes, not that
    // they reached the server.
    EXPECT_TRUE(eventually([&] { return server.bytes_received() == upload.size(); }));
    // The greeting's direction ended long ago, yet the connection must still be there: one
    // finished direction must not close the other.
    EXPECT_EQ(server.open_connections(), 1u);
    client->shutdown_send();
    EXPECT_TRUE(eventually([&] { return server.open_connections() == 0; }));
}

TEST(TunnelStreams, TargetByteDecidesWhatTheHostServes) {
    TcpTestServer echo(TcpTestServer::Behaviour::Echo);
    // A port that refuses connections: a listener that is closed again.
    const uint16_t closed_port = [] {
        // Port 0 lets the system pick a free port. The acceptor is destroyed on return, so nothing
        // listens there when the host tries to connect.
        asio::io_context ctx;
        tcp::acceptor a(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        return a.local_endpoint().port();
    }();
    const tcp::endpoint nowhere(asio::ip::make_address("127.0.0.1"), closed_port);
    struct Case {
        const char* name;
        Mode host_mode;
        std::map<uint8_t, tcp::endpoint> targets;
        Mode tunnel_mode;
        bool reaches_echo;
    };
    // The two rows with mismatched modes map both target bytes to the echo server. A refusal there
    // can only come from the host's mode, not from a missing target.
    const Case cases[] = {
        {"session stream to a session host", Mode::Session, {{1, echo.endpoint()}}, Mode::Session, true},
        {"share stream to a share host", Mode::Share, {{2, echo.endpoint()}}, Mode::Share, true},
        {"share stream to a session host",
         Mode::Session,
         {{1, echo.endpoint()}, {2, echo.endpoint()}},
         Mode::Share,
         false},
        {"session stream to a share host",
         Mode::Share,
         {{1, echo.endpoint()}, {2, echo.endpoint()}},
         Mode::Session,
         false},
        {"host that knows no target", Mode::Session, {}, Mode::Session, false},
        {"target that refuses the connection", Mode::Session, {{1, nowhere}}, Mode::Session, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The echo server is shared by all rows, so each one compares with the count at its own
        // start.
        const size_t accepted_before = echo.accepted();
        Rig rig(c.host_mode, c.targets);
        auto tunnel = rig.open_or_fail(c.tunnel_mode);
        auto client = TcpTestClient::connect(tunnel->local_port());
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->send_all("ping"));
        if (c.reaches_echo) {
            // The reply is exactly what the client sent, which shows that the host takes the
            // target byte off the stream and does not pass it to the server.
            EXPECT_EQ(client->read_exact(4), "ping");
            EXPECT_EQ(echo.accepted(), accepted_before + 1);
            continue;
        }
        // Refused: the host ends its side without a byte and stops ours, so the forwarding
        // ends and the local connection goes away.
        EXPECT_EQ(client->read_to_end(), "");
        EXPECT_TRUE(client->writes_fail_within(kPatience));
        EXPECT_EQ(echo.accepted(), accepted_before);
        // A refusal ends one stream only; the tunnel stays open for further connections.
        EXPECT_FALSE(tunnel->is_closed());
    }

    // Bytes that name no target at all, on streams of our own.
    for (const uint8_t first : {uint8_t{0}, uint8_t{3}, uint8_t{255}}) {
        SCOPED_TRACE("first byte " + std::to_string(first));
        // The resolver knows these bytes and would lead to the echo server, so the refusal has to
        // come from the byte itself. No tunnel is opened, which leaves client() usable for raw
        // streams.
        Rig rig(Mode::Session,
                {{0, echo.endpoint()}, {1, echo.endpoint()}, {3, echo.endpoint()}, {255, echo.endpoint()}});
        auto answer = test::run_for(kPatience, raw_stream(rig.client(), first));
        ASSERT_TRUE(answer);
        // Two optionals are nested here: the outer one is empty when time ran out, the inner one
        // when the stream failed. The expected value is an empty string, a clean end without a
        // byte.
        EXPECT_EQ(*answer, std::optional<std::string>(""));
        auto refused = test::run_for(kPatience, writes_get_refused(rig.client(), first));
        EXPECT_EQ(refused, std::optional<bool>(true));
    }
    // Only the two rows with reaches_echo set got through; none of the refused streams caused a
    // connection.
    EXPECT_EQ(echo.accepted(), 2u);
}

TEST(TunnelObject, DisconnectEndsEveryForwardingTask) {
    TcpTestServer echo(TcpTestServer::Behaviour::Echo);
    Rig rig(Mode::Session, {{1, echo.endpoint()}});
    auto tunnel = rig.open_or_fail(Mode::Session);
    std::vector<TcpTestClient> clients;
    for (int i = 0; i < 5; ++i) {
        auto client = TcpTestClient::connect(tunnel->local_port());
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->send_all("ping"));
        // A full round trip per client makes sure that forwarding is running on both ends before
        // the tunnel is closed, so the count of 5 below needs no polling.
        ASSERT_EQ(client->read_exact(4), "ping");
        clients.push_back(std::move(*client));
    }
    ASSERT_EQ(echo.open_connections(), 5u);

    tunnel->disconnect();
    // Checked without waiting: disconnect() marks the tunnel closed before it returns, while the
    // effects on the host take time and are polled below.
    EXPECT_TRUE(tunnel->is_closed());
    // Each local client reads the end at once; its next write ends the other direction,
    // and the forwarding task lets the connection go.
    for (auto& client : clients) {
        EXPECT_EQ(client.read_to_end(), "");
        EXPECT_TRUE(client.writes_fail_within(kPatience));
    }
    // The host's forwarding tasks ended too and closed their connections to the target.
    EXPECT_TRUE(eventually([&] { return echo.open_connections() == 0; }));
    EXPECT_TRUE(eventually([&] { return rig.host_done(); }));
    auto reason = rig.host()->close_reason();
    ASSERT_TRUE(reason);
    // Seen from the host, the close came from its peer and carries code 0 and the text "bye", so
    // it was an orderly goodbye and not a timeout.
    EXPECT_EQ(*reason, (CloseReason{CloseReason::Origin::Peer, true, 0, "bye"}));
    // The listener is gone.
    EXPECT_TRUE(
        eventually([&] { return TcpTestClient::connect_error(tunnel->local_port()) == ECONNREFUSED; }));

    // A second disconnect changes nothing, and the figures can still be read after the close.
    tunnel->disconnect();
    EXPECT_TRUE(tunnel->is_closed());
    EXPECT_GT(tunnel->stats().bytes_up, 0u);
}

TEST(TunnelObject, ClosedWhenTheHostGoesAway) {
    struct Case {
        const char* name;
        // The way the connection ends is the only difference between the rows; what the tunnel
        // must do afterwards is the same.
        std::function<void(Rig&)> end;
    };
    const Case cases[] = {
        {"host closes the connection", [](Rig& rig) { rig.host()->close(7, "host stops"); }},
        {"the link under the connection is lost", [](Rig& rig) { rig.lose_link(); }},
    };
    TcpTestServer echo(TcpTestServer::Behaviour::Echo);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(Mode::Session, {{1, echo.endpoint()}});
        auto tunnel = rig.open_or_fail(Mode::Session);
        auto client = TcpTestClient::connect(tunnel->local_port());
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->send_all("ping"));
        // Proves that the forwarding works before it is broken, so the end read below is caused by
        // c.end and not by a failed start.
        ASSERT_EQ(client->read_exact(4), "ping");
        EXPECT_FALSE(tunnel->is_closed());

        c.end(rig);
        // Polled, unlike after disconnect(), because the end starts elsewhere and the tunnel
        // learns of it through the runtime.
        EXPECT_TRUE(eventually([&] { return tunnel->is_closed(); }));
        EXPECT_EQ(client->read_to_end(), "");
        // The accept loop ended with the connection, so the port refuses connections.
        EXPECT_TRUE(
            eventually([&] { return TcpTestClient::connect_error(tunnel->local_port()) == ECONNREFUSED; }));
    }
}

TEST(TunnelObject, DroppingTheLastReferenceSaysBye) {
    Rig rig(Mode::Session, {});
    auto tunnel = rig.open_or_fail(Mode::Session);
    // Read now because the tunnel no longer exists when the port is checked at the end.
    const uint16_t port = tunnel->local_port();
    // Two references exist, the Rig's and the local one. Both have to go before the tunnel is
    // destroyed, and its destruction must close just as disconnect() does.
    rig.forget_tunnel();
    tunnel.reset();
    EXPECT_TRUE(eventually([&] { return rig.host()->close_reason().has_value(); }));
    EXPECT_EQ(rig.host()->close_reason(), (CloseReason{CloseReason::Origin::Peer, true, 0, "bye"}));
    EXPECT_TRUE(eventually([&] { return TcpTestClient::connect_error(port) == ECONNREFUSED; }));
}

TEST(TunnelObject, CredentialsArePresentTogetherOrNotAtAll) {
    struct Case {
        const char* name;
        std::optional<RdpCredentials> rdp;
    } cases[] = {
        {"host sent none", std::nullopt},
        {"host sent a sign-in", RdpCredentials{"pelmora-7f3a", "Xq2-once"}},
        {"host sent empty texts", RdpCredentials{"", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(Mode::Session, {});
        auto opened = rig.open(Mode::Session, "127.0.0.1", c.rdp);
        ASSERT_TRUE(opened.ok()) << opened.error().describe();
        auto& tunnel = *opened;
        // Stops the case on a mismatch, since the values are dereferenced below. Empty texts count
        // as present: a host that sent two empty strings must not look like one that sent nothing.
        ASSERT_EQ(tunnel->rdp_user().has_value(), c.rdp.has_value());
        ASSERT_EQ(tunnel->rdp_pass().has_value(), c.rdp.has_value());
        if (c.rdp) {
            EXPECT_EQ(*tunnel->rdp_user(), c.rdp->user);
            EXPECT_EQ(*tunnel->rdp_pass(), c.rdp->pass);
        }
    }
}

// Tries a real bind to ::1 on a free port. The overloads with an error code are used so that a
// machine without IPv6 gives false and not an exception.
bool ipv6_loopback_available() {
    asio::io_context ctx;
    boost::system::error_code error;
    tcp::acceptor a(ctx);
    a.open(tcp::v6(), error);
    if (!error) a.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), error);
    return !error;
}

TEST(TunnelObject, ListensOnLoopbackAddressesOnly) {
    struct Case {
        const char* bind;
        const char* error;  // nullptr: the tunnel opens there
    } cases[] = {
        {"127.0.0.1", nullptr},
        {"127.1.2.3", nullptr},
        {"::1", nullptr},
        {"0.0.0.0", "0.0.0.0 is not a loopback address"},
        {"192.0.2.1", "192.0.2.1 is not a loopback address"},
        {"::ffff:127.0.0.1", "::ffff:127.0.0.1 is not a loopback address"},
    };
    TcpTestServer echo(TcpTestServer::Behaviour::Echo);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bind);
        // Skips just this row where the machine has no IPv6 loopback; the others still run.
        if (std::string_view(c.bind) == "::1" && !ipv6_loopback_available()) continue;
        Rig rig(Mode::Session, {{1, echo.endpoint()}});
        auto opened = rig.open(Mode::Session, c.bind);
        if (c.error) {
            ASSERT_FALSE(opened.ok());
            EXPECT_EQ(opened.error(), CoreError::protocol(c.error));
            // The session went with the failed open, and its connection with it.
            EXPECT_TRUE(eventually([&] { return rig.host()->close_reason().has_value(); }));
            // Only the origin is checked; which code and text the dropped session closes with is
            // left open.
            EXPECT_EQ(rig.host()->close_reason()->origin, CloseReason::Origin::Peer);
            continue;
        }
        ASSERT_TRUE(opened.ok()) << opened.error().describe();
        auto client = TcpTestClient::connect((*opened)->local_port(), c.bind);
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->send_all("ping"));
        EXPECT_EQ(client->read_exact(4), "ping");
    }
}

// The listening socket of this process bound to 127.0.0.1:`port`, or -1.
int listener_fd(uint16_t port) {
    // Linux lists the open descriptors of the process here, each entry named by its number. Files
    // and pipes appear too, and so does the directory being read; getsockopt fails for those and
    // they are skipped.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        int listening = 0;
        socklen_t length = sizeof listening;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening) continue;
        sockaddr_in address{};
        // The getsockopt call used length for an int, so it has to be set to the size of the
        // address again before getsockname reads it.
        length = sizeof address;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
        if (address.sin_family == AF_INET && ntohs(address.sin_port) == port) return fd;
    }
    return -1;
}

// One failed accept ends the whole tunnel. The failure is real: the listening socket is shut
// down under the accept loop, so its next accept fails.
TEST(TunnelObject, FailedAcceptClosesTheTunnel) {
    Rig rig(Mode::Session, {});
    auto tunnel = rig.open_or_fail(Mode::Session);
    const int fd = listener_fd(tunnel->local_port());
    ASSERT_GE(fd, 0);
    // Shuts the socket down without closing it: the tunnel still owns the descriptor, and its
    // number cannot be reused for something else meanwhile. On Linux an accept on such a socket
    // fails.
    ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
    EXPECT_TRUE(eventually([&] { return tunnel->is_closed(); }));
    EXPECT_TRUE(eventually([&] { return rig.host()->close_reason().has_value(); }));
    // The reason differs from the "bye" of an ordinary disconnect, so the host can tell a broken
    // listener from a user who left.
    EXPECT_EQ(rig.host()->close_reason(), (CloseReason{CloseReason::Origin::Peer, true, 0, "listener gone"}));
}

// What a connection made by another user came to.
enum class OtherUserOutcome { ClosedWithoutAByte, GotBytes, NoAnswer, CouldNotConnect, CouldNotSwitchUser };

// Forks a child that becomes `uid` (tests run as root), connects to 127.0.0.1:`port`, sends
// "hello" and reads what comes back. Only system calls run in the child.
std::optional<OtherUserOutcome> connect_as(uid_t uid, uint16_t port) {
    const pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        // Uses _exit so that the child runs no exit handlers and flushes no buffers copied from
        // the test process.
        auto leave = [](OtherUserOutcome outcome) { ::_exit(static_cast<int>(outcome)); };
        // Groups go first and the user last, because giving up root first would take away the
        // right to change the others. Direct system calls are used since the C library's wrappers
        // coordinate all threads of a process, and after a fork only the calling thread exists in
        // the child.
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, uid, uid, uid) != 0 ||
            ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
            leave(OtherUserOutcome::CouldNotSwitchUser);
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            leave(OtherUserOutcome::CouldNotConnect);
        }
        // Limits the wait for an answer to 10 seconds, well inside the parent's 30, so a silent
        // tunnel is reported as NoAnswer and not as a killed child.
        const timeval patience{10, 0};
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        (void)::send(fd, "hello", 5, MSG_NOSIGNAL);
        char answer[16];
        const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
        // Closing with our bytes unread makes the tunnel's side reset the connection.
        if (n == 0 || (n < 0 && errno == ECONNRESET)) leave(OtherUserOutcome::ClosedWithoutAByte);
        // What remains is either data or another receive error, such as the timeout set above.
        leave(n > 0 ? OtherUserOutcome::GotBytes : OtherUserOutcome::NoAnswer);
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    int status = 0;
    // With WNOHANG the call returns 0 while the child is still running, so the parent can watch
    // the deadline. A child that overruns it is killed and then waited for, so no zombie is left.
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(10ms);
    }
    // A child ended by a signal has no exit status to decode, so there is no outcome to report.
    if (!WIFEXITED(status)) return std::nullopt;
    return static_cast<OtherUserOutcome>(WEXITSTATUS(status));
}

// On a shared machine another account must not reach the remote desktop through the tunnel:
// its connection is closed without a byte and never reaches the host, while this user's
// connections go on as before.
TEST(TunnelObject, RefusesConnectionsOfOtherUsers) {
    // Only root can switch the child to another user; elsewhere the test is skipped and not
    // failed.
    if (::geteuid() != 0) GTEST_SKIP() << "making a connection as another user needs root";
    constexpr uid_t kNobody = 65534;
    TcpTestServer echo(TcpTestServer::Behaviour::Echo);
    Rig rig(Mode::Session, {{1, echo.endpoint()}});
    auto tunnel = rig.open_or_fail(Mode::Session);

    EXPECT_EQ(connect_as(kNobody, tunnel->local_port()), OtherUserOutcome::ClosedWithoutAByte);
    // The refusal has to happen at the tunnel's own listener, before a stream is opened, so the
    // target never sees a connection.
    EXPECT_EQ(echo.accepted(), 0u);

    auto client = TcpTestClient::connect(tunnel->local_port());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send_all("ping"));
    EXPECT_EQ(client->read_exact(4), "ping");
    // Exactly one, the connection just made by this user; the refused one has not turned up late.
    EXPECT_EQ(echo.accepted(), 1u);
    EXPECT_FALSE(tunnel->is_closed());
}

// Parts of a millisecond are dropped, not rounded: 999999 ns gives 0 and 1234.5 ms gives 1234.
// Values beyond 32 bits keep their low bits, so 2^32 + 5 ms becomes 5. A negative time gives 0,
// where a bare conversion of -5 would give 4294967291.
TEST(TunnelFigures, RoundTripInWholeMilliseconds) {
    struct Case {
        std::chrono::nanoseconds rtt;
        uint32_t ms;
    } cases[] = {
        {0ns, 0},
        {999'999ns, 0},
        {1'000'000ns, 1},
        {1'234'500'000ns, 1234},
        {std::chrono::milliseconds((uint64_t{1} << 32) + 5), 5},
        {-5ms, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rtt_millis(c.rtt), c.ms) << c.rtt.count() << " ns";
    }
}

}  // namespace
}  // namespace pelmora
