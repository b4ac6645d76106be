// The QUIC endpoint over a real ICE path on loopback (two libnice agents), both keys pinned,
// on the core runtime as the peer link runs it.

#include <gtest/gtest.h>

#include "link/datagram_socket.h"
#include "link/ice/peer.h"
#include "link/quic/quic.h"
#include "runtime/runtime.h"
#include "support/async_test.h"
#include "support/ice_fixtures.h"
#include "support/run_coro.h"
#include "support/stream_helpers.h"

namespace pelmora {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::bytes;
using test::TaskGroup;

constexpr uint64_t kMiB = 1024 * 1024;

// Keeps both agents' sides and the two links made from them under one pointer, so the path lasts
// as long as the test holds it. Members are destroyed in reverse order, so the links go before the
// sides.
struct IceLinks {
    test::IceSide client_side, host_side;
    IceLink client, host;
};

// Two agents on loopback, connected; the client's is the controlling one.
std::unique_ptr<IceLinks> connect_ice() {
    auto a = test::make_side(test::loopback_config());
    auto b = test::make_side(test::loopback_config());
    // A side that could not be made gives a null result with no failure recorded here; the
    // caller's ASSERT_TRUE(links) is what stops the test.
    if (!a || !b) return nullptr;
    // Each agent is given the other's params. The results have two layers, and both must be tested
    // before the double dereference below: the outer one may be empty, and the inner one may hold
    // no link.
    auto pair = test::connect_pair(*a, true, b->params, *b, a->params, 10s);
    if (!pair.a || !pair.b || !*pair.a || !*pair.b) {
        ADD_FAILURE() << "ICE did not connect";
        return nullptr;
    }
    return std::make_unique<IceLinks>(IceLinks{std::move(*a), std::move(*b), **pair.a, **pair.b});
}

class QuicOverIce : public ::testing::Test {
protected:
    DeviceKey client_key = DeviceKey::generate();
    DeviceKey host_key = DeviceKey::generate();

