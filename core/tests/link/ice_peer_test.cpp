/*
 * Runs real ICE agents inside one process, mostly over loopback, and checks how they gather,
 * connect, carry datagrams, fail and shut down. A connection test makes two sides first, which
 * gathers their candidates, then swaps their parameters through connect_pair, and then uses the
 * connection and path that come back. Configuration faults are checked on IcePeer::create alone.
 * Open agents are counted across peers, so the fixture waits after each test until they are
 * closed; one left open would disturb the exact count that a later test expects.
 */
#include "link/ice/peer.h"

#include <gtest/gtest.h>

#include <span>
#include <thread>

#include "link/ice/candidate.h"
#include "support/async_test.h"
#include "support/ice_fixtures.h"

namespace pelmora {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::IceSide;

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// An empty list gives true, so callers first assert that there are candidates. A line that cannot
// be parsed gives false.
bool all_of_type(const IceParams& p, CandidateType type) {
    for (const auto& line : p.cands) {
        auto c = parse_candidate(line);
        if (!c || c->type != type) return false;
    }
    return true;
}

class IcePeerTest : public ::testing::Test {
protected:
    // Runs after the test body has returned and its local peers are gone, so an agent still open
    // here was kept alive by something else.
    void TearDown() override { EXPECT_TRUE(test::wait_agents_closed()) << "an ICE agent was left open"; }
};

TEST_F(IcePeerTest, TwoPeersConnectAndPassDatagrams) {
    // Which side hears of the other's candidates: a side told nothing learns its peer
    // from the peer's checks (a peer-reflexive candidate), so its path is not "lan".
    struct Case {
        const char* name;
        bool controlling_gets_candidates;
        bool controlled_gets_candidates;
        PathKind controlling_path;
        PathKind controlled_path;
    };
    const Case cases[] = {
        {"both", true, true, PathKind::Lan, PathKind::Lan},
        {"controlled told nothing", true, false, PathKind::Lan, PathKind::Direct},
        {"controlling told nothing", false, true, PathKind::Direct, PathKind::Lan},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = test::make_side(test::loopback_config());
        auto b = test::make_side(test::loopback_config());
        ASSERT_TRUE(a && b);
        ASSERT_FALSE(a->params.cands.empty());
        EXPECT_TRUE(all_of_type(a->params, CandidateType::Host));
        EXPECT_GE(a->params.ufrag.size(), 4u);
        EXPECT_GE(a->params.pwd.size(), 22u);

        // Copies, so that a row can clear the candidates while ufrag and pwd stay. Those are still
        // needed: the side told nothing has to recognise the checks that arrive from its peer.
        IceParams for_a = b->params;
        IceParams for_b = a->params;
        if (!c.controlling_gets_candidates) for_a.cands.clear();
        if (!c.controlled_gets_candidates) for_b.cands.clear();
        auto result = test::connect_pair(*a, true, for_a, *b, for_b, 10s);
        // Two layers are checked: first that both sides finished at all, then that what they
        // finished with is a success.
        ASSERT_TRUE(result.a && result.b);
        ASSERT_TRUE(*result.a) << result.a->error().describe();
        ASSERT_TRUE(*result.b) << result.b->error().describe();
        EXPECT_EQ(path_kind_name((*result.a)->path), std::string(path_kind_name(c.controlling_path)));
        EXPECT_EQ(path_kind_name((*result.b)->path), std::string(path_kind_name(c.controlled_path)));

        auto& conn_a = *(*result.a)->conn;
        auto& conn_b = *(*result.b)->conn;
        EXPECT_EQ(conn_a.local_addr().address().to_string(), "127.0.0.1");
        EXPECT_EQ(conn_a.remote_addr(), conn_b.local_addr());
        EXPECT_EQ(test::pass_datagram(conn_a, conn_b, bytes("ping")), bytes("ping"));
        EXPECT_EQ(test::pass_datagram(conn_b, conn_a, bytes("pong")), bytes("pong"));
        std::vector<uint8_t> big(1400, 0x5a);
        EXPECT_EQ(test::pass_datagram(conn_a, conn_b, big), big);
    }
}

// Sends 41 datagrams in one call and reads them through 8 buffers of 2048 bytes. The first 40 must
// arrive whole and in order; the last, of 3000 bytes, must arrive as its first 2048 bytes and not
// as two pieces.
TEST_F(IcePeerTest, BatchesCrossInOrderAndALongDatagramIsCutToItsBuffer) {
    auto a = test::make_side(test::loopback_config());
    auto b = test::make_side(test::loopback_config());
    ASSERT_TRUE(a && b);
    auto result = test::connect_pair(*a, true, b->params, *b, a->params, 10s);
    ASSERT_TRUE(result.a && result.b && *result.a && *result.b);
    // 40 datagrams of different lengths, then one longer than a receive buffer.
    std::vector<std::vector<uint8_t>> sent;
    // Lengths run from 100 to 1270 in steps of 30, and each datagram is filled with its own index,
    // so a lost, swapped or wrongly cut one shows up in the comparison.
    for (size_t i = 0; i < 40; ++i) sent.emplace_back(100 + i * 30, static_cast<uint8_t>(i));
    sent.emplace_back(3000, 0xee);
    constexpr size_t kBuffer = 2048;
    // The lambda captures nothing and takes what it needs as parameters, which live in the
    // coroutine frame. The references among them point to objects that this test keeps until its
    // end.
    auto got =
        test::run_for(test::kPatience,
                      [](DatagramConn& from, DatagramConn& to, const std::vector<std::vector<uint8_t>>& sent)
                          -> asio::awaitable<std::vector<std::vector<uint8_t>>> {
                          // These are views and no bytes are copied, so sent must stay unchanged
                          // until send_batch has finished.
                          std::vector<std::span<const uint8_t>> batch(sent.begin(), sent.end());
                          auto n = co_await from.send_batch(batch);
                          // EXPECT and not ASSERT, because a failed ASSERT runs a plain return,
                          // which a coroutine does not allow.
                          EXPECT_TRUE(n && *n == sent.size());
                          std::vector<std::vector<uint8_t>> storage(8, std::vector<uint8_t>(kBuffer));
                          std::vector<std::span<uint8_t>> buffers(storage.begin(), storage.end());
                          std::vector<size_t> lengths(8);
                          std::vector<std::vector<uint8_t>> received;
                          size_t most_at_once = 0;
                          while (received.size() < sent.size()) {
                              // Fills the first count buffers and the same number of lengths. With
                              // 8 buffers, 41 datagrams take at least 6 rounds.
                              auto count = co_await to.recv_batch(buffers, lengths);
                              if (!count) break;
                              EXPECT_GE(*count, 1u);
                              EXPECT_LE(*count, buffers.size());
                              most_at_once = std::max(most_at_once, *count);
                              // Copied out before the next round, which writes into the same
                              // buffers again.
                              for (size_t i = 0; i < *count; ++i)
                                  received.emplace_back(storage[i].begin(), storage[i].begin() + lengths[i]);
                          }
                          EXPECT_GT(most_at_once, 1u) << "every receive took one datagram";
                          co_return received;
                      }(*(*result.a)->conn, *(*result.b)->conn, sent));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), sent.size());
    for (size_t i = 0; i + 1 < sent.size(); ++i) EXPECT_EQ((*got)[i], sent[i]) << i;
    EXPECT_EQ(got->back(), std::vector<uint8_t>(kBuffer, 0xee));
}

TEST_F(IcePeerTest, UnreadableRemoteCandidatesAreSkippedAndTheChecksStillRun) {
    auto a = test::make_side(test::loopback_config());
    auto b = test::make_side(test::loopback_config());
    ASSERT_TRUE(a && b);
    IceParams for_b = a->params;
    // None of the four can be used: noise, a good line with the SDP prefix in front, a TCP
    // candidate and a line with nothing in it. They must not fail the attempt, since b can still
    // learn a's address from the checks that a sends to b's real candidates.
    for_b.cands = {"garbage", "a=candidate:" + a->params.cands.front(), "1 1 tcp 1 127.0.0.1 9 typ host", ""};
    auto result = test::connect_pair(*a, true, b->params, *b, for_b, 10s);
    ASSERT_TRUE(result.a && result.b);
    ASSERT_TRUE(*result.a) << result.a->error().describe();
    ASSERT_TRUE(*result.b) << result.b->error().describe();
    EXPECT_EQ((*result.b)->path, PathKind::Direct);  // learned as peer-reflexive
}

TEST_F(IcePeerTest, APeerThatNeverAnswersEndsInIceTimeoutAtTheLimit) {
    // The agent gives up on its own after about 7 s; the limit, not that verdict, ends
    // the attempt. Both roles wait for the same silent peer at once.
    test::SilentUdp silent;
    ASSERT_NE(silent.port(), 0);
    IceParams never;
    // The shortest credentials ICE allows, 4 and 22 characters, so the attempt is not refused for
    // them and gets as far as sending checks.
    never.ufrag = "abcd";
    never.pwd = "abcdefghijklmnopqrstuv";
    never.cands = {"1 1 udp 2130706431 127.0.0.1 " + std::to_string(silent.port()) + " typ host"};
    auto a = test::make_side(test::loopback_config());
    auto b = test::make_side(test::loopback_config());
    ASSERT_TRUE(a && b);

    constexpr auto kLimit = 8500ms;
    auto start = std::chrono::steady_clock::now();
    auto result = test::connect_pair(*a, true, never, *b, never, kLimit);
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(result.a && result.b);
    ASSERT_FALSE(*result.a);
    ASSERT_FALSE(*result.b);
    EXPECT_EQ(result.a->error(), CoreError::ice_timeout());
    EXPECT_EQ(result.b->error(), CoreError::ice_timeout());
    // Bounds the wait at both ends: not before 8.5 s, which rules out the agent's own earlier
    // verdict, and not after 12.5 s.
    EXPECT_GE(elapsed, kLimit);
    EXPECT_LT(elapsed, kLimit + 4s);
    EXPECT_GT(silent.received(), 0u) << "the checks never reached the silent peer";
}

