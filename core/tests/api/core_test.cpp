// The Core against the fake account service on 127.0.0.1: its argument checks, tunnels (direct
// and through the service's relay) to a host built from the host side of the peer link and
// serve_streams, the event watch with shortened pauses, and the in-process self-check.

#include <algorithm>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "api/core.h"
#include "api/self_check.h"
#include "base/secret_bytes.h"
#include "link/session.h"
#include "protocol/one_peer.h"
#include "runtime/runtime.h"
#include "support/abrupt_close_server.h"
#include "support/async_test.h"
#include "support/core_fixtures.h"
#include "support/fake_service.h"
#include "support/tcp_peers.h"
#include "support/tunnel_host.h"

namespace pelmora {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;
using test::eventually;
using test::kPatience;
using test::secret_of;
using test::TcpTestClient;
using test::TcpTestServer;

// Drives a Core from outside and compares exact errors, event texts and echoed bytes. Tunnel tests
// go through CoreTunnel: start() brings up the service, then the host, then the Core, and open()
// returns a tunnel whose local port leads to the echo server behind the host. Watch tests hand
// Events::sink() to watch() and poll what was collected, because events arrive on another thread.
// Coroutines run through test::run_for, whose result has two layers: an empty optional means the
// time ran out, and the Result inside it tells success from failure.
CoreOptions loopback_options() {
    CoreOptions options;
    options.ice_local_addresses = {"127.0.0.1"};
    options.ice_servers_wait = 200ms;
    return options;
}

// Collects the event texts of a watch, from the runtime's thread, and sees when the watch has
// ended: it lets go of its sink then, after which no event can come.
class Events {
public:
    // Each call makes a new token that the returned sink owns and this object merely observes, so
    // the token expires when the last copy of the sink is destroyed. A second call makes
    // wait_ended() follow the new sink, while texts from both sinks go on into the same list.
    EventSink sink() {
        auto held = std::make_shared<int>(0);
        held_ = held;
        // The lambda shares ownership of the state instead of capturing this, so an event that
        // comes late still has a live mutex and list to write to.
        return [state = state_, held](const std::string& text) -> Result<void> {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->texts.push_back(text);
            return {};
        };
    }
    // Returns a copy made under the lock, so a test can index and search it while further events
    // arrive.
    std::vector<std::string> texts() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->texts;
    }
    size_t count() const { return texts().size(); }
    // Waits until `n` events have come.
    bool wait_for(size_t n, std::chrono::milliseconds limit = kPatience) const {
        // At least n, not exactly n: more events may have come by the time this returns. It gives
        // false if the limit passes first.
        return eventually([&] { return count() >= n; }, limit);
    }
    // Waits until the watch of the last sink has ended.
    bool wait_ended(std::chrono::milliseconds limit = kPatience) const {
        // Before the first sink() call the weak pointer is empty and counts as expired, so this
        // returns true at once. Call it after the sink has been handed over.
        return eventually([&] { return held_.expired(); }, limit);
    }

private:
    struct State {
        mutable std::mutex mutex;
        std::vector<std::string> texts;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    // Must stay weak: a strong reference here would keep the token alive and wait_ended() could
    // not succeed.
    std::weak_ptr<int> held_;
};

// ---- Argument checks ----

TEST(CoreCreate, RefusesSecretsOfAnyOtherLength) {
    // No bytes at all, and one byte on either side of the accepted length of 32.
    for (size_t size : {0, 31, 33}) {
        std::vector<uint8_t> secret(size, 7);
        auto core = Core::create(secret, "", "");
        ASSERT_FALSE(core.ok()) << size;
        EXPECT_EQ(core.error(), CoreError::protocol("device secret must be 32 bytes")) << size;
    }
    std::vector<uint8_t> zeros(32, 0);
    EXPECT_TRUE(Core::create(zeros, "", "").ok());
}

TEST(CoreConnect, RefusesBadArgumentsBeforeAnyTraffic) {
    const DeviceKey peer = DeviceKey::generate();
    const DeviceKey other = DeviceKey::generate();
    const std::string peer_b64 = peer.public_key().to_b64url();
    // A service nobody listens on: a connect that got past its checks would fail differently.
    auto core = *Core::create(secret_of(DeviceKey::generate()), "ws://127.0.0.1:9/v1/ws", "t");
    // One call of connect_at: the address to listen on, the peer's key text, the peer's id, and
    // the exact error expected.
    struct Case {
        std::string bind, key, id;
        CoreError expected;
    };
    const std::vector<Case> cases = {
        {" 127.0.0.1", peer_b64, peer.public_key().id(), CoreError::protocol("bad bind address  127.0.0.1")},
        {"localhost", peer_b64, peer.public_key().id(), CoreError::protocol("bad bind address localhost")},
        {"127.1", peer_b64, peer.public_key().id(), CoreError::protocol("bad bind address 127.1")},
        {"[::1]", peer_b64, peer.public_key().id(), CoreError::protocol("bad bind address [::1]")},
        {"::1%lo", peer_b64, peer.public_key().id(), CoreError::protocol("bad bind address ::1%lo")},
        {"::ffff:127.0.0.1", peer_b64, peer.public_key().id(),
         CoreError::protocol("::ffff:127.0.0.1 is not a loopback address")},
        {"192.0.2.20", peer_b64, peer.public_key().id(),
         CoreError::protocol("192.0.2.20 is not a loopback address")},
        {"0.0.0.0", peer_b64, peer.public_key().id(),
         CoreError::protocol("0.0.0.0 is not a loopback address")},
        {"127.0.0.1", "abc", peer.public_key().id(), CoreError::protocol("public key: wrong length")},
        {"127.0.0.1", other.public_key().to_b64url(), peer.public_key().id(), CoreError::peer_auth()},
    };
    for (const Case& c : cases) {
        auto connecting = core->connect_at(c.id, c.key, Mode::Session, std::nullopt, c.bind);
        auto result = test::run_for(kPatience, std::move(connecting));
        // Checked apart from the next line: an empty optional would mean the connect was still
        // running when the time ran out, not that it was refused.
        ASSERT_TRUE(result) << c.bind;
        ASSERT_FALSE(result->ok()) << c.bind;
        EXPECT_EQ(result->error(), c.expected) << c.bind << ": " << result->error().describe();
    }
}

// ---- Tunnels through the service to a real host ----

class CoreTunnel : public ::testing::Test {
protected:
    // Virtual, so that a derived fixture can call start() with its own options in place of these.
    void SetUp() override { start(loopback_options()); }

