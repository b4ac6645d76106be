// Two devices in one process meeting through an in-memory signaling pair: connect_relayable on
// one side, accept_one on the other, ICE on loopback, pinned QUIC and the control handshake.

#include <gtest/gtest.h>

#include <thread>

#include "ice.h"
#include "one_peer.h"
#include "runtime.h"
#include "session.h"
#include "signaling.h"
#include "support/async_test.h"
#include "support/ice_fixtures.h"
#include "support/recording_signaling.h"
#include "support/run_coro.h"
#include "support/stream_helpers.h"
#include "wsconn.h"

namespace pelmora {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::RecordingSignaling;
using test::TaskGroup;

// The limit for each side of a meeting. The host waits 10 s longer for the offer, so at 5 s it may
// take 15 s and then 5 s more, well inside the 60 s that meet allows for the whole.
constexpr auto kT = 5s;

// What a host is configured with for one meeting.
struct HostSetup {
    std::vector<Mode> allowed{Mode::Session, Mode::Share};
    // Empty means that the host asks for no password.
    std::optional<std::string> password;
    bool busy = false;
    std::optional<RdpCredentials> credentials;
    bool knows_client = true;
    bool expects_other_client_key = false;  // the host's directory holds another key for the client
    bool locked = false;                    // the password is locked out before the client comes
};

// What a client asks for.
struct ClientSetup {
    Mode mode = Mode::Session;
    std::optional<std::string> password;
    bool knows_host = true;
    bool expects_other_host_key = false;  // the client's directory holds another key for the host
    bool fallback = false;
};

// An empty optional means that the side never came to a result; a Result inside it tells success
// from failure. The host's also stays empty when no offer reached it, which host_got_offer makes
// visible.
struct Outcome {
    std::optional<Result<ClientSession>> client;
    std::optional<Result<HostSession>> host;
    bool host_got_offer = false;
};

// Limits ICE to host candidates on the loopback address, so no STUN or TURN server and no other
// network interface takes part.
IceConfig loopback_ice() {
    IceConfig config;
    config.host_only = true;
    config.local_addresses = {"127.0.0.1"};
    return config;
}

// Puts the state of a side into words for assertion messages, including the case in which it never
// finished.
std::string describe(const std::optional<Result<ClientSession>>& r) {
    if (!r) return "unfinished";
    return r->ok() ? "a session" : r->error().describe();
}
std::string describe(const std::optional<Result<HostSession>>& r) {
    if (!r) return "unfinished";
    return r->ok() ? "a session" : r->error().describe();
}

// Waits, bounded, until no relay loop of the process runs any more.
bool wait_relay_loops_ended(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (WsConn::running_loops() != 0) {
        // The deadline is looked at after the loop count, so loops that have just ended still
        // count as a success.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class PeerSession : public ::testing::Test {
protected:
    // New keys for each test. The ids below are computed from them, so the keys must stay declared
    // first: members are initialized in the order of declaration.
    DeviceKey client_key = DeviceKey::generate();
    DeviceKey host_key = DeviceKey::generate();
    DeviceKey stranger_key = DeviceKey::generate();
    std::string client_id = client_key.public_key().id();
    std::string host_id = host_key.public_key().id();
    std::shared_ptr<RecordingSignaling> client_sig;
    std::shared_ptr<RecordingSignaling> host_sig;
    IceConfig client_ice = loopback_ice();
    IceConfig host_ice = loopback_ice();

    void SetUp() override {
        // What one end sends, the other receives. The wrappers also record what was sent, expected
        // and forgotten, which the tests read afterwards.
        auto [a, b] = mem_signaling_pair();
        client_sig = std::make_shared<RecordingSignaling>(std::move(a));
        host_sig = std::make_shared<RecordingSignaling>(std::move(b));
    }

    void TearDown() override {
        // Runs after the test body, whose sessions must be gone by then. A session kept in a
        // member of the fixture would still be alive here and fail this check.
        EXPECT_TRUE(test::wait_agents_closed()) << "an ICE agent was left open";
        EXPECT_TRUE(wait_relay_loops_ended()) << "a relay task was left running";
    }

    // Both sides at once: the host takes one signal and hands it to accept_one.
    Outcome meet(const ClientSetup& c, const HostSetup& h, std::chrono::nanoseconds limit = kT) {
        Outcome out;
        // An unknown peer is modelled by a directory that holds the stranger's id, a wrong key by
        // the right id with the stranger's key. The two can be set apart from each other, and on
        // each side separately.
        OnePeer client_dir(c.knows_host ? host_id : stranger_key.public_key().id(),
                           c.expects_other_host_key ? stranger_key.public_key() : host_key.public_key());
        OnePeer host_dir(h.knows_client ? client_id : stranger_key.public_key().id(),
                         h.expects_other_client_key ? stranger_key.public_key() : client_key.public_key());
        HostPolicy policy;
        policy.password = h.password;
        if (h.busy) policy.busy = [] { return true; };
        if (h.credentials) policy.credentials = [creds = *h.credentials] { return creds; };
        if (h.locked) {
            // Uses up the permitted password attempts before the client comes, so its own attempt
            // meets a lockout that is already in force.
            for (size_t i = 0; i < LOCKOUT_ATTEMPTS; ++i) (void)policy.lockout->try_begin();
        }
        const bool finished = test::run_for(60s, [&]() -> asio::awaitable<void> {
            TaskGroup group(co_await asio::this_coro::executor);
            group.spawn([&]() -> asio::awaitable<void> {
                auto receive = host_sig->recv();
                std::optional<Result<Signal>> offer = co_await with_timeout(limit + 10s, std::move(receive));
                // Covers both a wait that ran out and a failed receive. The host's outcome stays
                // empty in either case.
                if (!offer || !*offer) co_return;
                out.host_got_offer = true;
                auto accept = session::accept_one(host_sig, host_dir, host_key, std::move(**offer), host_ice,
                                                  h.allowed, policy, limit);
                out.host.emplace(co_await std::move(accept));
            });
            auto connect = session::connect_relayable(client_sig, client_dir, client_key, host_id, client_ice,
                                                      c.mode, c.fallback, c.password, limit);
            out.client.emplace(co_await std::move(connect));
            // A host that never got an offer stops waiting once the client has given up.
            if (!out.host_got_offer) host_sig.reset();
            // The host's task writes into `out` and uses the policy and directory of this call by
            // reference, so meet must not return before it has ended.
            co_await group.wait();
        }());
        EXPECT_TRUE(finished) << "the meeting did not end";
        return out;
    }
};

// One stream from the client, `size` bytes of pattern, answered with "ok" by the host.
uint64_t exchange(ClientSession& client, HostSession& host, uint64_t size) {
    uint64_t received = 0;
    std::string reply;
    // The coroutines check with EXPECT and leave with co_return, because the ASSERT macros use a
    // plain return, which a coroutine does not allow.
    const bool finished = test::run_for(60s, [&]() -> asio::awaitable<void> {
        TaskGroup group(co_await asio::this_coro::executor);
        group.spawn([&]() -> asio::awaitable<void> {
            auto accept = host.connection->accept_bi();
            Result<QuicStream> s = co_await std::move(accept);
            EXPECT_TRUE(s.ok());
            if (!s) co_return;
            // The 7 must be the same as in send_pattern below, since both sides derive the
            // expected bytes from it.
            auto count = test::recv_pattern(*s, 7);
            Result<uint64_t> n = co_await std::move(count);
            EXPECT_TRUE(n.ok()) << n.error().describe();
            if (n) received = *n;
            auto wrote = co_await s->write_all(test::bytes("ok"));
            EXPECT_TRUE(wrote.ok());
            auto done = co_await s->finish();
            EXPECT_TRUE(done.ok());
        });
        auto open = client.connection->open_bi();
        Result<QuicStream> s = co_await std::move(open);
        EXPECT_TRUE(s.ok());
        if (s) {
            auto send = test::send_pattern(*s, 7, size);
            Result<void> sent = co_await std::move(send);
            EXPECT_TRUE(sent.ok());
            // Ends the client's sending direction. The host reads up to that end before it
            // answers, so without this both sides would wait for each other.
            auto done = co_await s->finish();
            EXPECT_TRUE(done.ok());
            auto read = test::read_all(*s);
            Result<std::string> answer = co_await std::move(read);
            // On failure the error text takes the place of the reply, so the comparison with "ok"
            // prints the cause.
            reply = answer ? *answer : answer.error().describe();
        }
        co_await group.wait();
    }());
    EXPECT_TRUE(finished);
    EXPECT_EQ(reply, "ok");
    return received;
}

// ---- Sessions that come up ----

struct UpCase {
    const char* name;
    Mode mode;
    std::optional<std::string> host_password;
    std::optional<std::string> client_password;
    std::optional<RdpCredentials> host_credentials;
    // What the client must end up with. It is kept apart from host_credentials because a plain
    // session leaves the client without them even when the host has some.
    std::optional<RdpCredentials> client_gets;
};

const RdpCredentials kOneTime{"pelmora-7f3a", "Vx9-once-only"};

const UpCase kUpCases[] = {
    {"session", Mode::Session, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    // A client password is ignored by a host without one.
    {"session_client_password_unused", Mode::Session, std::nullopt, "unused", std::nullopt, std::nullopt},
    {"session_with_password", Mode::Session, "qwertyui", "qwertyui", std::nullopt, std::nullopt},
    // Credentials go out with share requests only.
    {"session_keeps_credentials", Mode::Session, std::nullopt, std::nullopt, kOneTime, std::nullopt},
    {"share", Mode::Share, std::nullopt, std::nullopt, kOneTime, kOneTime},
    {"share_with_password", Mode::Share, "qwertyui", "qwertyui", kOneTime, kOneTime},
    {"share_without_credentials", Mode::Share, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
};

// Joins the fixture with the table, so each entry runs as a test of its own with new keys and
// signaling.
class SessionComesUp : public PeerSession, public ::testing::WithParamInterface<UpCase> {};

TEST_P(SessionComesUp, OnLoopbackWithDataBothWays) {
    const UpCase& c = GetParam();
    // Sets the first two members by position and leaves the rest at their defaults: the host is
    // known, its key is right and there is no fallback. Reordering ClientSetup would break this
    // line.
    ClientSetup client{c.mode, c.client_password};
    HostSetup host;
    host.password = c.host_password;
    host.credentials = c.host_credentials;
    Outcome out = meet(client, host);
    ASSERT_TRUE(out.client && out.client->ok()) << describe(out.client);
    ASSERT_TRUE(out.host && out.host->ok()) << describe(out.host);
    // References into `out`: cs must not be used after out.client is reset further down.
    ClientSession& cs = **out.client;
    HostSession& hs = **out.host;

    EXPECT_EQ(cs.path, PathKind::Lan);
    EXPECT_EQ(hs.path, PathKind::Lan);
    EXPECT_EQ(cs.rdp, c.client_gets);
    // Both sides must hold the same session id, the one that the records below were made under.
    EXPECT_EQ(cs.sid, hs.sid);
    EXPECT_EQ(cs.sid.size(), 32u);
    EXPECT_EQ(hs.peer_id, client_id);
    EXPECT_EQ(hs.mode, c.mode);
    EXPECT_FALSE(cs.relay);
    EXPECT_FALSE(hs.relay);
    EXPECT_TRUE(cs.control.reader && cs.control.writer);
    EXPECT_TRUE(hs.control.reader && hs.control.writer);

    // One offer out, one answer back, and each side forgot the session once the path was up.
    EXPECT_EQ(client_sig->sent_types(), std::vector<std::string>{"offer"});
    EXPECT_EQ(host_sig->sent_types(), std::vector<std::string>{"answer"});
    EXPECT_EQ(client_sig->expected(), std::vector<std::string>{cs.sid});
    EXPECT_EQ(client_sig->forgotten(), std::vector<std::string>{cs.sid});
    EXPECT_EQ(host_sig->expected(), std::vector<std::string>{cs.sid});
    EXPECT_EQ(host_sig->forgotten(), std::vector<std::string>{cs.sid});
    // Kept in a local, because `offer` points into this list.
    const std::vector<Signal> client_sent = client_sig->sent();
    const auto* offer = client_sent[0].get_if<Signal::Offer>();
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->from, client_id);
    EXPECT_EQ(offer->to, host_id);
    EXPECT_EQ(offer->mode, c.mode);
    EXPECT_FALSE(offer->relay);
    EXPECT_FALSE(offer->fallback);

    EXPECT_EQ(exchange(cs, hs, 256 * 1024), 256u * 1024);

    // Dropping the client's session closes its connection; the host hears of it.
    std::shared_ptr<QuicConnection> host_conn = hs.connection;
    out.client.reset();
    auto seen = test::run_for(10s, host_conn->closed());
    ASSERT_TRUE(seen.has_value());
    // The origin tells that the close came from the client and was not started by the host itself
    // or by a timeout.
    EXPECT_EQ(seen->origin, CloseReason::Origin::Peer);
    // Both references to the host's side go before the test ends, so that TearDown finds no agent
    // open.
    host_conn.reset();
    out.host.reset();
}

INSTANTIATE_TEST_SUITE_P(Modes, SessionComesUp, ::testing::ValuesIn(kUpCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelmora
