// The ICE agent against a real TURN server (coturn on 127.0.0.1).

#include "link/ice/peer.h"

#include <gtest/gtest.h>

#include "link/ice/candidate.h"
#include "support/async_test.h"
#include "support/coturn.h"
#include "support/ice_fixtures.h"

namespace pelmora {
namespace {

using namespace std::chrono_literals;

// Unreadable lines count as no type, so comparing this count with the size of the list also
// catches a line that does not parse.
size_t count_of(const IceParams& p, CandidateType type) {
    size_t n = 0;
    for (const auto& line : p.cands) {
        auto c = parse_candidate(line);
        if (c && c->type == type) ++n;
    }
    return n;
}

class IceTurnTest : public ::testing::Test {
protected:
    // A failed ASSERT here makes GoogleTest skip the test body, so the tests can use turn without
    // a check. A machine without coturn fails these tests instead of skipping them.
    void SetUp() override {
        ASSERT_TRUE(test::have_program(test::Coturn::kProgram)) << "coturn is not installed";
        turn = test::Coturn::start();
        ASSERT_TRUE(turn) << "coturn did not start";
    }
    // The server is a member and is destroyed after TearDown, so it still runs while the agents
    // close.
    void TearDown() override { EXPECT_TRUE(test::wait_agents_closed()) << "an ICE agent was left open"; }

    // Builds a config that has this one TURN server and permits relay candidates alone. The
    // default user and password are the ones the server knows; a test passes others to be turned
    // away.
    IceConfig relay_config(std::string url, std::string user = test::Coturn::kUser,
                           std::string credential = test::Coturn::kPassword) {
        IceConfig config = test::loopback_config();
        config.relay_only = true;
        config.turn = {{std::move(url), std::move(user), std::move(credential)}};
        return config;
    }

    std::unique_ptr<test::Coturn> turn;
};

TEST_F(IceTurnTest, RelayOnlyPeersConnectThroughTheRelay) {
    struct Case {
        const char* name;
        std::string url;
    };
    const Case cases[] = {
        {"TURN over UDP", turn->url()},
        {"TURN over TCP", turn->url(true)},
        // The user part of the URL is replaced by the server record's credentials.
        {"user part in the URL", "turn:someone-else@127.0.0.1:" + std::to_string(turn->port())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = test::make_side(relay_config(c.url));
        auto b = test::make_side(relay_config(c.url));
        ASSERT_TRUE(a && b);
        ASSERT_FALSE(a->params.cands.empty());
        EXPECT_EQ(count_of(a->params, CandidateType::Relay), a->params.cands.size())
            << "only relay candidates";

        auto result = test::connect_pair(*a, true, b->params, *b, a->params, 10s);
        ASSERT_TRUE(result.a && result.b);
        ASSERT_TRUE(*result.a) << result.a->error().describe();
        ASSERT_TRUE(*result.b) << result.b->error().describe();
        EXPECT_STREQ(path_kind_name((*result.a)->path), "relay");
        EXPECT_STREQ(path_kind_name((*result.b)->path), "relay");
        std::vector<uint8_t> payload(1200, 0xa5);
        EXPECT_EQ(test::pass_datagram(*(*result.a)->conn, *(*result.b)->conn, payload), payload);
        EXPECT_EQ(test::pass_datagram(*(*result.b)->conn, *(*result.a)->conn, payload), payload);
    }
}

TEST_F(IceTurnTest, WithoutRelayOnlyTheHostPathWins) {
    IceConfig config = relay_config(turn->url());
    // The TURN server stays in the list, so both kinds of candidate are gathered and the checks
    // have a real choice. Lan on both sides means the host pair was taken over the relay.
    config.relay_only = false;
    auto a = test::make_side(config);
    auto b = test::make_side(config);
    ASSERT_TRUE(a && b);
    EXPECT_GE(count_of(a->params, CandidateType::Host), 1u);
    EXPECT_GE(count_of(a->params, CandidateType::Relay), 1u);
    auto result = test::connect_pair(*a, true, b->params, *b, a->params, 10s);
    ASSERT_TRUE(result.a && *result.a && result.b && *result.b);
    EXPECT_EQ((*result.a)->path, PathKind::Lan);
    EXPECT_EQ((*result.b)->path, PathKind::Lan);
}

TEST_F(IceTurnTest, WrongCredentialsGiveNoRelayAndTheAttemptTimesOut) {
    auto a = test::make_side(relay_config(turn->url(), test::Coturn::kUser, "wrong"));
    auto b = test::make_side(relay_config(turn->url()));
    ASSERT_TRUE(a && b);
    // Making the side still succeeds when the server refuses the credentials; what is missing is
    // the candidate. Host candidates are not a fallback, because relay_only stays on.
    EXPECT_TRUE(a->params.cands.empty());
    // Here b has a working relay but is told no candidates, and a has none to be reached at, so
    // both run into the same 2 s limit.
    auto result = test::connect_pair(*a, true, b->params, *b, a->params, 2s);
    ASSERT_TRUE(result.a && result.b);
    ASSERT_FALSE(*result.a);
    EXPECT_EQ(result.a->error(), CoreError::ice_timeout());
    ASSERT_FALSE(*result.b);
    EXPECT_EQ(result.b->error(), CoreError::ice_timeout());
}

}  // namespace
}  // namespace pelmora