    // The service, a host signed in to it and the client's Core made with `options`.
    void start(CoreOptions options, std::chrono::nanoseconds host_limit = 6s) {
        // The order matters: both devices need the service for enrolment and the host needs its
        // token to sign in, while the Core comes last so that no test can connect before the host
        // is there.
        service = test::FakeService::start();
        IceServers none;  // announced, but no server at all: nothing leaves the machine
        service->set_ice_servers(none);
        // Client and host are enrolled under the same account, each with its own public key and
        // token.
        client_enrolled = service->enroll("a@example.test", client_key.public_key().to_b64url(), "client");
        host_enrolled = service->enroll("a@example.test", host_key->public_key().to_b64url(), "host");
        // The host gets a DeviceKey of its own, rebuilt from the same secret, and is told the
        // client's public key and the echo server's endpoint to forward to.
        host = std::make_unique<test::TunnelHost>(test::signaling_url(*service), host_enrolled.token,
                                                  *DeviceKey::from_secret_bytes(secret_of(*host_key)),
                                                  client_key.public_key(), echo.endpoint(), host_limit);
        // The host signs in on its own time. Without this wait a test could ask for a tunnel while
        // the service does not yet know the host as online.
        ASSERT_TRUE(eventually([&] { return service->online(host_enrolled.deviceId); }));
        core = *Core::create(secret_of(client_key), test::signaling_url(*service), client_enrolled.token,
                             std::move(options));
    }