// Only b is set to drop, yet both sides must time out, since a connection needs traffic in both
// directions.
TEST_F(IcePeerTest, DroppingEveryDatagramMakesBothSidesTimeOut) {
    IceConfig dropping = test::loopback_config();
    dropping.drop_all_datagrams = true;
    auto a = test::make_side(test::loopback_config());
    auto b = test::make_side(dropping);
    ASSERT_TRUE(a && b);
    ASSERT_FALSE(b->params.cands.empty());  // gathering itself is unaffected
    auto result = test::connect_pair(*a, true, b->params, *b, a->params, 2s);
    ASSERT_TRUE(result.a && result.b);
    ASSERT_FALSE(*result.a);
    ASSERT_FALSE(*result.b);
    EXPECT_EQ(result.a->error(), CoreError::ice_timeout());
    EXPECT_EQ(result.b->error(), CoreError::ice_timeout());
}

TEST_F(IcePeerTest, ConfigurationFaultsFailCreateWithIce) {
    struct Case {
        const char* name;
        IceConfig config;
    };
    IceConfig bad_second_stun = test::loopback_config();
    // The first URL is good and the second is not, so the test fails if reading stops after the
    // first entry.
    bad_second_stun.stun = {"stun:127.0.0.1:3478", "stun:bad host"};
    IceConfig bad_turn = test::loopback_config();
    bad_turn.turn = {{"turn://127.0.0.1", "u", "p"}};
    IceConfig bad_local = test::loopback_config();
    bad_local.local_addresses = {"localhost"};
    const Case cases[] = {
        {"malformed second STUN URL", bad_second_stun},
        {"malformed TURN URL", bad_turn},
        {"non-numeric local address", bad_local},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = test::run_for(test::kPatience, IcePeer::create(c.config));
        ASSERT_TRUE(peer);
        ASSERT_FALSE(*peer);
        EXPECT_EQ(peer->error().kind(), CoreError::Kind::Ice);
        EXPECT_FALSE(peer->error().text().empty());
    }
    // With host_only the server lists are not even read.
    IceConfig host_only = bad_second_stun;
    host_only.host_only = true;
    auto peer = test::run_for(test::kPatience, IcePeer::create(host_only));
    ASSERT_TRUE(peer && *peer);
}

