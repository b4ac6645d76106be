// The QUIC endpoint between two devices over an in-memory datagram link, both keys pinned.

#include <exception>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "link/datagram_socket.h"
#include "link/quic/quic.h"
#include "runtime/async_notify.h"
#include "runtime/with_timeout.h"
#include "support/manual_clock.h"
#include "support/mem_datagram.h"
#include "support/pattern.h"
#include "support/run_coro.h"
#include "support/stream_helpers.h"

namespace pelmora {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::bytes;
using test::ManualTimeSource;
using test::MemDatagramLink;
using test::read_all;
using test::recv_pattern;
using test::send_pattern;
using test::TaskGroup;

constexpr uint64_t kMiB = 1024 * 1024;

// Runs whatever is ready on `ctx`, then moves `clock` on by 1 ms, and again, for `span` of
// virtual time: everything due at one instant runs before time goes on.
void pass_time(asio::io_context& ctx, ManualTimeSource& clock, std::chrono::milliseconds span) {
    // The span is tested after the ready work has run, so a span of 0 ms drains the context and
    // leaves the clock alone. A span of 2 ms drains three times and moves the clock twice.
    for (auto passed = 0ms;; passed += 1ms) {
        // An io_context that has run out of work is stopped, and poll() on a stopped context
        // returns 0 at once. Without the restart, handlers queued since then would never run.
        if (ctx.stopped()) ctx.restart();
        while (ctx.poll() > 0) {
            if (ctx.stopped()) ctx.restart();
        }
        if (passed >= span) return;
        clock.advance(1ms);
    }
}

// Runs `task` on `ctx` in the virtual time of `clock`: time stands still while work is ready
// and moves on by 1 ms when none is. Throws when `limit` of virtual time passes first.
void run_on_clock(asio::io_context& ctx, ManualTimeSource& clock, asio::awaitable<void> task,
                  std::chrono::milliseconds limit) {
    // Shared with the completion handler rather than kept on the stack: when the limit throws,
    // this function is left while the task may still be alive in `ctx`, and its handler can run
    // later.
    auto done = std::make_shared<bool>(false);
    auto error = std::make_shared<std::exception_ptr>();
    asio::co_spawn(ctx, std::move(task), [done, error](std::exception_ptr e) {
        *error = e;
        *done = true;
    });
    for (auto passed = 0ms; !*done; passed += 1ms) {
        // Tested before the work of this instant runs. With a limit of 20 s, a task that ends at
        // exactly 20 s still counts, and the throw comes at 20.001 s.
        if (passed > limit) throw std::runtime_error("test task did not end in virtual time");
        pass_time(ctx, clock, 0ms);
        // The clock stays put once the task is done, so the caller goes on at the very instant the
        // task ended.
        if (!*done) clock.advance(1ms);
    }
    // An exception from the task surfaces here, in the caller, as it would with a plain call.
    if (*error) std::rethrow_exception(*error);
}

// The common ground of the tests below: three device keys and a context that runs only while a
// helper or a test drives it. `ctx` is declared first, so it is destroyed after the other members.
class QuicLink : public ::testing::Test {
protected:
    asio::io_context ctx;
    asio::any_io_executor ex = ctx.get_executor();
    DeviceKey client_key = DeviceKey::generate();
    DeviceKey host_key = DeviceKey::generate();
    // No side ever presents this key. Pinning it on one side makes that side refuse a peer whose
    // own key is perfectly good.
    DeviceKey other_key = DeviceKey::generate();

    // What client_config and server_config build, as options a case can change.
    TlsOptions client_options() const {
        TlsOptions o;
        o.certificate = client_key.tls_cert();
        // The pins are crosswise: this side presents client_key and expects host_key, and
        // host_options() does the reverse. Changing one side only breaks the pair.
        o.peer_key = host_key.public_key();
        return o;
    }
    // The client's options with its cap on buffered, unacknowledged data set to `window`.
    TlsOptions client_options_with_send_window(uint64_t window) const {
        TlsOptions o = client_options();
        // The settings are copied before the change, so those that transport() hands out stay as
        // they are and only this client gets the smaller cap.
        auto settings = std::make_shared<TransportSettings>(*transport(false));
        settings->send_window = window;
        o.transport = settings;
        return o;
    }
    TlsOptions host_options() const {
        TlsOptions o;
        o.certificate = host_key.tls_cert();
        o.peer_key = client_key.public_key();
        return o;
    }

    // One connection attempt and what each side saw.
    struct Attempt {
        // Declared first and so destroyed last: the endpoints and connections, which send through
        // the link, are gone before it is. The optionals stay empty until their side has finished,
        // so empty and failed can be told apart.
        std::unique_ptr<MemDatagramLink> link;
        std::shared_ptr<QuicEndpoint> client_ep, host_ep;
        std::optional<Result<std::shared_ptr<QuicConnection>>> client;
        std::optional<Result<void>> host;  // accept, then the handshake
        std::shared_ptr<QuicConnection> host_conn;
    };

    // With `clock`, both endpoints run on it and the attempt in its virtual time.
    std::unique_ptr<Attempt> attempt(const TlsOptions& client, const TlsOptions& host, double loss = 0,
                                     std::shared_ptr<ManualTimeSource> clock = nullptr) {
        auto a = std::make_unique<Attempt>();
        a->link = std::make_unique<MemDatagramLink>(ex);
        a->link->set_loss(loss, loss);
        const QuicOptions quic{clock};
        // The host takes end b and a server configuration; the client takes end a and none, and
        // passes its configuration to connect() instead. Hence a-to-b in the link's figures means
        // client to host.
        a->host_ep = *QuicEndpoint::create(ex, a->link->b(), std::make_shared<ServerConfig>(host), quic);
        a->client_ep = *QuicEndpoint::create(ex, a->link->a(), nullptr, quic);
        auto run = [&](asio::awaitable<void> task) {
            // With a manual clock, the endpoints' timers come due only when that clock is moved,
            // so the attempt must be driven by the helper that moves it. Both branches allow 20 s,
            // one virtual and one real.
            if (clock) {
                run_on_clock(ctx, *clock, std::move(task), 20s);
            } else {
                test::run(ctx, std::move(task), 20s);
            }
        };
        // The lambda is called on the spot, and the temporary that holds its captures lives until
        // the whole `run(...)` expression ends. The coroutine uses those captures, so `run` must
        // not return while it is still going.
        run([&]() -> asio::awaitable<void> {
            TaskGroup group(ex);
            group.spawn([&]() -> asio::awaitable<void> {
                auto conn = co_await a->host_ep->accept();
                if (!conn) {
                    // A failed accept is stored as the host's result too, so callers find the
                    // host's outcome in one place whichever step failed. `host_conn` then stays
                    // null.
                    a->host = std::move(conn).error();
                    co_return;
                }
                // Stored before the handshake is awaited, so the connection is available even when
                // the handshake fails.
                a->host_conn = *conn;
                auto done = co_await a->host_conn->handshake();
                a->host = std::move(done);
            });
            auto conn = co_await a->client_ep->connect(std::make_shared<ClientConfig>(client),
                                                       placeholder_peer_addr(), "pelmora");
            a->client = std::move(conn);
            // The client's result alone does not end the attempt. Waiting for the host's task
            // fills in both results and keeps the references that task uses valid.
            co_await group.wait();
        }());
        return a;
    }