    // Throws instead of using ASSERT, which needs a function that returns void; GoogleTest reports
    // the exception as a failure of the running test.
    std::shared_ptr<Tunnel> open() {
        auto connecting = core->connect(host_key->public_key().id(), host_key->public_key().to_b64url(),
                                        Mode::Session, std::nullopt);
        auto result = test::run_for(30s, std::move(connecting));
        if (!result) throw std::runtime_error("connect did not finish");
        if (!result->ok()) throw std::runtime_error("connect: " + result->error().describe());
        // The first star opens the optional of run_for, the second the Result of connect; both
        // were checked above.
        return **result;
    }

    void close_host() {
        std::shared_ptr<QuicConnection> connection = host->connection();
        ASSERT_TRUE(connection);
        // The close is posted so that it runs on the runtime and not on the test's thread. The
        // lambda holds the connection by shared_ptr, which keeps it alive until then.
        post_to_runtime([connection] { connection->close(0, "host gone"); });
    }

    // Members are destroyed in reverse order of declaration: the Core first, then the host, then
    // the echo server the host forwards to, and the service after these. Keep that order when
    // adding members, so that users go before what they use.
    DeviceKey client_key = DeviceKey::generate();
    std::shared_ptr<DeviceKey> host_key = std::make_shared<DeviceKey>(DeviceKey::generate());
    std::unique_ptr<test::FakeService> service;
    test::FakeService::Enrolled client_enrolled, host_enrolled;
    TcpTestServer echo{TcpTestServer::Behaviour::Echo};
    std::unique_ptr<test::TunnelHost> host;
    std::shared_ptr<Core> core;
};

// One tunnel serves the whole test, so connections that leak or are mixed up in the early steps
// would disturb the later ones.
TEST_F(CoreTunnel, CarriesManyConnectionsAndHalfClosesThenDisconnects) {
    auto tunnel = open();
    EXPECT_EQ(tunnel->path(), PathKind::Lan);
    EXPECT_FALSE(tunnel->is_closed());

    // Short connections one after the other, each with its own reply.
    for (int i = 0; i < 1000; ++i) {
        auto client = TcpTestClient::connect(tunnel->local_port());
        ASSERT_TRUE(client) << i;
        // The number makes each text different, so a reply that belongs to another connection
        // would not match.
        const std::string text = "ping " + std::to_string(i);
        ASSERT_TRUE(client->send_all(text));
        ASSERT_EQ(client->read_exact(text.size()), text) << i;
    }

    // A client that has finished sending still gets everything back.
    auto half = TcpTestClient::connect(tunnel->local_port());
    ASSERT_TRUE(half);
    ASSERT_TRUE(half->send_all("half-closed"));
    // The end of input has to travel through the tunnel to the echo server without cutting off the
    // way back: the 11 bytes must still arrive, followed by the end of the reply.
    half->shutdown_send();
    EXPECT_EQ(half->read_to_end(), "half-closed");

    auto open_one = TcpTestClient::connect(tunnel->local_port());
    ASSERT_TRUE(open_one);
    ASSERT_TRUE(open_one->send_all("x"));
    // Waiting for the echo proves that this connection is open all the way to the echo server
    // before the tunnel is taken down under it.
    ASSERT_EQ(open_one->read_exact(1), "x");
    tunnel->disconnect();
    // The second call checks that disconnecting twice does no harm.
    tunnel->disconnect();
    EXPECT_TRUE(eventually([&] { return tunnel->is_closed(); }));
    // The forwarding of the open connection ended: its end of input comes.
    EXPECT_EQ(open_one->read_to_end(), "");
    // The far side must let go as well: a stream left open on the host would keep its connection
    // to the echo server counted here.
    EXPECT_TRUE(eventually([&] { return echo.open_connections() == 0; }));
    // The local port must refuse new clients once the tunnel is closed; 0 would mean that
    // something still accepts them.
    EXPECT_NE(TcpTestClient::connect_error(tunnel->local_port()), 0);
}

// The client never calls disconnect() here, so the closed state can come only from noticing that
// the peer's connection ended.
TEST_F(CoreTunnel, IsClosedOnceTheHostGoesAway) {
    auto tunnel = open();
    EXPECT_FALSE(tunnel->is_closed());
    close_host();
    EXPECT_TRUE(eventually([&] { return tunnel->is_closed(); }));
}

// With no direct path, both devices meet on the service's relay and the tunnel runs over it.
class CoreRelayTunnel : public CoreTunnel {
protected:
    void SetUp() override {
        CoreOptions options = loopback_options();
        // Dropping the datagrams rules out the direct path even though both ends are on one
        // machine.
        options.ice_drop_all_datagrams = true;
        options.connect_timeout = 2s;
        // The host's limit is cut from the default 6 s to the client's 2 s, so that both sides
        // give up on the direct path at about the same time and the test stays short.
        start(std::move(options), 2s);
    }
};

TEST_F(CoreRelayTunnel, FallsBackToTheServiceRelay) {
    auto tunnel = open();
    EXPECT_EQ(tunnel->path(), PathKind::Relay);
    // One relay connection for each of the two devices.
    EXPECT_EQ(service->relay_connections(), 2u);
    const std::vector<std::string> sent = service->received_texts(client_enrolled.deviceId);
    // Looks in what the client sent over signaling, which shows that the client itself took part
    // in the move to the relay.
    EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const std::string& text) {
        return text.find("\"relay-socket\"") != std::string::npos;
    }));

    // Several connections at once, each with its own bytes, all through the relay.
    std::vector<std::optional<TcpTestClient>> clients;
    // All eight are opened before any of them sends, so they exist side by side in the tunnel.
    for (int i = 0; i < 8; ++i) {
        clients.push_back(TcpTestClient::connect(tunnel->local_port()));
        ASSERT_TRUE(clients.back()) << i;
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        // Length and letter both depend on the index: client 3 sends 65539 times 'd'. Bytes that
        // are lost or delivered to the wrong client therefore show up in the comparison.
        const std::string text(64 * 1024 + i, static_cast<char>('a' + i));
        ASSERT_TRUE(clients[i]->send_all(text)) << i;
        ASSERT_EQ(clients[i]->read_exact(text.size()), text) << i;
    }
    EXPECT_GT(service->relayed_messages(), 0u);

    tunnel->disconnect();
    EXPECT_TRUE(eventually([&] { return tunnel->is_closed(); }));
    EXPECT_TRUE(eventually([&] { return echo.open_connections() == 0; }));
}