TEST_F(IcePeerTest, HostOnlyGathersHostCandidatesWithoutContactingServers) {
    // Servers that would be contacted are silent sockets that count what reaches them.
    test::SilentUdp stun_server;
    test::SilentUdp turn_server;
    struct Case {
        const char* name;
        bool host_only;
        bool relay_only;
        bool with_servers;
        bool servers_contacted;
        std::chrono::milliseconds max_time;
    };
    const Case cases[] = {
        {"host only", true, false, true, false, 500ms},
        {"host only wins over relay only", true, true, true, false, 500ms},
        {"no servers configured", false, false, false, false, 3000ms},
        {"silent servers: host candidates all the same", false, false, true, true, 3000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The two servers live across the rows and their counts keep growing, so a row looks at
        // the difference and not at the total.
        size_t before = stun_server.received() + turn_server.received();
        IceConfig config = test::loopback_config();
        config.host_only = c.host_only;
        config.relay_only = c.relay_only;
        if (c.with_servers) {
            config.stun = {"stun:127.0.0.1:" + std::to_string(stun_server.port())};
            config.turn = {{"turn:127.0.0.1:" + std::to_string(turn_server.port()), "u", "p"}};
        }
        auto start = std::chrono::steady_clock::now();
        auto side = test::make_side(config);
        auto elapsed = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(side);
        ASSERT_FALSE(side->params.cands.empty());
        EXPECT_TRUE(all_of_type(side->params, CandidateType::Host));
        // One second of slack on top of the row's limit, so the host only rows must finish within
        // 1.5 s and the others within 4 s. The silent server row thus also shows that gathering
        // stops waiting for answers.
        EXPECT_LT(elapsed, c.max_time + 1s);
        size_t after = stun_server.received() + turn_server.received();
        EXPECT_EQ(after > before, c.servers_contacted);
    }
}

TEST_F(IcePeerTest, GathersOnEveryIpv4InterfaceByDefault) {
    // Host candidates only, no server and no peer: nothing is sent anywhere.
    IceConfig config;
    config.host_only = true;
    auto side = test::make_side(config);
    ASSERT_TRUE(side);
    ASSERT_FALSE(side->params.cands.empty());
    for (const auto& line : side->params.cands) {
        auto c = parse_candidate(line);
        ASSERT_TRUE(c) << line;
        EXPECT_EQ(c->type, CandidateType::Host) << line;
        // By default addresses are offered as plain IPv4 numbers and not hidden behind a .local
        // name.
        EXPECT_FALSE(c->is_mdns_name()) << line;
    }
}

TEST_F(IcePeerTest, DroppingThePeerOnAnyThreadClosesItsAgent) {
    struct Case {
        const char* name;
        bool connected;
        bool other_thread;
    };
    const Case cases[] = {
        {"gathered, dropped on the core thread", false, false},
        {"gathered, dropped on a plain thread", false, true},
        {"connected, dropped on a plain thread while the link is held", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = test::make_side(test::loopback_config());
        auto b = test::make_side(test::loopback_config());
        ASSERT_TRUE(a && b);
        std::shared_ptr<DatagramConn> held;
        if (c.connected) {
            auto result = test::connect_pair(*a, true, b->params, *b, a->params, 10s);
            ASSERT_TRUE(result.a && *result.a && result.b && *result.b);
            held = (*result.a)->conn;
        }
        // An exact count, which works because the previous row waited for its agents to close
        // before this one made two more.
        EXPECT_EQ(IcePeer::open_agents(), 2u);
        if (c.other_thread) {
            // The peer moves into the thread's lambda, mutable so that reset may change the
            // captured pointer. The join makes sure the drop is over before the test goes on.
            std::thread([peer = std::move(a->peer)]() mutable { peer.reset(); }).join();
        } else {
            // The peer moves into the coroutine's parameter, so it is dropped on the thread that
            // runs the coroutine.
            auto done = test::run_for(test::kPatience,
                                      [](std::shared_ptr<IcePeer> peer) -> boost::asio::awaitable<bool> {
                                          peer.reset();
                                          co_return true;
                                      }(std::move(a->peer)));
            ASSERT_TRUE(done);
        }
        // The other side has to go too, or its agent would keep the count above zero.
        b.reset();
        EXPECT_TRUE(test::wait_agents_closed());
        if (held) {
            // The link outlives its agent only as a closed connection.
            auto sent = test::run_for(test::kPatience, held->send(bytes("late")));
            ASSERT_TRUE(sent);
            EXPECT_FALSE(*sent);
            std::vector<uint8_t> buffer(16);
            // A read on the closed link must end with an error. If it waited for data instead, the
            // 2 s limit would end it and the check below would fail.
            auto got = test::run_for(2000ms, held->recv(buffer));
            ASSERT_TRUE(got);
            EXPECT_EQ(got->error(), CoreError::closed());
        }
    }
}

TEST_F(IcePeerTest, ConnectRefusesInvalidRemoteCredentials) {
    auto a = test::make_side(test::loopback_config());
    ASSERT_TRUE(a);
    IceParams remote;
    remote.ufrag = "ab";  // shorter than 4
    remote.pwd = "abcdefghijklmnopqrstuv";
    auto result = test::run_for(test::kPatience, a->peer->connect(true, remote, 2s));
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().kind(), CoreError::Kind::Ice);
}

}  // namespace
}  // namespace pelmora
