// The QUIC endpoint between two devices over an in-memory datagram link, both keys pinned.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>

#include "quic.h"
#include "socket.h"
#include "support/mem_datagram.h"
#include "support/run_coro.h"
#include "support/test_certs.h"

namespace pelmora {
namespace {

namespace asio = boost::asio;
using test::make_identity;
using test::MemDatagramLink;
using test::TestIdentity;

// Holds one context, one in-memory link and two identities for a test. The context is declared
// before the link, which takes its executor, and is therefore destroyed after it.
class QuicLink : public ::testing::Test {
protected:
    asio::io_context ctx;
    MemDatagramLink link{ctx.get_executor()};
    TestIdentity client_id = make_identity();
    TestIdentity host_id = make_identity();

    std::shared_ptr<QuicEndpoint> endpoint(std::shared_ptr<DatagramConn> conn,
                                           std::shared_ptr<const ServerConfig> server = nullptr) {
        auto ep = QuicEndpoint::create(ctx.get_executor(), std::move(conn), std::move(server));
        EXPECT_TRUE(ep.ok());
        return *ep;
    }

    // Runs once the test body's endpoints are gone, but while the context and link still exist.
    void TearDown() override { test::settle(ctx); }
};

TEST_F(QuicLink, OneStreamEcho) {
    auto host = endpoint(link.b(), server_config(host_id.tls, client_id.public_key, false));
    auto client = endpoint(link.a());
    bool host_done = false;
    // The host runs detached and refers to locals of the test, so they must outlive it. The lambda
    // is passed uncalled, which lets co_spawn keep it alive along with its captures.
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            auto conn = co_await host->accept();
            EXPECT_TRUE(conn.ok());
            if (!conn) co_return;
            auto hs = co_await (*conn)->handshake();
            EXPECT_TRUE(hs.ok());
            auto stream = co_await (*conn)->accept_bi();
            EXPECT_TRUE(stream.ok()) << stream.error().describe();
            if (!stream) co_return;
            std::vector<uint8_t> buf(100);
            for (;;) {
                auto n = co_await stream->read(buf);
                EXPECT_TRUE(n.ok());
                // A read of zero bytes marks the end of the client's direction; until then each
                // chunk is echoed back.
                if (!n || *n == 0) break;
                auto w = co_await stream->write(std::span(buf).first(*n));
                EXPECT_TRUE(w.ok());
            }
            EXPECT_TRUE(stream->finish().ok());
            auto reason = co_await (*conn)->closed();
            EXPECT_EQ(reason.origin, CloseReason::Origin::Peer);
            EXPECT_EQ(reason.code, 0u);
            EXPECT_EQ(reason.reason, "bye");
            host_done = true;
        },
        asio::detached);
    test::run(ctx, [&]() -> asio::awaitable<void> {
        auto conn = co_await client->connect(client_config(client_id.tls, host_id.public_key, false),
                                             placeholder_peer_addr(), "pelmora");
        EXPECT_TRUE(conn.ok()) << conn.error().describe();
        if (!conn) co_return;
        auto stream = co_await (*conn)->open_bi();
        EXPECT_TRUE(stream.ok());
        const std::string hello = "hello over quic";
        auto wrote = co_await stream->write(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
        EXPECT_TRUE(wrote.ok());
        // The host echoes until the stream ends, so without this finish both sides would wait for
        // each other.
        EXPECT_TRUE(stream->finish().ok());
        std::string got;
        // Smaller than the 15-byte greeting, so the echo takes at least three reads (7 + 7 + 1)
        // and must be put together again.
        std::vector<uint8_t> buf(7);
        for (;;) {
            auto n = co_await stream->read(buf);
            EXPECT_TRUE(n.ok());
            if (!n || *n == 0) break;
            got.append(buf.begin(), buf.begin() + static_cast<long>(*n));
        }
        EXPECT_EQ(got, hello);
        (*conn)->close(0, "bye");
        auto reason = co_await (*conn)->closed();
        EXPECT_EQ(reason.origin, CloseReason::Origin::Local);
    }());
    test::run(ctx, [&]() -> asio::awaitable<void> {
        asio::steady_timer t(ctx);
        // The client's part can end before the host has seen the close. This keeps the context
        // running for up to 100 waits of 20 ms, about two seconds, and stops early once the host
        // is done.
        for (int i = 0; i < 100 && !host_done; ++i) {
            t.expires_after(std::chrono::milliseconds(20));
            co_await t.async_wait(asio::use_awaitable);
        }
    }());
    EXPECT_TRUE(host_done);
}

}  // namespace
}  // namespace pelmora