// ---- Event watch ----

CoreOptions quick_watch() {
    CoreOptions options;
    options.pause_initial = 20ms;
    options.pause_max = 120ms;
    options.signaling.welcome_timeout = 2s;
    return options;
}

TEST(CoreWatch, UnreachableServiceAnnouncesTheBackOffSeries) {
    // A port that was just free: every connect is refused.
    uint16_t port = 0;
    {
        // Binding a server finds a free port, and leaving the block closes it again before the
        // Core tries to connect.
        TcpTestServer taken(TcpTestServer::Behaviour::Echo);
        port = taken.port();
    }
    Events events;
    {
        // The inner block owns the Core, so its end releases the last reference the test holds
        // while the watch is still retrying.
        auto core = *Core::create(secret_of(DeviceKey::generate()),
                                  "ws://127.0.0.1:" + std::to_string(port) + "/v1/ws", "t", quick_watch());
        core->watch(events.sink());
        // Seven events cover the three growing pauses and four at the cap, enough to show that the
        // pause stays there.
        ASSERT_TRUE(events.wait_for(7));
    }
    const std::vector<std::string> texts = events.texts();
    const std::vector<std::string> expected = {
        R"({"retryInMs":20,"type":"offline"})",  R"({"retryInMs":40,"type":"offline"})",
        R"({"retryInMs":80,"type":"offline"})",  R"({"retryInMs":120,"type":"offline"})",
        R"({"retryInMs":120,"type":"offline"})", R"({"retryInMs":120,"type":"offline"})",
        R"({"retryInMs":120,"type":"offline"})",
    };
    // More than seven may have come before the copy was made, so the size is a lower bound and the
    // comparison stops at the expected ones.
    ASSERT_GE(texts.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(texts[i], expected[i]) << i;
    // The Core is gone: the watch ends with no event after the last one seen.
    const size_t after = events.count();
    ASSERT_TRUE(events.wait_ended());
    // Allows for one event that was already under way when the Core was released.
    EXPECT_LE(events.count(), after + 1) << "events after the Core was released";
}

TEST(CoreWatch, OnlinePresenceLossAndSignOut) {
    auto service = test::FakeService::start();
    const DeviceKey me = DeviceKey::generate();
    const DeviceKey peer = DeviceKey::generate();
    auto mine = service->enroll("w@example.test", me.public_key().to_b64url(), "me");
    // The second device is enrolled but never connects, so the presence list expected below holds
    // just the first device's id.
    auto theirs = service->enroll("w@example.test", peer.public_key().to_b64url(), "peer");
    (void)theirs;
    // A close code sent by the service, and whether the watch must take it as the end of the
    // sign-in.
    struct Case {
        uint16_t close_code;
        bool signs_out;
    };
    // Each round makes a new Core and a new Events against the same service. 1000 is the normal
    // WebSocket close and leads to a retry; 4401 and 4403 end the watch.
    for (const Case c : {Case{1000, false}, Case{4401, true}, Case{4403, true}}) {
        Events events;
        auto core = *Core::create(secret_of(me), test::signaling_url(*service), mine.token, quick_watch());
        core->watch(events.sink());
        ASSERT_TRUE(events.wait_for(1)) << c.close_code;
        EXPECT_EQ(events.texts()[0], R"({"type":"online"})");
        const std::string presence = R"({"online":[")" + mine.deviceId + R"("],"type":"presence"})";
        // Searches the whole list instead of a fixed index, since just the first event's place has
        // been checked so far.
        ASSERT_TRUE(eventually([&] {
            auto t = events.texts();
            return std::find(t.begin(), t.end(), presence) != t.end();
        })) << c.close_code;
        // Taken before the close, so that it is the index of the first event the close brings
        // about: with "online" and "presence" seen it is 2, and texts()[2] is the answer.
        const size_t before = events.count();
        service->close_device(mine.deviceId, c.close_code, "bye");
        ASSERT_TRUE(events.wait_for(before + 1)) << c.close_code;
        const std::string next = events.texts()[before];
        if (c.signs_out) {
            EXPECT_EQ(next, R"({"type":"signed-out"})") << c.close_code;
            ASSERT_TRUE(events.wait_ended()) << "the watch goes on after signed-out";
            // The watch has ended by now, so this count is final and "signed-out" is proved to be
            // the last event.
            EXPECT_EQ(events.count(), before + 1) << "an event after signed-out";
        } else {
            // After a connection that worked, the back-off begins at its first step of 20 ms.
            EXPECT_EQ(next, R"({"retryInMs":20,"type":"offline"})");
            ASSERT_TRUE(events.wait_for(before + 2));
            EXPECT_EQ(events.texts()[before + 1], R"({"type":"online"})");
        }
        // After a sign-out the watch has ended already; in the 1000 case this release is what has
        // to end it.
        core.reset();
        const size_t at_release = events.count();
        ASSERT_TRUE(events.wait_ended()) << c.close_code;
        EXPECT_LE(events.count(), at_release + 1) << "events after the Core was released";
    }
}

// The service closes with 4403 and resets the TCP connection 300 ms later without reading our
// answer: the Close frame decides, so the device is signed out instead of going offline.
TEST(CoreWatch, CloseFollowedByAResetStillSignsOut) {
    test::AbruptCloseScript script;
    // The welcome lets the watch report "online" first, so the close hits an established
    // connection.
    script.texts = {R"({"type":"welcome"})"};
    script.close_code = 4403;
    script.close_reason = "device removed";
    test::AbruptCloseServer service(script);
    Events events;
    auto core = *Core::create(secret_of(DeviceKey::generate()), service.url("/v1/ws"), "t", quick_watch());
    core->watch(events.sink());
    ASSERT_TRUE(events.wait_for(2));
    const std::vector<std::string> texts = events.texts();
    // Just the first two events are compared: they settle whether the close code or the reset
    // decided the outcome.
    const std::vector<std::string> first_two(texts.begin(), texts.begin() + 2);
    EXPECT_EQ(first_two, (std::vector<std::string>{R"({"type":"online"})", R"({"type":"signed-out"})"}));
}

TEST(CoreWatch, RefusedTokenSignsOut) {
    auto service = test::FakeService::start();
    const DeviceKey me = DeviceKey::generate();
    auto mine = service->enroll("r@example.test", me.public_key().to_b64url(), "me");
    // Revoked before the Core exists, so its very first sign-in is refused and no "online" may
    // appear.
    service->revoke_token(mine.token);
    Events events;
    auto core = *Core::create(secret_of(me), test::signaling_url(*service), mine.token, quick_watch());
    core->watch(events.sink());
    ASSERT_TRUE(events.wait_for(1));
    // Waiting for the end first makes the list final, so the comparison also rules out any event
    // after the sign-out.
    ASSERT_TRUE(events.wait_ended());
    EXPECT_EQ(events.texts(), std::vector<std::string>{R"({"type":"signed-out"})"});
}

TEST(CoreSignaling, ConcurrentCallersShareOneConnection) {
    auto service = test::FakeService::start();
    const DeviceKey me = DeviceKey::generate();
    auto mine = service->enroll("s@example.test", me.public_key().to_b64url(), "me");
    auto core = *Core::create(secret_of(me), test::signaling_url(*service), mine.token);
    // The Core is passed as a parameter, not captured: parameters are kept in the coroutine's
    // frame, while captures would live in the temporary lambda, which is gone before the coroutine
    // has finished.
    auto both = test::run_for(kPatience, [](std::shared_ptr<Core> c) -> asio::awaitable<bool> {
        using namespace asio::experimental::awaitable_operators;
        auto a = c->signaling();
        auto b = c->signaling();
        // Neither awaitable has started yet. The operator runs both together and waits for both,
        // so the second call comes while the first is still connecting.
        auto pair = std::move(a) && std::move(b);
        auto [x, y] = co_await std::move(pair);
        co_return x.ok() && y.ok() && *x == *y;
    }(core));
    ASSERT_TRUE(both);
    EXPECT_TRUE(*both);
    // Equal results alone would not exclude a second connection that was opened and dropped, so
    // the service's own count is checked too.
    EXPECT_EQ(service->connections_accepted(), 1u);
}

// ---- Self-check ----

TEST(SelfCheck, TwoRunsReportTheirPathAndRoundTrip) {
    const std::regex report("ok (lan|direct|relay) [0-9]+");
    // The second run in the same process would stumble over anything the first one left behind.
    for (int run = 0; run < 2; ++run) {
        auto result = test::run_for(30s, self_check());
        ASSERT_TRUE(result) << run;
        ASSERT_TRUE(result->ok()) << result->error().describe();
        EXPECT_TRUE(std::regex_match(**result, report)) << **result;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. It is stricter than the pattern above: on one machine the path must be the lan
        // one.
        EXPECT_EQ((**result).rfind("ok lan ", 0), 0u) << **result;
    }
}

// The check must compare the echoed bytes and not just their number, for a large block as well as
// for the smallest one.
TEST(SelfCheck, ChangedEchoFailsWhateverTheBlock) {
    // One byte is the benchmark's block: the changed first byte is the whole of it.
    for (const size_t block_size : {size_t{1024 * 1024}, size_t{1}}) {
        SelfCheckOptions options;
        options.corrupt_echo = true;
        options.block_size = block_size;
        auto result = test::run_for(30s, self_check(options));
        ASSERT_TRUE(result) << block_size;
        ASSERT_FALSE(result->ok()) << block_size;
        EXPECT_EQ(result->error(), CoreError::protocol("self-check: echo mismatch")) << block_size;
    }
}

// The counterpart of the test above: a one-byte block passes when the echo is intact, so the
// failure there comes from the changed byte and not from the size.
TEST(SelfCheck, OneByteBlockPasses) {
    SelfCheckOptions options;
    options.block_size = 1;
    auto result = test::run_for(30s, self_check(options));
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->ok()) << result->error().describe();
    EXPECT_EQ((**result).rfind("ok lan ", 0), 0u) << **result;
}

}  // namespace
}  // namespace pelmora