    // Runs after the test body has returned, so the body's `links` is already destroyed and what
    // is checked is that the agents really closed after it.
    void TearDown() override { EXPECT_TRUE(test::wait_agents_closed()) << "an ICE agent was left open"; }
};

TEST_F(QuicOverIce, PinnedTransfersAndBye) {
    auto links = connect_ice();
    ASSERT_TRUE(links);
    EXPECT_EQ(links->client.path, PathKind::Lan);
    // The path is expected to be Lan, which makes this false, but that check does not stop the
    // test. Both configurations get the same flag, so the two ends agree on it either way.
    const bool relay = links->client.path == PathKind::Relay;
    uint64_t one_stream = 0;
    uint64_t many_streams = 0;
    std::optional<CloseReason> host_saw;
    const bool finished = test::run_for(90s, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto host_ep = QuicEndpoint::create(ex, links->host.conn,
                                            server_config(host_key, client_key.public_key(), relay));
        auto client_ep = QuicEndpoint::create(ex, links->client.conn, nullptr);
        EXPECT_TRUE(host_ep.ok() && client_ep.ok());
        // gtest's ASSERT macros contain a plain return, which a coroutine may not have, so checks
        // in here are an EXPECT followed by a co_return.
        if (!host_ep || !client_ep) co_return;
        std::shared_ptr<QuicConnection> host;
        TaskGroup group(ex);
        group.spawn([&]() -> asio::awaitable<void> {
            auto conn = co_await (*host_ep)->accept();
            EXPECT_TRUE(conn.ok());
            if (!conn) co_return;
            auto shaken = co_await (*conn)->handshake();
            EXPECT_TRUE(shaken.ok());
            host = *conn;
            // Every stream: a pattern named by its first byte, counted and answered with "ok".
            TaskGroup serving(ex);
            for (;;) {
                auto s = co_await host->accept_bi();
                // The only way out of this loop is a failed accept_bi, which comes when the client
                // closes the connection after its last reply.
                if (!s) break;
                serving.spawn(
                    [&, s = std::make_shared<QuicStream>(std::move(*s))]() -> asio::awaitable<void> {
                        uint8_t seed = 0;
                        auto got = co_await s->read_exact(std::span(&seed, 1));
                        EXPECT_TRUE(got.ok());
                        auto n = co_await test::recv_pattern(*s, seed);
                        EXPECT_TRUE(n.ok()) << n.error().describe();
                        // Seed 0 is the one large stream; seeds 1 to 50 add up in the other
                        // counter. The seed byte itself is read before this and is not in either
                        // count.
                        if (n) (seed == 0 ? one_stream : many_streams) += *n;
                        auto wrote = co_await s->write_all(bytes("ok"));
                        EXPECT_TRUE(wrote.ok());
                        auto done = co_await s->finish();
                        EXPECT_TRUE(done.ok());
                    });
            }
            co_await serving.wait();
            host_saw = co_await host->closed();
        });
        auto config = client_config(client_key, host_key.public_key(), relay);
        auto client = co_await (*client_ep)->connect(config, placeholder_peer_addr(), "pelmora");
        EXPECT_TRUE(client.ok()) << client.error().describe();
        if (client) {
            TaskGroup streams(ex);
            // `seed` is a parameter, so it lives in the coroutine's frame and the span over it
            // stays valid while the write waits. The captures are reached through the lambda
            // object, so `send` must outlive every task made from it; streams.wait() below sees to
            // that.
            auto send = [&](uint8_t seed, uint64_t size) -> asio::awaitable<void> {
                auto s = co_await (*client)->open_bi();
                EXPECT_TRUE(s.ok());
                if (!s) co_return;
                auto wrote = co_await s->write_all(std::span(&seed, 1));
                EXPECT_TRUE(wrote.ok());
                auto sent = co_await test::send_pattern(*s, seed, size);
                EXPECT_TRUE(sent.ok());
                auto done = co_await s->finish();
                EXPECT_TRUE(done.ok());
                // The host answers only after it has read the whole pattern, so once all replies
                // are in, closing the connection can cut off no data.
                auto reply = co_await test::read_all(*s);
                EXPECT_EQ(reply.ok() ? *reply : reply.error().describe(), "ok");
            };
            streams.spawn(send(0, 64 * kMiB));
            for (uint8_t i = 1; i <= 50; ++i) streams.spawn(send(i, kMiB / 2));
            co_await streams.wait();
            const auto stats = (*client)->stats();
            // The payload is 64 MiB plus 50 halves of a MiB, 89 MiB in all; the seed bytes and the
            // packet overhead must bring the datagram total above that.
            EXPECT_GT(stats.bytes_sent, 89 * kMiB);
            EXPECT_GT(stats.rtt.count(), 0);
            (*client)->close(0, "bye");
        }
        co_await group.wait();
    }());
    EXPECT_TRUE(finished);
    EXPECT_EQ(one_stream, 64 * kMiB);
    EXPECT_EQ(many_streams, 50 * kMiB / 2);
    ASSERT_TRUE(host_saw.has_value());
    EXPECT_EQ(*host_saw, (CloseReason{CloseReason::Origin::Peer, true, 0, "bye"}));
}

TEST_F(QuicOverIce, HostWithAnotherKeyIsRefused) {
    auto links = connect_ice();
    ASSERT_TRUE(links);
    // The host presents this key while the client still pins host_key, so it is the client that
    // refuses.
    const DeviceKey stranger = DeviceKey::generate();
    const bool finished = test::run_for(30s, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto host_ep = QuicEndpoint::create(ex, links->host.conn,
                                            server_config(stranger, client_key.public_key(), false));
        auto client_ep = QuicEndpoint::create(ex, links->client.conn, nullptr);
        EXPECT_TRUE(host_ep.ok() && client_ep.ok());
        if (!host_ep || !client_ep) co_return;
        TaskGroup group(ex);
        group.spawn([&]() -> asio::awaitable<void> {
            auto conn = co_await (*host_ep)->accept();
            EXPECT_TRUE(conn.ok());
            if (!conn) co_return;
            auto shaken = co_await (*conn)->handshake();
            // A handshake that wrongly succeeds is turned into a different error, so the
            // comparison fails without reading error() from a good result.
            EXPECT_EQ(shaken.ok() ? CoreError::closed() : shaken.error(), CoreError::peer_auth());
        });
        auto config = client_config(client_key, host_key.public_key(), false);
        auto client = co_await (*client_ep)->connect(config, placeholder_peer_addr(), "pelmora");
        EXPECT_EQ(client.ok() ? CoreError::closed() : client.error(), CoreError::peer_auth());
        co_await group.wait();
        // Read only after the host's task has ended, when the client's refusal has reached it: the
        // close comes from the peer and carries the TLS alert.
        auto seen = (*host_ep)->last_close();
        EXPECT_TRUE(seen && seen->origin == CloseReason::Origin::Peer &&
                    seen->tls_alert() == GNUTLS_A_BAD_CERTIFICATE);
    }());
    EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace pelmora
