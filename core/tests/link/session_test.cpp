// Two devices in one process meeting through an in-memory signaling pair: connect_relayable on
// one side, accept_one on the other, ICE on loopback, pinned QUIC and the control handshake.

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <thread>

#include "link/datagram_socket.h"
#include "link/ice/peer.h"
#include "link/quic/tls.h"
#include "link/relay/wsconn.h"
#include "link/session.h"
#include "protocol/one_peer.h"
#include "protocol/signaling.h"
#include "runtime/runtime.h"
#include "support/async_test.h"
#include "support/ice_fixtures.h"
#include "support/recording_signaling.h"
#include "support/relay_server.h"
#include "support/run_coro.h"
#include "support/service_signaling.h"
#include "support/stream_helpers.h"

namespace pelmora {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::RecordingSignaling;
using test::TaskGroup;

constexpr auto kT = 5s;

// What a host is configured with for one meeting.
struct HostSetup {
    std::vector<Mode> allowed{Mode::Session, Mode::Share};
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

struct Outcome {
    std::optional<Result<ClientSession>> client;
    std::optional<Result<HostSession>> host;
    bool host_got_offer = false;
};

IceConfig loopback_ice() {
    IceConfig config;
    config.host_only = true;
    config.local_addresses = {"127.0.0.1"};
    return config;
}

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
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The next signal on `signaling`, polled until one comes or `give_up` is set (at most 60 s).
asio::awaitable<std::optional<Signal>> next_signal(Signaling& signaling, const bool& give_up) {
    for (int round = 0; round < 600 && !give_up; ++round) {
        auto receive = signaling.recv();
        std::optional<Result<Signal>> got = co_await with_timeout(100ms, std::move(receive));
        if (!got) continue;
        if (!*got) co_return std::nullopt;
        co_return std::move(**got);
    }
    co_return std::nullopt;
}

class PeerSession : public ::testing::Test {
protected:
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
        auto [a, b] = mem_signaling_pair();
        client_sig = std::make_shared<RecordingSignaling>(std::move(a));
        host_sig = std::make_shared<RecordingSignaling>(std::move(b));
    }

    void TearDown() override {
        EXPECT_TRUE(test::wait_agents_closed()) << "an ICE agent was left open";
        EXPECT_TRUE(wait_relay_loops_ended()) << "a relay task was left running";
    }

    // Both sides at once: the host takes one signal and hands it to accept_one.
    Outcome meet(const ClientSetup& c, const HostSetup& h, std::chrono::nanoseconds limit = kT) {
        Outcome out;
        OnePeer client_dir(c.knows_host ? host_id : stranger_key.public_key().id(),
                           c.expects_other_host_key ? stranger_key.public_key() : host_key.public_key());
        OnePeer host_dir(h.knows_client ? client_id : stranger_key.public_key().id(),
                         h.expects_other_client_key ? stranger_key.public_key() : client_key.public_key());
        HostPolicy policy;
        policy.password = h.password;
        if (h.busy) policy.busy = [] { return true; };
        if (h.credentials) policy.credentials = [creds = *h.credentials] { return creds; };
        if (h.locked) {
            for (size_t i = 0; i < LOCKOUT_ATTEMPTS; ++i) (void)policy.lockout->try_begin();
        }
        bool client_done = false;
        const bool finished = test::run_for(60s, [&]() -> asio::awaitable<void> {
            TaskGroup group(co_await asio::this_coro::executor);
            group.spawn([&]() -> asio::awaitable<void> {
                auto offer = co_await next_signal(*host_sig, client_done);
                if (!offer) co_return;
                out.host_got_offer = true;
                auto accept = session::accept_one(host_sig, host_dir, host_key, std::move(*offer), host_ice,
                                                  h.allowed, policy, limit);
                out.host.emplace(co_await std::move(accept));
            });
            auto connect = session::connect_relayable(client_sig, client_dir, client_key, host_id, client_ice,
                                                      c.mode, c.fallback, c.password, limit);
            out.client.emplace(co_await std::move(connect));
            client_done = true;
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
    const bool finished = test::run_for(60s, [&]() -> asio::awaitable<void> {
        TaskGroup group(co_await asio::this_coro::executor);
        group.spawn([&]() -> asio::awaitable<void> {
            auto accept = host.link.connection->accept_bi();
            Result<QuicStream> s = co_await std::move(accept);
            EXPECT_TRUE(s.ok());
            if (!s) co_return;
            auto count = test::recv_pattern(*s, 7);
            Result<uint64_t> n = co_await std::move(count);
            EXPECT_TRUE(n.ok()) << n.error().describe();
            if (n) received = *n;
            auto wrote = co_await s->write_all(test::bytes("ok"));
            EXPECT_TRUE(wrote.ok());
            auto done = co_await s->finish();
            EXPECT_TRUE(done.ok());
        });
        auto open = client.link.connection->open_bi();
        Result<QuicStream> s = co_await std::move(open);
        EXPECT_TRUE(s.ok());
        if (s) {
            auto send = test::send_pattern(*s, 7, size);
            Result<void> sent = co_await std::move(send);
            EXPECT_TRUE(sent.ok());
            auto done = co_await s->finish();
            EXPECT_TRUE(done.ok());
            auto read = test::read_all(*s);
            Result<std::string> answer = co_await std::move(read);
            reply = answer ? *answer : answer.error().describe();
        }
        co_await group.wait();
    }());
    EXPECT_TRUE(finished);
    EXPECT_EQ(reply, "ok");
    return received;
}

// ---- The directory of one device ----

TEST(OnePeerLookup, OnlyTheExactIdHasAKey) {
    const DeviceKey key = DeviceKey::generate();
    const std::string id = key.public_key().id();
    std::string upper = id;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const OnePeer directory(id, key.public_key());
    EXPECT_EQ(directory.public_key(id), key.public_key());
    const std::string others[] = {upper, id + " ", " " + id, id.substr(0, id.size() - 1), "", id + id};
    for (const std::string& other : others) EXPECT_EQ(directory.public_key(other), std::nullopt) << other;
}

// ---- Sessions that come up ----

struct UpCase {
    const char* name;
    Mode mode;
    std::optional<std::string> host_password;
    std::optional<std::string> client_password;
    std::optional<RdpCredentials> host_credentials;
    std::optional<RdpCredentials> client_gets;
};

void PrintTo(const UpCase& c, std::ostream* os) { *os << c.name; }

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

class SessionComesUp : public PeerSession, public ::testing::WithParamInterface<UpCase> {};

TEST_P(SessionComesUp, OnLoopbackWithDataBothWays) {
    const UpCase& c = GetParam();
    ClientSetup client{c.mode, c.client_password};
    HostSetup host;
    host.password = c.host_password;
    host.credentials = c.host_credentials;
    Outcome out = meet(client, host);
    ASSERT_TRUE(out.client && out.client->ok()) << describe(out.client);
    ASSERT_TRUE(out.host && out.host->ok()) << describe(out.host);
    ClientSession& cs = **out.client;
    HostSession& hs = **out.host;

    EXPECT_EQ(cs.path, PathKind::Lan);
    EXPECT_EQ(hs.path, PathKind::Lan);
    EXPECT_EQ(cs.rdp, c.client_gets);
    EXPECT_EQ(cs.sid, hs.sid);
    EXPECT_EQ(cs.sid.size(), 32u);
    EXPECT_EQ(hs.peer_id, client_id);
    EXPECT_EQ(hs.mode, c.mode);
    EXPECT_FALSE(cs.link.relay);
    EXPECT_FALSE(hs.link.relay);
    EXPECT_TRUE(cs.link.control.reader && cs.link.control.writer);
    EXPECT_TRUE(hs.link.control.reader && hs.link.control.writer);

    // One offer out, one answer back, and each side forgot the session once the path was up.
    EXPECT_EQ(client_sig->sent_types(), std::vector<std::string>{"offer"});
    EXPECT_EQ(host_sig->sent_types(), std::vector<std::string>{"answer"});
    EXPECT_EQ(client_sig->expected(), std::vector<std::string>{cs.sid});
    EXPECT_EQ(client_sig->forgotten(), std::vector<std::string>{cs.sid});
    EXPECT_EQ(host_sig->expected(), std::vector<std::string>{cs.sid});
    EXPECT_EQ(host_sig->forgotten(), std::vector<std::string>{cs.sid});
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
    std::shared_ptr<QuicConnection> host_conn = hs.link.connection;
    out.client.reset();
    auto seen = test::run_for(10s, host_conn->closed());
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->origin, CloseReason::Origin::Peer);
    host_conn.reset();
    out.host.reset();
}

INSTANTIATE_TEST_SUITE_P(Modes, SessionComesUp, ::testing::ValuesIn(kUpCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Refusals, end to end ----

struct RefusalCase {
    const char* name;
    ClientSetup client;
    HostSetup host;
    CoreError client_gets;
    std::optional<CoreError> host_gets;   // none: the host never sees an offer
    std::vector<std::string> host_sends;  // the signals the host sent, by tag
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

HostSetup host_with(std::vector<Mode> allowed) {
    HostSetup h;
    h.allowed = std::move(allowed);
    return h;
}

std::vector<RefusalCase> make_refusal_cases() {
    std::vector<RefusalCase> cases;
    {
        RefusalCase c{"client_does_not_know_the_host",       {},           {},
                      CoreError::rejected("unknown-device"), std::nullopt, {}};
        c.client.knows_host = false;
        cases.push_back(c);
    }
    {
        RefusalCase c{
            "host_does_not_know_the_client",       {},        {}, CoreError::rejected("unknown-device"),
            CoreError::rejected("unknown-device"), {"reject"}};
        c.host.knows_client = false;
        cases.push_back(c);
    }
    {
        // The directory check comes before the mode check.
        RefusalCase c{"unknown_client_asking_for_a_refused_mode",
                      {},
                      host_with({Mode::Session}),
                      CoreError::rejected("unknown-device"),
                      CoreError::rejected("unknown-device"),
                      {"reject"}};
        c.client.mode = Mode::Share;
        c.host.knows_client = false;
        cases.push_back(c);
    }
    {
        RefusalCase c{"mode_not_offered",
                      {},
                      host_with({Mode::Session}),
                      CoreError::rejected("mode-unavailable"),
                      CoreError::rejected("mode-unavailable"),
                      {"reject"}};
        c.client.mode = Mode::Share;
        cases.push_back(c);
    }
    cases.push_back({"no_mode_offered",
                     {},
                     host_with({}),
                     CoreError::rejected("mode-unavailable"),
                     CoreError::rejected("mode-unavailable"),
                     {"reject"}});
    {
        RefusalCase c{"share_host_busy", {}, {}, CoreError::host_busy(), CoreError::host_busy(), {"answer"}};
        c.client.mode = Mode::Share;
        c.host.busy = true;
        cases.push_back(c);
    }
    {
        RefusalCase c{"wrong_password",          {},        {}, CoreError::bad_password(),
                      CoreError::bad_password(), {"answer"}};
        c.client.password = "letmein!";
        c.host.password = "qwertyui";
        cases.push_back(c);
    }
    {
        RefusalCase c{"no_password_for_a_host_with_one", {},        {}, CoreError::bad_password(),
                      CoreError::bad_password(),         {"answer"}};
        c.host.password = "qwertyui";
        cases.push_back(c);
    }
    {
        RefusalCase c{"locked_host", {}, {}, CoreError::locked(), CoreError::locked(), {"answer"}};
        c.client.password = "qwertyui";
        c.host.password = "qwertyui";
        c.host.locked = true;
        cases.push_back(c);
    }
    {
        RefusalCase c{"host_presents_another_key", {},        {}, CoreError::peer_auth(),
                      CoreError::peer_auth(),      {"answer"}};
        c.client.expects_other_host_key = true;
        cases.push_back(c);
    }
    {
        RefusalCase c{"client_presents_another_key", {},        {}, CoreError::peer_auth(),
                      CoreError::peer_auth(),        {"answer"}};
        c.host.expects_other_client_key = true;
        cases.push_back(c);
    }
    return cases;
}

class SessionRefused : public PeerSession, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SessionRefused, BothSidesSayWhy) {
    const RefusalCase& c = GetParam();
    const size_t agents_before = IcePeer::open_agents();
    Outcome out = meet(c.client, c.host);
    ASSERT_TRUE(out.client.has_value());
    ASSERT_FALSE(out.client->ok()) << "the client got a session";
    EXPECT_EQ(out.client->error(), c.client_gets) << out.client->error().describe();
    if (c.host_gets) {
        ASSERT_TRUE(out.host.has_value()) << "the host saw no offer";
        ASSERT_FALSE(out.host->ok()) << "the host got a session";
        EXPECT_EQ(out.host->error(), *c.host_gets) << out.host->error().describe();
    } else {
        EXPECT_FALSE(out.host_got_offer);
    }
    EXPECT_EQ(host_sig->sent_types(), c.host_sends);
    // No bye and no relay request on any of these paths; what was announced was forgotten.
    if (c.host_gets) {
        EXPECT_EQ(client_sig->sent_types(), std::vector<std::string>{"offer"});
        EXPECT_EQ(client_sig->forgotten(), client_sig->expected());
        EXPECT_EQ(client_sig->expected().size(), 1u);
    } else {
        // Refused before anything is made or sent.
        EXPECT_TRUE(client_sig->sent().empty());
        EXPECT_TRUE(client_sig->expected().empty());
        EXPECT_EQ(IcePeer::open_agents(), agents_before);
    }
    // A reject is sent from the host's own id to the client, and the host registered nothing.
    if (c.host_sends == std::vector<std::string>{"reject"}) {
        const std::vector<Signal> sent = host_sig->sent();
        const auto* reject = sent[0].get_if<Signal::Reject>();
        ASSERT_TRUE(reject);
        EXPECT_EQ(reject->v, 1);
        EXPECT_EQ(reject->from, host_id);
        EXPECT_EQ(reject->to, client_id);
        EXPECT_EQ(reject->sid, client_sig->expected().at(0));
        EXPECT_TRUE(host_sig->expected().empty());
        EXPECT_TRUE(host_sig->forgotten().empty());
    } else if (c.host_gets) {
        EXPECT_EQ(host_sig->forgotten(), host_sig->expected());
    }
}

INSTANTIATE_TEST_SUITE_P(Refusals, SessionRefused, ::testing::ValuesIn(make_refusal_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The client against a scripted host ----

// What a scripted host sends once it has the offer; each reply is made from the offer.
using Reply = std::function<Signal(const Signal::Offer&)>;

struct ScriptCase {
    const char* name;
    std::vector<Reply> replies;
    CoreError client_gets;
    std::vector<std::string> client_sends{"offer"};
};

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

// ICE parameters of the right form with no candidate: ICE runs out of time against them.
const IceParams kUnreachableIce{"abcd", "abcdefghijklmnopqrstuv", {}};

Reply answer_with(IceParams ice) {
    return [ice](const Signal::Offer& o) { return Signal(Signal::Answer{1, o.sid, o.to, o.from, ice}); };
}

const std::string kThirdDevice = "thirddevicethirddevice2345";

std::vector<ScriptCase> make_script_cases() {
    return {
        {"answer_of_another_version",
         {[](const Signal::Offer& o) {
             return Signal(Signal::Answer{2, o.sid, o.to, o.from, {}});
         }},
         CoreError::protocol("unsupported protocol version 2")},
        {"bye_of_another_version",
         {[](const Signal::Offer& o) {
             return Signal(Signal::Bye{0, o.sid, o.to, o.from});
         }},
         CoreError::protocol("unsupported protocol version 0")},
        {"reject_busy_is_rejected_not_host_busy",
         {[](const Signal::Offer& o) {
             return Signal(Signal::Reject{1, o.sid, o.to, o.from, RejectReason::Busy});
         }},
         CoreError::rejected("busy")},
        // A third device is ignored even with another version; the service's error counts.
        {"third_device_ignored_error_ends",
         {[](const Signal::Offer& o) {
              return Signal(Signal::Answer{2, o.sid, kThirdDevice, o.from, {}});
          },
          [](const Signal::Offer& o) {
              return Signal(Signal::Reject{1, o.sid, kThirdDevice, o.from, RejectReason::Busy});
          },
          [](const Signal::Offer& o) {
              return Signal(Signal::Error{o.sid, "offline"});
          }},
         CoreError::signaling("offline")},
        // A bye, an offer and relay signals from the host do not end the wait.
        {"bye_and_relay_signals_ignored",
         {[](const Signal::Offer& o) {
              return Signal(Signal::Bye{1, o.sid, o.to, o.from});
          },
          [](const Signal::Offer& o) {
              return Signal(Signal::RelayGrant{o.sid, "ws://127.0.0.1:9/", "tok", 30});
          },
          [](const Signal::Offer& o) { return Signal(Signal::Offer{o}); },
          [](const Signal::Offer& o) {
              return Signal(Signal::Reject{1, o.sid, o.to, o.from, RejectReason::Locked});
          }},
         CoreError::rejected("locked")},
        // Signals of another session never reach this one.
        {"other_session_ignored",
         {[](const Signal::Offer& o) {
              return Signal(Signal::Error{o.sid + "x", "gone"});
          },
          [](const Signal::Offer&) {
              return Signal(Signal::Error{"", "no-session"});
          },
          [](const Signal::Offer& o) {
              return Signal(Signal::Reject{1, o.sid, o.to, o.from, RejectReason::Declined});
          }},
         CoreError::rejected("declined")},
        // An answer that never comes.
        {"no_answer", {}, CoreError::ice_timeout()},
        // An ICE failure that is not a time-out never starts the relay fallback.
        {"ice_error_does_not_fall_back",
         {answer_with({"ab", "abcdefghijklmnopqrstuv", {}})},
         CoreError::ice("invalid remote ICE credentials")},
        // ICE runs out of time; the relay grant wait then ends as its rules say, with a bye.
        {"grant_wait_bye",
         {answer_with(kUnreachableIce),
          [](const Signal::Offer& o) {
              return Signal(Signal::Bye{1, o.sid, o.to, o.from});
          }},
         CoreError::closed(),
         {"offer", "relay-socket", "bye"}},
        {"grant_wait_error",
         {answer_with(kUnreachableIce),
          [](const Signal::Offer& o) {
              return Signal(Signal::Error{o.sid, "relay-unavailable"});
          }},
         CoreError::signaling("relay-unavailable"),
         {"offer", "relay-socket", "bye"}},
        // Neither "from" nor "v" matters in the grant wait; a grant with a bad URL is refused.
        {"grant_wait_ignores_others_then_bad_url",
         {answer_with(kUnreachableIce),
          [](const Signal::Offer& o) {
              return Signal(Signal::Answer{2, o.sid, kThirdDevice, o.from, {}});
          },
          [](const Signal::Offer& o) { return Signal(Signal::Offer{o}); },
          [](const Signal::Offer& o) {
              return Signal(Signal::RelayGrant{o.sid, "ws://127.0.0.1:9/relay\r\nX-Injected: 1", "tok", 30});
          }},
         CoreError::signaling("invalid relay URL: a blank, control or non-ASCII character"),
         {"offer", "relay-socket", "bye"}},
        {"grant_never_comes",
         {answer_with(kUnreachableIce)},
         CoreError::ice_timeout(),
         {"offer", "relay-socket", "bye"}},
    };
}

class ScriptedHost : public PeerSession, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(ScriptedHost, AnswerWaitEndsAsTheRulesSay) {
    const ScriptCase& c = GetParam();
    OnePeer client_dir(host_id, host_key.public_key());
    std::optional<Result<ClientSession>> client;
    bool client_done = false;
    const bool finished = test::run_for(30s, [&]() -> asio::awaitable<void> {
        TaskGroup group(co_await asio::this_coro::executor);
        group.spawn([&]() -> asio::awaitable<void> {
            auto offer = co_await next_signal(*host_sig, client_done);
            if (!offer) co_return;
            const auto* o = offer->get_if<Signal::Offer>();
            EXPECT_TRUE(o);
            if (!o) co_return;
            for (const Reply& reply : c.replies) {
                auto send = host_sig->send(reply(*o));
                Result<void> sent = co_await std::move(send);
                EXPECT_TRUE(sent.ok());
            }
        });
        auto connect = session::connect_relayable(client_sig, client_dir, client_key, host_id, client_ice,
                                                  Mode::Session, true, std::nullopt, 1s);
        client.emplace(co_await std::move(connect));
        client_done = true;
        co_await group.wait();
    }());
    ASSERT_TRUE(finished);
    ASSERT_TRUE(client && !client->ok());
    EXPECT_EQ(client->error(), c.client_gets) << client->error().describe();
    // A bye only after a relay attempt that failed; the session was forgotten once.
    EXPECT_EQ(client_sig->sent_types(), c.client_sends);
    EXPECT_EQ(client_sig->expected().size(), 1u);
    EXPECT_EQ(client_sig->forgotten(), client_sig->expected());
    const std::vector<Signal> sent = client_sig->sent();
    if (sent.size() == 3) {
        const auto* ask = sent[1].get_if<Signal::RelaySocket>();
        const auto* bye = sent[2].get_if<Signal::Bye>();
        ASSERT_TRUE(ask && bye);
        EXPECT_EQ(*ask, (Signal::RelaySocket{client_sig->expected()[0], host_id}));
        EXPECT_EQ(*bye, (Signal::Bye{1, client_sig->expected()[0], client_id, host_id}));
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, ScriptedHost, ::testing::ValuesIn(make_script_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The host's checks before anything is sent ----

struct OfferCheckCase {
    const char* name;
    std::function<Signal(const std::string& sid, const std::string& from, const std::string& to)> make;
    CoreError host_gets;
};

void PrintTo(const OfferCheckCase& c, std::ostream* os) { *os << c.name; }

std::vector<OfferCheckCase> make_offer_checks() {
    return {
        {"answer_of_version_2",
         [](const std::string& sid, const std::string& from, const std::string& to) {
             return Signal(Signal::Answer{2, sid, from, to, {}});
         },
         CoreError::protocol("unsupported protocol version 2")},
        {"offer_of_version_0",
         [](const std::string& sid, const std::string& from, const std::string& to) {
             Signal::Offer o{0, sid, from, to, Mode::Session, {}, false, false};
             return Signal(o);
         },
         CoreError::protocol("unsupported protocol version 0")},
        {"relay_grant",
         [](const std::string& sid, const std::string&, const std::string&) {
             return Signal(Signal::RelayGrant{sid, "ws://127.0.0.1:9/", "t", 1});
         },
         CoreError::protocol("expected an offer")},
        {"error",
         [](const std::string& sid, const std::string&, const std::string&) {
             return Signal(Signal::Error{sid, "x"});
         },
         CoreError::protocol("expected an offer")},
        {"answer_of_version_1",
         [](const std::string& sid, const std::string& from, const std::string& to) {
             return Signal(Signal::Answer{1, sid, from, to, {}});
         },
         CoreError::protocol("expected an offer")},
    };
}

class HostOfferCheck : public PeerSession, public ::testing::WithParamInterface<OfferCheckCase> {};

TEST_P(HostOfferCheck, RefusedWithNothingSent) {
    const OfferCheckCase& c = GetParam();
    OnePeer host_dir(client_id, client_key.public_key());
    auto accepted = test::run_for(
        10s, session::accept_one(host_sig, host_dir, host_key, c.make(new_sid(), client_id, host_id),
                                 host_ice, {Mode::Session}, HostPolicy{}, kT));
    ASSERT_TRUE(accepted.has_value());
    ASSERT_FALSE(accepted->ok());
    EXPECT_EQ(accepted->error(), c.host_gets) << accepted->error().describe();
    EXPECT_TRUE(host_sig->sent().empty());
    EXPECT_TRUE(host_sig->expected().empty());
}

INSTANTIATE_TEST_SUITE_P(Offers, HostOfferCheck, ::testing::ValuesIn(make_offer_checks()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PeerSession, RejectThatCannotBeSentGivesTheSendError) {
    // The client's end is gone, so the host's reject cannot be delivered.
    auto [client_end, host_end] = mem_signaling_pair();
    client_end.reset();
    OnePeer host_dir(client_id, client_key.public_key());
    Signal::Offer offer{1, new_sid(), client_id, host_id, Mode::Share, {}, false, false};
    auto accepted = test::run_for(10s, session::accept_one(host_end, host_dir, host_key, Signal(offer),
                                                           host_ice, {Mode::Session}, HostPolicy{}, kT));
    ASSERT_TRUE(accepted && !accepted->ok());
    EXPECT_EQ(accepted->error(), CoreError::closed());
}

TEST_F(PeerSession, OfferToAnotherDeviceIsStillAnswered) {
    OnePeer host_dir(client_id, client_key.public_key());
    Signal::Offer offer{
        1,     new_sid(), client_id, kThirdDevice, Mode::Session, {"abcd", "abcdefghijklmnopqrstuv", {}},
        false, false};
    // No client behind the offer: ICE times out after T and the host ends with IceTimeout.
    auto accepted = test::run_for(20s, session::accept_one(host_sig, host_dir, host_key, Signal(offer),
                                                           host_ice, {Mode::Session}, HostPolicy{}, 1s));
    ASSERT_TRUE(accepted && !accepted->ok());
    EXPECT_EQ(accepted->error(), CoreError::ice_timeout());
    EXPECT_EQ(host_sig->sent_types(), std::vector<std::string>{"answer"});
    EXPECT_EQ(host_sig->expected(), std::vector<std::string>{offer.sid});
    EXPECT_EQ(host_sig->forgotten(), std::vector<std::string>{offer.sid});
}

// ---- The host's relay grant wait, against a scripted client ----

struct GrantWaitCase {
    const char* name;
    bool fallback;
    IceParams offer_ice;
    std::vector<Reply> client_then_sends;  // queued for the host's session at once
    CoreError host_gets;
};

void PrintTo(const GrantWaitCase& c, std::ostream* os) { *os << c.name; }

std::vector<GrantWaitCase> make_grant_wait_cases() {
    const Reply bye = [](const Signal::Offer& o) { return Signal(Signal::Bye{1, o.sid, o.from, o.to}); };
    return {
        {"bye_ends_it", true, kUnreachableIce, {bye}, CoreError::closed()},
        {"second_offer_ignored_then_bye",
         true,
         kUnreachableIce,
         {[](const Signal::Offer& o) { return Signal(Signal::Offer{o}); }, bye},
         CoreError::closed()},
        {"error_ends_it",
         true,
         kUnreachableIce,
         {[](const Signal::Offer& o) {
             return Signal(Signal::Error{o.sid, "relay-unavailable"});
         }},
         CoreError::signaling("relay-unavailable")},
        {"no_grant_in_t_plus_5", true, kUnreachableIce, {}, CoreError::ice_timeout()},
        {"no_fallback_no_wait", false, kUnreachableIce, {bye}, CoreError::ice_timeout()},
        {"ice_error_no_wait",
         true,
         {"ab", "abcdefghijklmnopqrstuv", {}},
         {bye},
         CoreError::ice("invalid remote ICE credentials")},
    };
}

class HostGrantWait : public PeerSession, public ::testing::WithParamInterface<GrantWaitCase> {};

TEST_P(HostGrantWait, EndsAsTheRulesSay) {
    const GrantWaitCase& c = GetParam();
    OnePeer host_dir(client_id, client_key.public_key());
    const Signal::Offer offer{1,           new_sid(), client_id, host_id, Mode::Session,
                              c.offer_ice, false,     c.fallback};
    for (const Reply& reply : c.client_then_sends) {
        ASSERT_TRUE(test::run_for(5s, client_sig->send(reply(offer))).value_or(CoreError::closed()).ok());
    }
    const auto started = std::chrono::steady_clock::now();
    auto accepted = test::run_for(30s, session::accept_one(host_sig, host_dir, host_key, Signal(offer),
                                                           host_ice, {Mode::Session}, HostPolicy{}, 1s));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(accepted && !accepted->ok());
    EXPECT_EQ(accepted->error(), c.host_gets) << accepted->error().describe();
    if (c.host_gets == CoreError::ice_timeout() && c.fallback) {
        // T for ICE, then T + 5 s for the grant.
        EXPECT_GE(took, 7s);
    }
    EXPECT_EQ(host_sig->sent_types(), std::vector<std::string>{"answer"});
    EXPECT_EQ(host_sig->forgotten(), std::vector<std::string>{offer.sid});
}

INSTANTIATE_TEST_SUITE_P(Relay, HostGrantWait, ::testing::ValuesIn(make_grant_wait_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Relay fallback through the test relay service ----

class RelayFallback : public PeerSession {
protected:
    std::unique_ptr<test::RelayServer> relay = std::make_unique<test::RelayServer>();

    // Ends through a service that grants relays from `relay`; ICE made to fail on the client.
    void use_service(test::ServiceOptions options = {}) {
        auto [a, b] = test::service_signaling_pair(*relay, std::move(options));
        client_sig = std::make_shared<RecordingSignaling>(std::move(a));
        host_sig = std::make_shared<RecordingSignaling>(std::move(b));
        client_ice.drop_all_datagrams = true;
    }
};

struct RelayUpCase {
    const char* name;
    Mode mode;
    std::optional<std::string> password;
    std::optional<RdpCredentials> credentials;
};

void PrintTo(const RelayUpCase& c, std::ostream* os) { *os << c.name; }

const RelayUpCase kRelayUpCases[] = {
    {"session", Mode::Session, std::nullopt, std::nullopt},
    {"share_with_password", Mode::Share, "qwertyui", kOneTime},
};

class RelayComesUp : public RelayFallback, public ::testing::WithParamInterface<RelayUpCase> {};

TEST_P(RelayComesUp, QuicRunsOverTheRelay) {
    const RelayUpCase& c = GetParam();
    use_service();
    ClientSetup client{c.mode, c.password};
    client.fallback = true;
    HostSetup host;
    host.password = c.password;
    host.credentials = c.credentials;
    Outcome out = meet(client, host, 2s);
    ASSERT_TRUE(out.client && out.client->ok()) << describe(out.client);
    ASSERT_TRUE(out.host && out.host->ok()) << describe(out.host);
    ClientSession& cs = **out.client;
    HostSession& hs = **out.host;
    EXPECT_EQ(cs.path, PathKind::Relay);
    EXPECT_EQ(hs.path, PathKind::Relay);
    EXPECT_TRUE(cs.link.relay && hs.link.relay);
    EXPECT_TRUE(cs.link.ice && hs.link.ice);  // kept on the relay path
    EXPECT_EQ(cs.rdp, c.credentials);
    EXPECT_EQ(client_sig->sent_types(), (std::vector<std::string>{"offer", "relay-socket"}));
    EXPECT_EQ(host_sig->sent_types(), std::vector<std::string>{"answer"});
    const std::vector<Signal> sent = client_sig->sent();
    EXPECT_TRUE(sent[0].get_if<Signal::Offer>()->fallback);
    EXPECT_EQ(relay->open_connections(), 2u);

    EXPECT_EQ(exchange(cs, hs, 4 * 1024 * 1024), 4u * 1024 * 1024);

    // The relay WebSockets close with their sessions.
    out.client.reset();
    out.host.reset();
    EXPECT_TRUE(relay->wait_open_connections(0, 10s));
}

INSTANTIATE_TEST_SUITE_P(Modes, RelayComesUp, ::testing::ValuesIn(kRelayUpCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayFallback, RelayDroppedEndsTheSession) {
    use_service();
    ClientSetup client;
    client.fallback = true;
    Outcome out = meet(client, HostSetup{}, 2s);
    ASSERT_TRUE(out.client && out.client->ok()) << describe(out.client);
    ASSERT_TRUE(out.host && out.host->ok()) << describe(out.host);
    // The relay cuts the client's WebSocket; both QUIC connections learn that the link is gone.
    relay->drop("tok0a");
    auto client_saw = test::run_for(10s, (*out.client)->link.connection->closed());
    auto host_saw = test::run_for(10s, (*out.host)->link.connection->closed());
    ASSERT_TRUE(client_saw && host_saw);
    EXPECT_EQ(client_saw->origin, CloseReason::Origin::LinkLost);
    EXPECT_EQ(host_saw->origin, CloseReason::Origin::LinkLost);
}

struct RelayFailCase {
    const char* name;
    test::ServiceOptions service;
    bool fallback;
    CoreError client_gets;
    CoreError host_gets;
    std::vector<std::string> client_sends;
};

void PrintTo(const RelayFailCase& c, std::ostream* os) { *os << c.name; }

std::vector<RelayFailCase> make_relay_fail_cases() {
    test::ServiceOptions swallows_grants;
    swallows_grants.grant = false;
    test::ServiceOptions grants_a_bad_url;
    grants_a_bad_url.grant_url = "ws://127.0.0.1:9/relay?x=1 2";
    return {
        // The client gives up after 5 s and says bye, which ends the host's longer wait.
        {"grant_never_comes",
         swallows_grants,
         true,
         CoreError::ice_timeout(),
         CoreError::closed(),
         {"offer", "relay-socket", "bye"}},
        {"granted_url_refused",
         grants_a_bad_url,
         true,
         CoreError::signaling("invalid relay URL: a blank, control or non-ASCII character"),
         CoreError::signaling("invalid relay URL: a blank, control or non-ASCII character"),
         {"offer", "relay-socket", "bye"}},
        {"no_fallback",
         test::ServiceOptions(),
         false,
         CoreError::ice_timeout(),
         CoreError::ice_timeout(),
         {"offer"}},
    };
}

class RelayFails : public RelayFallback, public ::testing::WithParamInterface<RelayFailCase> {};

TEST_P(RelayFails, WithTheStagesError) {
    const RelayFailCase& c = GetParam();
    use_service(c.service);
    ClientSetup client;
    client.fallback = c.fallback;
    Outcome out = meet(client, HostSetup{}, 1s);
    ASSERT_TRUE(out.client && !out.client->ok()) << describe(out.client);
    ASSERT_TRUE(out.host && !out.host->ok()) << describe(out.host);
    EXPECT_EQ(out.client->error(), c.client_gets) << out.client->error().describe();
    EXPECT_EQ(out.host->error(), c.host_gets) << out.host->error().describe();
    EXPECT_EQ(client_sig->sent_types(), c.client_sends);
    EXPECT_EQ(host_sig->sent_types(), std::vector<std::string>{"answer"});
    EXPECT_EQ(relay->open_connections(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Relay, RelayFails, ::testing::ValuesIn(make_relay_fail_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The host's limits after the link is up, against a client that stops short ----

struct StopShortCase {
    const char* name;
    bool connects_quic;  // else the client stops after ICE
    CoreError host_gets;
};

void PrintTo(const StopShortCase& c, std::ostream* os) { *os << c.name; }

const StopShortCase kStopShortCases[] = {
    {"no_quic_connection", false, CoreError::peer_auth()},
    {"no_control_stream", true, CoreError::protocol("no control stream")},
};

class ClientStopsShort : public PeerSession, public ::testing::WithParamInterface<StopShortCase> {};

TEST_P(ClientStopsShort, HostGivesUpAfterT) {
    const StopShortCase& c = GetParam();
    OnePeer host_dir(client_id, client_key.public_key());
    std::optional<Result<HostSession>> host;
    bool client_ready = false;
    const bool finished = test::run_for(30s, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        TaskGroup group(ex);
        group.spawn([&]() -> asio::awaitable<void> {
            bool never = false;
            auto offer = co_await next_signal(*host_sig, never);
            if (!offer) co_return;
            auto accept = session::accept_one(host_sig, host_dir, host_key, std::move(*offer), host_ice,
                                              {Mode::Session}, HostPolicy{}, 1s);
            host.emplace(co_await std::move(accept));
        });
        // The client's steps by hand: offer, answer, ICE, and QUIC only when the case says so.
        auto create = IcePeer::create(client_ice);
        auto peer = co_await std::move(create);
        EXPECT_TRUE(peer.ok());
        if (!peer) co_return;
        auto gather = (*peer)->gather(client_ice);
        auto local = co_await std::move(gather);
        EXPECT_TRUE(local.ok());
        if (!local) co_return;
        const std::string sid = new_sid();
        Signal offer = Signal::Offer{1, sid, client_id, host_id, Mode::Session, *local, false, false};
        auto send = client_sig->send(std::move(offer));
        Result<void> sent = co_await std::move(send);
        EXPECT_TRUE(sent.ok());
        auto receive = client_sig->recv_for(sid);
        auto answer = co_await with_timeout(5s, std::move(receive));
        EXPECT_TRUE(answer && *answer && (*answer)->get_if<Signal::Answer>());
        if (!answer || !*answer || !(*answer)->get_if<Signal::Answer>()) co_return;
        auto ice_connect = (*peer)->connect(true, (*answer)->get_if<Signal::Answer>()->ice, 5s);
        auto link = co_await std::move(ice_connect);
        EXPECT_TRUE(link.ok());
        if (!link) co_return;
        std::shared_ptr<QuicEndpoint> endpoint;
        std::shared_ptr<QuicConnection> connection;
        if (c.connects_quic) {
            auto made = QuicEndpoint::create(ex, link->conn, nullptr);
            EXPECT_TRUE(made.ok());
            if (!made) co_return;
            endpoint = *made;
            auto quic = endpoint->connect(client_config(client_key, host_key.public_key(), false),
                                          placeholder_peer_addr(), "pelmora");
            auto conn = co_await std::move(quic);
            EXPECT_TRUE(conn.ok());
            if (conn) connection = *conn;
        }
        client_ready = true;
        // Everything is held until the host has given up.
        co_await group.wait();
    }());
    ASSERT_TRUE(finished);
    EXPECT_TRUE(client_ready);
    ASSERT_TRUE(host && !host->ok()) << describe(host);
    EXPECT_EQ(host->error(), c.host_gets) << host->error().describe();
    EXPECT_EQ(host_sig->sent_types(), std::vector<std::string>{"answer"});
}

INSTANTIATE_TEST_SUITE_P(Limits, ClientStopsShort, ::testing::ValuesIn(kStopShortCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The client's limit after the link is up, against a host that goes silent ----

// The host answers and completes ICE, then takes nothing more from its link: every datagram
// the client sends after ICE is lost. The client's QUIC connect must end within T, not after
// the transport's 60 s idle time-out.
TEST_F(PeerSession, HostSilentAfterIceEndsTheClientWithinT) {
    constexpr auto kLimit = 2s;
    OnePeer client_dir(host_id, host_key.public_key());
    std::shared_ptr<IcePeer> host_peer;
    std::shared_ptr<DatagramConn> host_link;
    std::optional<Result<ClientSession>> client;
    const bool finished = test::run_for(30s, [&]() -> asio::awaitable<void> {
        TaskGroup group(co_await asio::this_coro::executor);
        group.spawn([&]() -> asio::awaitable<void> {
            bool never = false;
            auto offer = co_await next_signal(*host_sig, never);
            const auto* request = offer ? offer->get_if<Signal::Offer>() : nullptr;
            EXPECT_TRUE(request);
            if (!request) co_return;
            auto create = IcePeer::create(host_ice);
            auto peer = co_await std::move(create);
            EXPECT_TRUE(peer.ok());
            if (!peer) co_return;
            host_peer = *peer;
            auto gather = host_peer->gather(host_ice);
            auto local = co_await std::move(gather);
            EXPECT_TRUE(local.ok());
            if (!local) co_return;
            Signal answer = Signal::Answer{1, request->sid, host_id, client_id, *local};
            auto send = host_sig->send(std::move(answer));
            EXPECT_TRUE((co_await std::move(send)).ok());
            auto ice_connect = host_peer->connect(false, request->ice, kLimit);
            auto link = co_await std::move(ice_connect);
            EXPECT_TRUE(link.ok());
            if (link) host_link = link->conn;
        });
        auto connect = session::connect_relayable(client_sig, client_dir, client_key, host_id, client_ice,
                                                  Mode::Session, false, std::nullopt, kLimit);
        client.emplace(co_await std::move(connect));
        co_await group.wait();
    }());
    host_link.reset();
    host_peer.reset();
    ASSERT_TRUE(finished) << "the client was still connecting";
    ASSERT_TRUE(client && !client->ok()) << describe(client);
    EXPECT_EQ(client->error(), CoreError::peer_auth()) << client->error().describe();
    // No bye and no relay request; the session was forgotten once the path was up.
    EXPECT_EQ(client_sig->sent_types(), std::vector<std::string>{"offer"});
    EXPECT_EQ(client_sig->forgotten(), client_sig->expected());
}

}  // namespace
}  // namespace pelmora