    // A connected pair with the standard pinned configurations.
    std::unique_ptr<Attempt> connected(const TlsOptions& client, const TlsOptions& host, double loss = 0,
                                       std::shared_ptr<ManualTimeSource> clock = nullptr) {
        auto a = attempt(client, host, loss, std::move(clock));
        // gtest evaluates the streamed message only when the check fails, so error() is not called
        // on a good result.
        EXPECT_TRUE(a->client->ok()) << a->client->error().describe();
        EXPECT_TRUE(a->host->ok()) << a->host->error().describe();
        return a;
    }
    std::unique_ptr<Attempt> connected() { return connected(client_options(), host_options()); }

    // Runs before the fixture's members are destroyed, so closes and handlers left over from the
    // test still find `ctx` and can finish there.
    void TearDown() override { test::settle(ctx, 100ms); }
};

TEST_F(QuicLink, PinnedKeysDecideTheHandshake) {
    struct Case {
        const char* name;
        std::function<void(TlsOptions& client, TlsOptions& host)> change;
        bool host_refuses;             // which side refuses; ignored when connected
        std::optional<uint8_t> alert;  // none: both sides connect
    };
    const Case cases[] = {
        {"expected keys", [](TlsOptions&, TlsOptions&) {}, false, std::nullopt},
        {"server presents another device's key",
         [&](TlsOptions& c, TlsOptions&) { c.peer_key = other_key.public_key(); }, false,
         GNUTLS_A_BAD_CERTIFICATE},
        {"client presents another device's key",
         [&](TlsOptions&, TlsOptions& h) { h.peer_key = other_key.public_key(); }, true,
         GNUTLS_A_BAD_CERTIFICATE},
        {"client presents no certificate", [](TlsOptions& c, TlsOptions&) { c.certificate.reset(); }, true,
         GNUTLS_A_CERTIFICATE_REQUIRED},
        {"client offers another ALPN", [](TlsOptions& c, TlsOptions&) { c.alpn = {"other/1"}; }, true,
         GNUTLS_A_NO_APPLICATION_PROTOCOL},
        {"client offers no ALPN", [](TlsOptions& c, TlsOptions&) { c.alpn.clear(); }, true,
         GNUTLS_A_NO_APPLICATION_PROTOCOL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh options for each case, so a change made by one, such as a cleared ALPN list, does
        // not carry over to the next.
        TlsOptions client = client_options();
        TlsOptions host = host_options();
        c.change(client, host);
        // The attempt is bounded far below the 60 s idle time-out: a refusal reaches the other
        // side as CONNECTION_CLOSE with the TLS alert.
        auto a = attempt(client, host);
        ASSERT_TRUE(a->client && a->host);
        if (!c.alert) {
            EXPECT_TRUE(a->client->ok());
            EXPECT_TRUE(a->host->ok());
            continue;
        }
        // This holds even where the host refuses. In TLS 1.3 the client completes its own part
        // before the server has judged the client's certificate, so connect() must not report
        // success at that point.
        ASSERT_FALSE(a->client->ok());
        EXPECT_EQ(a->client->error(), CoreError::peer_auth());
        ASSERT_FALSE(a->host->ok());
        EXPECT_EQ(a->host->error(), CoreError::peer_auth());
        // Both sides report the same peer_auth error, so only the endpoints' last close shows who
        // refused. For a client without a certificate, the host has origin Local, the client has
        // origin Peer, and both carry the certificate-required alert.
        auto refuser = (c.host_refuses ? a->host_ep : a->client_ep)->last_close();
        auto refused = (c.host_refuses ? a->client_ep : a->host_ep)->last_close();
        ASSERT_TRUE(refuser && refused);
        EXPECT_EQ(refuser->origin, CloseReason::Origin::Local) << refuser->describe();
        EXPECT_EQ(refuser->tls_alert(), c.alert) << refuser->describe();
        EXPECT_EQ(refused->origin, CloseReason::Origin::Peer) << refused->describe();
        EXPECT_EQ(refused->tls_alert(), c.alert) << refused->describe();
    }
}

TEST_F(QuicLink, CloseCodeAndReasonReachThePeer) {
    struct Case {
        const char* name;
        bool client_closes;
        uint64_t code;
        const char* reason;
    } cases[] = {{"client says bye", true, 0, "bye"}, {"host closes with a code", false, 7, "listener gone"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new pair for each case, since a closed connection cannot be used again.
        auto a = connected();
        auto closer = c.client_closes ? **a->client : a->host_conn;
        auto peer = c.client_closes ? a->host_conn : **a->client;
        test::run(ctx, [&]() -> asio::awaitable<void> {
            closer->close(c.code, c.reason);
            // The first close wins: the code and text expected on both sides below are those of
            // the first call, not 99.
            closer->close(99, "ignored: already closed");
            // Each side is told the same code and text, and only the origin differs: Local for the
            // one that closed, Peer for the other.
            auto mine = co_await closer->closed();
            auto theirs = co_await peer->closed();
            EXPECT_EQ(mine, (CloseReason{CloseReason::Origin::Local, true, c.code, c.reason}));
            EXPECT_EQ(theirs, (CloseReason{CloseReason::Origin::Peer, true, c.code, c.reason}));
            // Nothing works on a closed connection, and saying so does not wait.
            auto opened = co_await peer->open_bi();
            EXPECT_FALSE(opened.ok());
            auto accepted = co_await closer->accept_bi();
            EXPECT_FALSE(accepted.ok());
        }());
        EXPECT_TRUE(closer->is_closed());
        EXPECT_TRUE(peer->is_closed());
    }
}

TEST_F(QuicLink, DroppingTheLastHandleClosesWithCodeZero) {
    auto a = connected();
    // This copy keeps the host's connection alive for the wait below. The two resets then drop the
    // attempt's handles, and with the second one the client has none left, though its endpoint
    // lives on.
    auto host = a->host_conn;
    a->host_conn.reset();
    a->client->value().reset();
    test::run(ctx, [&]() -> asio::awaitable<void> {
        auto reason = co_await host->closed();
        // Code 0 with an empty text sets a dropped handle apart from an explicit close such as (0,
        // "bye").
        EXPECT_EQ(reason, (CloseReason{CloseReason::Origin::Peer, true, 0, ""}));
    }());
}

// Bytes arrive complete and in order on one stream and on many at once, with and without loss.
struct TransferCase {
    const char* name;
    // Each stream sends its index as a single byte, which also picks its slot in `received`, so a
    // case may have at most 256 streams.
    size_t streams;
    uint64_t total;
    double loss;
    uint64_t send_window = 0;  // the client's cap on buffered data when set
};

// gtest finds this overload by argument lookup and prints the case's name in failures instead of
// the raw bytes of the struct.
void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface rather than TestWithParam: QuicLink already derives from ::testing::Test, and
// a second copy of that base would make the fixture ambiguous.
class QuicTransfer : public QuicLink, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(QuicTransfer, ArrivesIntact) {
    const TransferCase& c = GetParam();
    const TlsOptions co =
        c.send_window > 0 ? client_options_with_send_window(c.send_window) : client_options();
    auto a = connected(co, host_options(), c.loss);
    auto client = **a->client;
    auto host = a->host_conn;
    std::vector<uint64_t> received(c.streams, 0);
    test::run(
        ctx,
        [&]() -> asio::awaitable<void> {
            TaskGroup group(ex);
            // Host: check each stream against the pattern its first byte names, reply with "ok".
            group.spawn([&]() -> asio::awaitable<void> {
                TaskGroup serving(ex);
                // Counts the streams instead of looping until accept_bi fails: nothing closes the
                // connection during the transfer, so an open-ended loop would never return.
                for (size_t i = 0; i < c.streams; ++i) {
                    auto stream = co_await host->accept_bi();
                    EXPECT_TRUE(stream.ok());
                    if (!stream) break;
                    serving.spawn(
                        [&, s = std::make_shared<QuicStream>(std::move(*stream))]() -> asio::awaitable<void> {
                            // Streams can become ready in another order than the one they were
                            // started in, so the host learns which pattern to expect from the
                            // data, not from its loop counter.
                            uint8_t index = 0;
                            auto got = co_await s->read_exact(std::span(&index, 1));
                            EXPECT_TRUE(got.ok());
                            auto n = co_await recv_pattern(*s, index);
                            EXPECT_TRUE(n.ok()) << n.error().describe();
                            if (n) received[index] = *n;
                            auto wrote = co_await s->write_all(bytes("ok"));
                            EXPECT_TRUE(wrote.ok());
                            {
                                auto finished = co_await s->finish();
                                EXPECT_TRUE(finished.ok());
                            }
                        });
                }
                co_await serving.wait();
            });
            for (size_t i = 0; i < c.streams; ++i) {
                group.spawn([&, i]() -> asio::awaitable<void> {
                    auto s = co_await client->open_bi();
                    EXPECT_TRUE(s.ok());
                    if (!s) co_return;
                    const uint8_t index = static_cast<uint8_t>(i);
                    auto wrote = co_await s->write_all(std::span(&index, 1));
                    EXPECT_TRUE(wrote.ok());
                    // Stream 0 also carries the remainder, so the shares add up to the total
                    // exactly. 64 MiB over 50 streams is 1342177 bytes each with 14 left over, and
                    // stream 0 sends 1342191.
                    const uint64_t share = c.total / c.streams + (i == 0 ? c.total % c.streams : 0);
                    auto sent = co_await send_pattern(*s, index, share);
                    EXPECT_TRUE(sent.ok()) << sent.error().describe();
                    {
                        auto finished = co_await s->finish();
                        EXPECT_TRUE(finished.ok());
                    }
                    // Reading to the end of the reply keeps the task alive until the host has
                    // checked the whole pattern, so `received` is complete when the group ends.
                    auto reply = co_await read_all(*s);
                    EXPECT_EQ(reply.ok() ? *reply : reply.error().describe(), "ok");
                });
            }
            co_await group.wait();
        }(),
        120s);
    uint64_t total = 0;
    for (auto n : received) total += n;
    EXPECT_EQ(total, c.total);
    // Shows that the loss was real in both directions; otherwise a lossy case could pass without a
    // single retransmission.
    if (c.loss > 0) {
        EXPECT_GT(a->link->stats_a_to_b().dropped, 0u);
        EXPECT_GT(a->link->stats_b_to_a().dropped, 0u);
    }
}

// In the last case each share is 16 MiB / 64 = 256 KiB, as much as the whole send cap, so one
// writer's data alone could fill it and the room has to go round.
INSTANTIATE_TEST_SUITE_P(Cases, QuicTransfer,
                         ::testing::Values(TransferCase{"OneStream64MiB", 1, 64 * kMiB, 0},
                                           TransferCase{"FiftyStreams64MiB", 50, 64 * kMiB, 0},
                                           TransferCase{"FivePercentLoss", 8, 4 * kMiB, 0.05},
                                           // Most writers wait for room most of the time: they
                                           // take turns, and every one of them finishes.
                                           TransferCase{"SixtyFourWritersUnderASmallSendCap", 64, 16 * kMiB,
                                                        0, 256 * 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

// Writers that waited for room under the send cap and then keep their streams open (as a
// tunnel's stream waits for the reply to its request) all get their bytes out: the room one
// leaves behind reaches the next, even when no later acknowledgement finds the cap full.
TEST_F(QuicLink, WritersThatStayOpenAllGetRoom) {
    auto a = connected(client_options_with_send_window(256 * 1024), host_options());
    auto client = **a->client;
    auto host = a->host_conn;
    constexpr size_t kWriters = 16;
    // Sixteen pieces of 102407 bytes come to 1638512, over six times the cap of 262144. Only two
    // whole pieces fit at once, so most writers have to wait.
    constexpr uint64_t kEach = 100 * 1024 + 7;
    size_t written = 0;
    uint64_t received = 0;
    test::run(
        ctx,
        [&]() -> asio::awaitable<void> {
            AsyncNotify all_written(ex);
            TaskGroup group(ex);
            group.spawn([&]() -> asio::awaitable<void> {
                TaskGroup reading(ex);
                for (size_t i = 0; i < kWriters; ++i) {
                    auto stream = co_await host->accept_bi();
                    EXPECT_TRUE(stream.ok());
                    if (!stream) break;
                    reading.spawn(
                        [&, s = std::make_shared<QuicStream>(std::move(*stream))]() -> asio::awaitable<void> {
                            auto got = co_await read_all(*s);
                            EXPECT_TRUE(got.ok());
                            if (got) received += got->size();
                        });
                }
                co_await reading.wait();
            });
            for (size_t i = 0; i < kWriters; ++i) {
                group.spawn([&, i]() -> asio::awaitable<void> {
                    auto s = co_await client->open_bi();
                    EXPECT_TRUE(s.ok());
                    if (!s) co_return;
                    const std::vector<uint8_t> piece(kEach, static_cast<uint8_t>(i));
                    // The limit turns a writer that is never woken into a named failure here
                    // instead of a hang of the whole test.
                    auto wrote = co_await with_timeout(10s, s->write_all(piece));
                    EXPECT_TRUE(wrote && wrote->ok()) << "writer " << i << " got no room";
                    if (++written == kWriters) all_written.notify();
                    // Keeps the streams open until every writer has its bytes accepted, so no
                    // writer gets room just because another stream was finished. The last writer
                    // finds the count complete and goes straight on; the others test it again
                    // after each wake.
                    while (written < kWriters) {
                        auto wake = all_written.wait();
                        co_await std::move(wake);
                    }
                    auto finished = co_await s->finish();
                    EXPECT_TRUE(finished.ok());
                });
            }
            co_await group.wait();
        }(),
        60s);
    EXPECT_EQ(written, kWriters);
    // Checked besides `written`, because a finished write only means the bytes were accepted, not
    // that they arrived.
    EXPECT_EQ(received, kWriters * kEach);
}

// The peer may open 100 streams at once; each closed stream makes room for the next, so a
// long-lived connection keeps working.
TEST_F(QuicLink, ThousandStreamsOneAfterAnother) {
    auto a = connected();
    auto client = **a->client;
    auto host = a->host_conn;
    size_t served = 0;
    test::run(
        ctx,
        [&]() -> asio::awaitable<void> {
            TaskGroup group(ex);
            group.spawn([&]() -> asio::awaitable<void> {
                // Ends when accept_bi fails, which the client's close after its last stream brings
                // about.
                for (;;) {
                    auto s = co_await host->accept_bi();
                    if (!s) break;
                    // The host reads the request to its end before it answers, so the client must
                    // finish its direction before it waits for the reply; otherwise each would
                    // wait for the other.
                    auto request = co_await read_all(*s);
                    EXPECT_TRUE(request.ok());
                    const std::string reply = "re:" + (request ? *request : std::string());
                    auto wrote = co_await s->write_all(bytes(reply));
                    EXPECT_TRUE(wrote.ok());
                    {
                        auto finished = co_await s->finish();
                        EXPECT_TRUE(finished.ok());
                    }
                    ++served;
                }
            });
            for (int i = 0; i < 1000; ++i) {
                // If closed streams did not give their places back, the call with i = 100 would be
                // the first to wait, and the limit would turn that into a failure. The outer layer
                // is empty on a time-out; the inner one holds the result of the call.
                auto opened = co_await with_timeout(10s, client->open_bi());
                if (!opened || !*opened) {
                    ADD_FAILURE() << "stream " << i << " did not open";
                    break;
                }
                // Refers into `opened`, which is local to the loop body, so the stream's handle is
                // dropped at the end of each round.
                auto& s = *opened;
                const std::string request = std::to_string(i);
                auto wrote = co_await s->write_all(bytes(request));
                EXPECT_TRUE(wrote.ok());
                {
                    auto finished = co_await s->finish();
                    EXPECT_TRUE(finished.ok());
                }
                auto reply = co_await read_all(*s);
                // The number in the reply ties it to this request, so an answer delivered on the
                // wrong stream would show.
                EXPECT_EQ(reply ? *reply : reply.error().describe(), "re:" + request);
            }
            client->close(0, "bye");
            co_await group.wait();
        }(),
        60s);
    EXPECT_EQ(served, 1000u);
}

// Waits until `value` has not changed for half a second (at most 15 s) and returns it.
asio::awaitable<uint64_t> when_still(const uint64_t& value) {
    // `value` is a reference to the caller's counter, which other tasks move on during the sleeps;
    // it must outlive this coroutine.
    uint64_t last = value;
    for (int quiet = 0, round = 0; quiet < 5 && round < 150; ++round) {
        co_await test::sleep_for(100ms);
        // One change sets the count back to zero, so five equal readings in a row are needed. When
        // the 150 rounds run out first, the latest value is returned all the same, and the
        // caller's comparison has to catch that.
        quiet = value == last ? quiet + 1 : 0;
        last = value;
    }
    co_return value;
}

// A receiver that does not read holds exactly one stream window; our own cap holds the send
// window on top; credit comes back exactly as the reader consumes (once more than half a
// window is due, when ngtcp2 announces it).
TEST_F(QuicLink, CreditReturnsOnlyAsTheReaderConsumes) {
    struct Case {
        bool relay;
        // Direct path: the writer first stalls at 8 + 16 = 24 MiB, and at 29 MiB after the host
        // reads 5. Relayed path: it stalls at 3 MiB, and at 3.625 MiB after a read of 640 KiB.
        uint64_t stream_window;
        uint64_t send_window;
    } cases[] = {{false, 8 * kMiB, 16 * kMiB}, {true, 1 * kMiB, 2 * kMiB}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relay ? "relayed path" : "direct path");
        TlsOptions co = client_options();
        TlsOptions ho = host_options();
        co.relay = ho.relay = c.relay;
        auto a = connected(co, ho);
        auto client = **a->client;
        auto host = a->host_conn;
        // Must lie above both stalls, here 48 MiB and 6 MiB, so that the writer stops for lack of
        // credit and not because it has nothing more to write.
        const uint64_t total = c.stream_window * 4 + c.send_window;
        // Five eighths is more than the half window that must be due before credit is announced.
        // After a read of half or less, the writer could stay where it was. It is also a whole
        // number of 64 KiB pieces on both paths.
        const uint64_t first_read = c.stream_window / 8 * 5;
        uint64_t written = 0;
        test::run(
            ctx,
            [&]() -> asio::awaitable<void> {
                TaskGroup group(ex);
                group.spawn([&]() -> asio::awaitable<void> {
                    auto s = co_await client->open_bi();
                    EXPECT_TRUE(s.ok());
                    if (!s) co_return;
                    std::vector<uint8_t> piece(64 * 1024);
                    // Moves on only after a whole piece has been accepted. The exact comparisons
                    // below work because both stalls are multiples of the piece size, so no piece
                    // is left half accepted at a stall.
                    for (; written < total; written += piece.size()) {
                        test::fill_pattern(piece, 9, written);
                        auto wrote = co_await s->write_all(piece);
                        EXPECT_TRUE(wrote.ok());
                        if (!wrote) co_return;
                    }
                    {
                        auto finished = co_await s->finish();
                        EXPECT_TRUE(finished.ok());
                    }
                    auto reply = co_await read_all(*s);
                    EXPECT_TRUE(reply.ok());
                });
                // The stream is accepted but not read yet, so what arrives stays in the host's
                // window and gives no credit back.
                auto s = co_await host->accept_bi();
                EXPECT_TRUE(s.ok());
                if (!s) co_return;
                const uint64_t stalled = co_await when_still(written);
                EXPECT_EQ(stalled, c.stream_window + c.send_window);
                std::vector<uint8_t> head(first_read);
                auto got = co_await s->read_exact(head);
                EXPECT_TRUE(got.ok());
                EXPECT_TRUE(test::matches_pattern(head, 9, 0));
                const uint64_t moved_on = co_await when_still(written);
                EXPECT_EQ(moved_on, c.stream_window + c.send_window + first_read);
                // The rest arrives intact once the reader takes it.
                std::vector<uint8_t> rest(64 * 1024);
                uint64_t at = first_read;
                for (;;) {
                    auto n = co_await s->read_some(rest);
                    EXPECT_TRUE(n.ok());
                    // A read of zero bytes is the end of the stream, not an empty piece to try
                    // again.
                    if (!n || *n == 0) break;
                    EXPECT_TRUE(test::matches_pattern(std::span(rest).first(*n), 9, at));
                    at += *n;
                }
                EXPECT_EQ(at, total);
                {
                    auto finished = co_await s->finish();
                    EXPECT_TRUE(finished.ok());
                }
                co_await group.wait();
            }(),
            60s);
    }
}

// open_bi waits while the peer's limit of 100 open streams is reached and goes on once one of
// them has closed.
TEST_F(QuicLink, OpenWaitsForThePeersStreamLimit) {
    auto a = connected();
    auto client = **a->client;
    auto host = a->host_conn;
    test::run(
        ctx,
        [&]() -> asio::awaitable<void> {
            // Holds the handles so that all 100 streams stay open; a dropped handle would finish
            // its direction.
            std::vector<QuicStream> open;
            for (int i = 0; i < 100; ++i) {
                auto s = co_await client->open_bi();
                EXPECT_TRUE(s.ok());
                if (!s) co_return;
                // In QUIC, opening a stream sends nothing by itself; the host hears of it only
                // through data, and it must be able to accept the first one below.
                auto wrote = co_await s->write_all(bytes("x"));
                EXPECT_TRUE(wrote.ok());
                open.push_back(std::move(*s));
            }
            // Empty means the limit ran out, so open_bi was waiting and did not fail. The
            // abandoned wait must not take the place that comes free later, because the next call
            // needs it.
            auto blocked = co_await with_timeout(300ms, client->open_bi());
            EXPECT_FALSE(blocked.has_value());
            TaskGroup group(ex);
            std::optional<Result<QuicStream>> next;
            group.spawn([&]() -> asio::awaitable<void> {
                auto s = co_await with_timeout(10s, client->open_bi());
                if (s) next = std::move(*s);
            });
            // Relies on streams being accepted in the order they were opened: this must be the
            // other end of open.front(), or the steps below would half-close two different
            // streams.
            auto first = co_await host->accept_bi();
            EXPECT_TRUE(first.ok());
            if (!first) co_return;
            {
                auto finished = co_await first->finish();
                EXPECT_TRUE(finished.ok());
            }
            {
                auto finished = co_await open.front().finish();
                EXPECT_TRUE(finished.ok());
            }
            // A stream is closed only when both directions have ended and been taken. Each side
            // has sent its finish above and now reads the other's, which frees one place for the
            // waiting open_bi.
            auto host_side = co_await read_all(*first);
            EXPECT_EQ(host_side.ok() ? *host_side : "", "x");
            auto client_side = co_await read_all(open.front());
            EXPECT_TRUE(client_side.ok());
            co_await group.wait();
            EXPECT_TRUE(next.has_value() && next->ok());
        }(),
        30s);
}

// How each direction of a stream ends, as the other side sees it.
TEST_F(QuicLink, StreamEndings) {
    struct Case {
        const char* name;
        // The host's part, given its end of the stream the client opened and wrote "abc" to.
        std::function<asio::awaitable<void>(std::shared_ptr<QuicStream>)> host;
        // The client's part afterwards, given its end.
        std::function<asio::awaitable<void>(QuicStream&)> client;
    };
    // Writes until a write fails (the peer's STOP_SENDING has to travel first); the error.
    auto write_until_refused = [](QuicStream& s) -> asio::awaitable<std::optional<CoreError>> {
        std::vector<uint8_t> piece(1024);
        // At most 500 KiB in all, far below the 8 MiB stream window of a direct path, so a write
        // here does not wait for credit even though the peer no longer reads. The pauses give the
        // refusal at least 2.5 s to arrive.
        for (int i = 0; i < 500; ++i) {
            auto wrote = co_await s.write_all(piece);
            if (!wrote) co_return std::move(wrote).error();
            co_await test::sleep_for(5ms);
        }
        co_return std::nullopt;
    };
    const Case cases[] = {
        {"peer finishes early: read_exact fails with Closed",
         [](std::shared_ptr<QuicStream> s) -> asio::awaitable<void> {
             // Three bytes where the client asks for five: a stream that ends in the middle of
             // read_exact is an error, not a short count.
             auto wrote = co_await s->write_all(bytes("xyz"));
             EXPECT_TRUE(wrote.ok());
             {
                 auto finished = co_await s->finish();
                 EXPECT_TRUE(finished.ok());
             }
             {
                 // Finishing works once; a second finish and any write after the first are
                 // refused.
                 auto again = co_await s->finish();
                 EXPECT_FALSE(again.ok());
             }
             auto late = co_await s->write_all(bytes("late"));
             EXPECT_FALSE(late.ok());
         },
         [](QuicStream& s) -> asio::awaitable<void> {
             std::array<uint8_t, 5> buf{};
             auto got = co_await s.read_exact(buf);
             EXPECT_FALSE(got.ok());
             if (!got) {
                 EXPECT_EQ(got.error(), CoreError::closed());
             }
         }},
        {"peer stops reading: writes fail",
         [](std::shared_ptr<QuicStream> s) -> asio::awaitable<void> {
             // Stops this direction on both sides: the host's own next read fails at once, and the
             // client's writes fail when the stop reaches it.
             s->stop(5);
             std::array<uint8_t, 4> buf{};
             auto read = co_await s->read_some(buf);
             EXPECT_FALSE(read.ok());
         },
         [&](QuicStream& s) -> asio::awaitable<void> {
             auto refused = co_await write_until_refused(s);
             EXPECT_TRUE(refused.has_value());
             if (!refused) co_return;
             EXPECT_EQ(refused->kind(), CoreError::Kind::Io);
             EXPECT_NE(refused->text().find("stopped by peer"), std::string::npos) << refused->text();
         }},
        {"peer drops its stream: writes fail, reads end",
         [](std::shared_ptr<QuicStream>) -> asio::awaitable<void> { co_return; },
         [&](QuicStream& s) -> asio::awaitable<void> {
             // Dropping the stream ends the host's sending direction normally, so the client reads
             // an empty but successful end. Its own writes are refused, as nobody is left to read
             // them.
             auto rest = co_await read_all(s);
             EXPECT_EQ(rest.ok() ? *rest : rest.error().describe(), "");
             auto refused = co_await write_until_refused(s);
             EXPECT_TRUE(refused.has_value());
         }},
    };
    // One connection serves all the cases and the last check as well, so an ending that harmed the
    // connection and not just its stream would fail what follows.
    auto a = connected();
    auto client = **a->client;
    auto host = a->host_conn;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::run(
            ctx,
            [&]() -> asio::awaitable<void> {
                auto s = co_await client->open_bi();
                EXPECT_TRUE(s.ok());
                if (!s) co_return;
                auto wrote = co_await s->write_all(bytes("abc"));
                EXPECT_TRUE(wrote.ok());
                auto peer = co_await host->accept_bi();
                EXPECT_TRUE(peer.ok());
                if (!peer) co_return;
                std::array<uint8_t, 3> abc{};
                // Takes the client's opening bytes first, so the host's part starts with nothing
                // left to read.
                auto got = co_await peer->read_exact(abc);
                EXPECT_TRUE(got.ok());
                {
                    // The inner block lets go of this handle before the client's part begins. A
                    // host part that keeps no copy therefore leaves the stream dropped by then,
                    // which the last case depends on.
                    auto held = std::make_shared<QuicStream>(std::move(*peer));
                    co_await c.host(held);
                }
                co_await c.client(*s);
            }(),
            20s);
    }
    // A sender dropped without finish() still finishes after its queued bytes.
    test::run(
        ctx,
        [&]() -> asio::awaitable<void> {
            {
                // Leaving this block drops the handle right after the write, when the bytes may
                // still be queued. The host must receive all of them and then a normal end.
                auto s = co_await client->open_bi();
                EXPECT_TRUE(s.ok());
                if (!s) co_return;
                auto wrote = co_await s->write_all(bytes("queued"));
                EXPECT_TRUE(wrote.ok());
            }
            auto peer = co_await host->accept_bi();
            EXPECT_TRUE(peer.ok());
            if (!peer) co_return;
            auto all = co_await read_all(*peer);
            EXPECT_EQ(all.ok() ? *all : all.error().describe(), "queued");
        }(),
        20s);
}

// The connection outlives idle stretches while keep-alive runs and ends by itself when the
// peer goes silent. 2.5 s pass in the endpoints' virtual time, against an idle time-out of 1 s.
TEST_F(QuicLink, KeepAliveAndIdleTimeout) {
    struct Case {
        const char* name;
        std::chrono::milliseconds keep_alive;
        bool peer_silent;
        bool survives;
    } cases[] = {
        {"keep-alive carries an idle connection", 300ms, false, true},
        {"without keep-alive an idle connection times out", 0ms, false, false},
        {"a silent peer times out despite keep-alive", 300ms, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sides share these settings because QUIC applies the shorter of the two idle
        // time-outs. A keep-alive of 300 ms falls due three times, at 300, 600 and 900 ms, before
        // the 1 s runs out.
        auto t = std::make_shared<TransportSettings>(*transport(false));
        t->idle_timeout = 1000ms;
        t->keep_alive = c.keep_alive;
        TlsOptions co = client_options();
        TlsOptions ho = host_options();
        co.transport = ho.transport = t;
        auto clock = std::make_shared<ManualTimeSource>();
        auto a = connected(co, ho, 0, clock);
        auto client = **a->client;
        // Set only after the handshake, which could not succeed on a link that loses everything.
        // Both directions go silent, so both ends must time out.
        if (c.peer_silent) a->link->set_loss(1, 1);
        pass_time(ctx, *clock, 2500ms);
        EXPECT_EQ(client->is_closed(), !c.survives);
        EXPECT_EQ(a->host_conn->is_closed(), !c.survives);
        if (!c.survives && client->close_reason() && a->host_conn->close_reason()) {
            EXPECT_EQ(client->close_reason()->origin, CloseReason::Origin::TimedOut);
            EXPECT_EQ(a->host_conn->close_reason()->origin, CloseReason::Origin::TimedOut);
        }
        // Whatever closes now (the surviving pair) runs its closing period to the end.
        client.reset();
        // The attempt owns the endpoints and the link, while `clock` is held here too, so time can
        // still be moved on after the attempt is gone.
        a.reset();
        pass_time(ctx, *clock, 1000ms);
    }
}

// The figures count every datagram byte the link carried, and the round-trip estimate is set.
TEST_F(QuicLink, StatsCountDatagramBytes) {
    auto a = connected();
    auto client = **a->client;
    auto host = a->host_conn;
    test::run(
        ctx,
        [&]() -> asio::awaitable<void> {
            auto s = co_await client->open_bi();
            EXPECT_TRUE(s.ok());
            if (!s) co_return;
            // 1 MiB fits well within one stream window, so the client can send and finish before
            // the host has even accepted the stream.
            auto sent = co_await send_pattern(*s, 3, kMiB);
            EXPECT_TRUE(sent.ok());
            {
                auto finished = co_await s->finish();
                EXPECT_TRUE(finished.ok());
            }
            auto peer = co_await host->accept_bi();
            EXPECT_TRUE(peer.ok());
            if (!peer) co_return;
            auto n = co_await recv_pattern(*peer, 3);
            EXPECT_EQ(n.ok() ? *n : 0, kMiB);
            // Wait for the link to fall quiet (acknowledgements sent and taken).
            uint64_t carried = 0;
            // Two equal totals 100 ms apart end the wait. The first round cannot, since bytes have
            // been sent and `carried` starts at zero. Reading the figures earlier could catch a
            // late acknowledgement on one side only.
            for (int i = 0; i < 50; ++i) {
                co_await test::sleep_for(100ms);
                const uint64_t now = a->link->stats_a_to_b().bytes_sent + a->link->stats_b_to_a().bytes_sent;
                if (now == carried) break;
                carried = now;
            }
        }(),
        30s);
    const auto up = client->stats();
    const auto down = host->stats();
    EXPECT_EQ(up.bytes_sent, a->link->stats_a_to_b().bytes_sent);
    // Received bytes are compared with what the link delivered from the other end, not with what
    // was sent into it, as the two differ when datagrams are dropped.
    EXPECT_EQ(up.bytes_received, a->link->stats_b_to_a().bytes_delivered);
    EXPECT_EQ(down.bytes_sent, a->link->stats_b_to_a().bytes_sent);
    EXPECT_EQ(down.bytes_received, a->link->stats_a_to_b().bytes_delivered);
    EXPECT_GT(up.bytes_sent, kMiB);
    EXPECT_GT(up.rtt.count(), 0);
    EXPECT_GT(down.rtt.count(), 0);
}

// When the datagram connection ends, the QUIC side learns at once instead of timing out.
TEST_F(QuicLink, LostLinkEndsTheConnection) {
    auto a = connected();
    auto client = **a->client;
    // The link goes first, so neither side can send the other a QUIC close; each must learn of the
    // end from its own datagram connection. The 5 s limit is far below the idle time-out.
    a->link->close();
    test::run(
        ctx,
        [&]() -> asio::awaitable<void> {
            auto reason = co_await client->closed();
            EXPECT_EQ(reason.origin, CloseReason::Origin::LinkLost);
            auto theirs = co_await a->host_conn->closed();
            EXPECT_EQ(theirs.origin, CloseReason::Origin::LinkLost);
            auto s = co_await client->open_bi();
            EXPECT_FALSE(s.ok());
        }(),
        5s);

    // A host whose link ends before any client came hears that no connection will come.
    MemDatagramLink idle(ex);
    auto host = *QuicEndpoint::create(ex, idle.b(), std::make_shared<ServerConfig>(host_options()));
    // The link ends before accept() is even called, so the endpoint has to remember that and
    // answer at once instead of waiting for a client.
    idle.close();
    test::run(
        ctx,
        [&]() -> asio::awaitable<void> {
            auto conn = co_await host->accept();
            EXPECT_FALSE(conn.ok());
            if (!conn) {
                EXPECT_EQ(conn.error(), CoreError::closed());
            }
        }(),
        5s);
}

// The core thread runs the endpoint; the synchronous calls and the handles' destructors work
// from any other thread.
TEST_F(QuicLink, HandlesWorkFromAnotherThread) {
    auto a = connected();
    auto client = **a->client;
    auto host = a->host_conn;
    // With the attempt's copies gone, the local handles are the last ones, so their resets further
    // down run the final release on this thread.
    a->client.reset();
    a->host_conn.reset();
    // Keeps run() from returning whenever the context has nothing to do. The restart must come
    // before the thread begins, as an earlier run may have left the context stopped.
    auto guard = asio::make_work_guard(ctx);
    ctx.restart();
    std::thread core([this] { ctx.run(); });
    // Runs the wait on the core thread and brings its result back through a future, which this
    // thread can wait for with a time limit.
    auto host_saw = asio::co_spawn(ctx, host->closed(), asio::use_future);
    EXPECT_FALSE(client->is_closed());
    EXPECT_GT(client->stats().bytes_sent, 0u);
    client->close(0, "bye");
    // The caller sees its own close as soon as the call returns, without waiting for the core
    // thread to send it.
    EXPECT_TRUE(client->is_closed());
    ASSERT_EQ(host_saw.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(host_saw.get(), (CloseReason{CloseReason::Origin::Peer, true, 0, "bye"}));
    client.reset();
    host.reset();
    a->client_ep.reset();
    a->host_ep.reset();
    // Everything the destructors handed to the core thread has run once this marker has; the
    // in-memory link belongs to the core thread and goes there too.
    std::promise<void> drained;
    asio::post(ctx, [&] {
        a.reset();
        drained.set_value();
    });
    EXPECT_EQ(drained.get_future().wait_for(10s), std::future_status::ready);
    guard.reset();
    // Ends run() even when timers are still pending. The join comes before TearDown, which drives
    // the same context from this thread.
    ctx.stop();
    core.join();
}

// A time limit abandons a wait without losing anything: the bytes, the stream and the
// connection it was waiting for are still there for the next call.
TEST_F(QuicLink, TimeLimitsAbandonWaitsCleanly) {
    auto a = connected();
    auto client = **a->client;
    auto host = a->host_conn;
    test::run(
        ctx,
        [&]() -> asio::awaitable<void> {
            // The first stream opened afterwards must still reach the later accept_bi, so this
            // abandoned wait may not swallow it.
            auto none = co_await with_timeout(200ms, host->accept_bi());
            EXPECT_FALSE(none.has_value());
            auto s = co_await client->open_bi();
            EXPECT_TRUE(s.ok());
            if (!s) co_return;
            auto wrote = co_await s->write_all(bytes("1"));
            EXPECT_TRUE(wrote.ok());
            auto peer = co_await with_timeout(5s, host->accept_bi());
            EXPECT_TRUE(peer && peer->ok());
            if (!peer || !*peer) co_return;
            std::array<uint8_t, 4> buf{};
            auto first = co_await (*peer)->read_some(buf);
            EXPECT_EQ(first.ok() ? *first : 0, 1u);
            // The abandoned read must neither take the bytes that arrive next nor keep its claim
            // on `buf`: the following read_exact has to find all of "234".
            auto nothing = co_await with_timeout(200ms, (*peer)->read_some(buf));
            EXPECT_FALSE(nothing.has_value());
            auto more = co_await s->write_all(bytes("234"));
            EXPECT_TRUE(more.ok());
            auto rest = co_await (*peer)->read_exact(std::span(buf).first(3));
            EXPECT_TRUE(rest.ok());
            EXPECT_EQ(std::string(buf.begin(), buf.begin() + 3), "234");
        }(),
        20s);

    // A connect that runs out of time leaves no connection behind.
    MemDatagramLink silent(ex);
    // Everything is lost in both directions, so the connect cannot succeed and only the time limit
    // ends it.
    silent.set_loss(1, 1);
    auto host_ep = *QuicEndpoint::create(ex, silent.b(), std::make_shared<ServerConfig>(host_options()));
    auto client_ep = *QuicEndpoint::create(ex, silent.a());
    test::run(
        ctx,
        [&]() -> asio::awaitable<void> {
            auto config = std::make_shared<ClientConfig>(client_options());
            auto conn =
                co_await with_timeout(300ms, client_ep->connect(config, placeholder_peer_addr(), "pelmora"));
            EXPECT_FALSE(conn.has_value());
        }(),
        10s);
    // The abandoned attempt is closed through the context, so its remaining handlers run before
    // last_close() is read. The result equals that of a dropped last handle: Local, code 0, no
    // text.
    test::settle(ctx);
    ASSERT_TRUE(client_ep->last_close().has_value());
    EXPECT_EQ(*client_ep->last_close(), (CloseReason{CloseReason::Origin::Local, true, 0, ""}));
}

// The stream as the control handshake takes it: a reader and a writer owned apart.
TEST_F(QuicLink, StreamSplitsIntoReaderAndWriter) {
    auto a = connected();
    auto client = **a->client;
    auto host = a->host_conn;
    test::run(
        ctx,
        [&]() -> asio::awaitable<void> {
            auto s = co_await client->open_bi();
            EXPECT_TRUE(s.ok());
            if (!s) co_return;
            // Moves the stream into the two halves; `s` is not used after this, and each half can
            // be released by itself.
            ByteStream halves = QuicStream::split(std::move(*s));
            auto wrote = co_await halves.writer->write_all(bytes("ping"));
            EXPECT_TRUE(wrote.ok());
            auto peer = co_await host->accept_bi();
            EXPECT_TRUE(peer.ok());
            if (!peer) co_return;
            std::array<uint8_t, 4> buf{};
            auto got = co_await peer->read_exact(buf);
            EXPECT_EQ(got.ok() ? *got : 0, 4u);
            auto answer = co_await peer->write_all(bytes("pong"));
            EXPECT_TRUE(answer.ok());
            auto heard = co_await halves.reader->read_exact(buf);
            EXPECT_EQ(heard.ok() ? *heard : 0, 4u);
            EXPECT_EQ(std::string(buf.begin(), buf.end()), "pong");
            // Dropping the writer finishes our direction; the reader still works.
            halves.writer.reset();
            auto end = co_await peer->read_exact(buf);
            // A clean end before the first byte gives a count of 0, not an error. The 99 stands
            // for a failure, so that a failed read cannot pass as 0.
            EXPECT_EQ(end.ok() ? *end : 99, 0u);
            auto finished = co_await peer->finish();
            EXPECT_TRUE(finished.ok());
            auto eof = co_await halves.reader->read_some(buf);
            EXPECT_EQ(eof.ok() ? *eof : 99, 0u);
        }(),
        20s);
}

// Datagrams that are not a usable first packet leave a host's endpoint waiting for the real
// client: a short junk datagram, and one that looks like a client Initial but does not decrypt.
TEST_F(QuicLink, JunkBeforeTheFirstPacketDoesNotUseUpTheHost) {
    // QUIC requires a datagram with a client Initial to be at least 1200 bytes, so the fake has
    // full size; a shorter one could be dropped for its length alone. The filler behind the header
    // is not validly encrypted data.
    std::vector<uint8_t> fake_initial(1200, 0x5a);
    const uint8_t header[] = {0xc3, 0x00, 0x00, 0x00, 0x01,              // Initial, QUIC v1
                              0x08, 1,    2,    3,    4,    5, 6, 7, 8,  // destination CID
                              0x08, 8,    7,    6,    5,    4, 3, 2, 1,  // source CID
                              0x00,                                      // no token
                              0x44, 0x9a};                               // length 1178
    std::copy(std::begin(header), std::end(header), fake_initial.begin());
    MemDatagramLink link(ex);
    auto host_ep = *QuicEndpoint::create(ex, link.b(), std::make_shared<ServerConfig>(host_options()));
    test::run(
        ctx,
        [&]() -> asio::awaitable<void> {
            const std::vector<uint8_t> junk{1, 2, 3};
            // Sent straight through the link's client end, before a client endpoint exists there,
            // so the host sees raw datagrams without a connection behind them.
            auto sent = co_await link.a()->send(junk);
            EXPECT_TRUE(sent.ok());
            sent = co_await link.a()->send(fake_initial);
            EXPECT_TRUE(sent.ok());
            // The link keeps the order: both reach the host before the client's first packet.
            auto client_ep = *QuicEndpoint::create(ex, link.a());
            std::shared_ptr<QuicConnection> host;
            TaskGroup group(ex);
            group.spawn([&]() -> asio::awaitable<void> {
                // Must give the real client's connection: had either junk datagram been taken for
                // the first client, this accept or the handshake after it would fail.
                auto conn = co_await host_ep->accept();
                EXPECT_TRUE(conn.ok());
                if (!conn) co_return;
                host = *conn;
                auto shaken = co_await host->handshake();
                EXPECT_TRUE(shaken.ok());
            });
            auto config = std::make_shared<ClientConfig>(client_options());
            auto conn =
                co_await with_timeout(10s, client_ep->connect(config, placeholder_peer_addr(), "pelmora"));
            EXPECT_TRUE(conn && conn->ok());
            co_await group.wait();
        }(),
        20s);
}

}  // namespace
}  // namespace pelmora
