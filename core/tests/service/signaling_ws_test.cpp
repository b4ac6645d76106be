/*
 * Drives WsSignaling against a fake service, or scripted servers, from connecting to closing. Most
 * tests enroll devices at the fake, open connections with the tokens it hands out, then push
 * frames from the service or send signals between devices and look at what the watches, session
 * queues and inbox give out. The test thread blocks while coroutines run on the shared runtime, so
 * state that changes in the background is polled with a bound. Most tests run twice, over plain
 * and over TLS connections.
 */
#include "service/signaling_ws.h"

#include <gtest/gtest.h>

#include <thread>

#include "link/ice/candidate.h"
#include "protocol/identity.h"
#include "service/account.h"
#include "support/abrupt_close_server.h"
#include "support/async_test.h"
#include "support/coturn.h"
#include "support/fake_service.h"
#include "support/ice_fixtures.h"
#include "support/manual_clock.h"

namespace pelmora {
namespace {

using namespace std::chrono_literals;
using test::FakeService;
using test::FakeServiceOptions;
using test::kPatience;
using test::run_for;
using test::SignalingGreeting;
using Greeting = SignalingGreeting::Kind;

// Blocks the test thread until the coroutine has ended on the runtime. A task that overruns the
// limit becomes an exception, which fails the test instead of hanging it, so callers get the bare
// result. It must not be called from the runtime's own thread, which it would keep from running
// the task.
template <typename T>
T run(boost::asio::awaitable<T> task, std::chrono::steady_clock::duration limit = kPatience) {
    auto result = run_for(limit, std::move(task));
    if (!result) throw std::runtime_error("the operation did not end in time");
    return std::move(*result);
}

// Waits, in bounded steps, until `done` holds.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    // The steady clock keeps the bound right when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One more look after the deadline catches a condition that came true during the last sleep.
    return done();
}

// Releases a connection on the runtime's thread (where a Close frame goes out first).
void release_on_runtime(std::shared_ptr<WsSignaling>& signaling) {
    // Empties the caller's pointer, so that no reference stays behind on the test thread. The
    // connection is destroyed by the reset below only if nobody else holds a copy.
    auto owned = std::move(signaling);
    run([](std::shared_ptr<WsSignaling> s) -> boost::asio::awaitable<bool> {
        // Drops the reference inside the coroutine body, and so on the runtime's thread. Leaving
        // it to the end of the coroutine would tie the moment to when its frame is destroyed.
        s.reset();
        co_return true;
    }(std::move(owned)));
}

struct Device {
    std::string id;
    std::string token;
};

// Builds the smallest signal the tests route. The ICE part is fixed and has no candidates, so two
// answers differ just by session, sender and receiver, and a received one can be compared with a
// freshly built one.
Signal answer(const std::string& sid, const std::string& from, const std::string& to) {
    return Signal::Answer{kProtocolVersion, sid, from, to, IceParams{"uf", "pw", {}}};
}

// The parameter chooses TLS. It decides how the fake is started, whether its CA is added to the
// client's trust, and which URL scheme the relay test expects.
class SignalingService : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        FakeServiceOptions options;
        options.tls = GetParam();
        service_ = FakeService::start(options);
        // This account is a temporary that just supplies the WebSocket URL. The test that sends a
        // REST request builds its own account with the fake's CA.
        ws_url_ = Account::create(service_->base_url())->ws_url();
    }

    // Fills the 32-byte seed with one value, so each fill gives a repeatable key: enroll(4) and
    // enroll(5) are two different devices. Without an email they land in the same account, which
    // the presence lists and the routing between devices depend on; another email makes a
    // stranger.
    Device enroll(uint8_t fill, const std::string& email = "owner@example.com") {
        std::array<uint8_t, 32> seed{};
        seed.fill(fill);
        const DeviceKey key = DeviceKey::from_secret(seed);
        auto enrolled = service_->enroll(email, key.public_key().to_b64url(), "dev" + std::to_string(fill));
        return {enrolled.deviceId, enrolled.token};
    }

    // The default ping interval is long enough to keep pings out of the way of tests that are not
    // about them.
    WsSignalingOptions options(std::chrono::nanoseconds ping_interval = 20s,
                               std::chrono::nanoseconds welcome_timeout = 10s) const {
        WsSignalingOptions o;
        o.ping_interval = ping_interval;
        o.welcome_timeout = welcome_timeout;
        // The fake's certificate comes from its own CA, which the system's roots do not hold, so a
        // TLS connection needs it as an extra root.
        if (GetParam()) o.trust.extra_roots_pem = {service_->ca_pem()};
        return o;
    }

    // Returns the failure as a value, for tests in which the connection is meant to be refused.
    Result<std::shared_ptr<WsSignaling>> connect(const Device& device, WsSignalingOptions o) {
        return run(WsSignaling::connect_with(ws_url_, device.id, device.token, std::move(o)));
    }

    // For tests that need a working connection: a failure throws with its description, so they use
    // the pointer without checking.
    std::shared_ptr<WsSignaling> open(const Device& device, std::chrono::nanoseconds ping_interval = 20s) {
        auto signaling = connect(device, options(ping_interval));
        if (!signaling) throw std::runtime_error("connect: " + signaling.error().describe());
        return std::move(signaling).value();
    }

    std::unique_ptr<FakeService> service_;
    std::string ws_url_;
};

TEST_P(SignalingService, WelcomeWaitOutcomes) {
    const Device device = enroll(1);
    struct Case {
        const char* name;
        SignalingGreeting greeting;
        std::optional<std::string> error;  // none: connected
    };
    auto greeting = [](Greeting kind, std::string text = "", uint16_t code = 0,
                       std::chrono::milliseconds delay = 0ms) {
        return SignalingGreeting{kind, std::move(text), code, delay};
    };
    // The wait is 1500 ms, which leaves room for the welcome that comes after 300 ms. A Close
    // gives its reason as the error text, except that 4401 becomes "unauthorized" whatever the
    // reason says. Without a code the text is "closed", and with code 1000 and no reason it is
    // empty.
    const std::vector<Case> cases = {
        {"welcome", greeting(Greeting::Welcome), std::nullopt},
        {"late welcome within the wait", greeting(Greeting::Welcome, "", 0, 300ms), std::nullopt},
        {"error frame first", greeting(Greeting::ErrorFrame, "maintenance"), "maintenance"},
        {"binary first", greeting(Greeting::Binary), "closed"},
        {"ping first", greeting(Greeting::Ping), "closed"},
        {"presence first", greeting(Greeting::Presence), "expected welcome"},
        {"close 4401", greeting(Greeting::Close, "token expired", 4401), "unauthorized"},
        {"close 4403", greeting(Greeting::Close, "device removed", 4403), "device removed"},
        {"close 1000 without reason", greeting(Greeting::Close, "", 1000), ""},
        {"close frame without a code", greeting(Greeting::Close, "", 0), "closed"},
        {"nothing at all", greeting(Greeting::Nothing), "no welcome"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must be set before connecting, since it decides what the service sends first on the new
        // connection.
        service_->set_greeting(c.greeting);
        auto signaling = connect(device, options(20s, 1500ms));
        if (!c.error) {
            ASSERT_TRUE(signaling.ok()) << signaling.error().describe();
            EXPECT_FALSE((*signaling)->closed());
        } else {
            ASSERT_FALSE(signaling.ok());
            // Compares the whole error, so both its kind and its exact text count.
            EXPECT_EQ(signaling.error(), CoreError::signaling(*c.error));
        }
    }
}

TEST_P(SignalingService, TokensAndUrlsAreCheckedBeforeAnythingIsSent) {
    const Device device = enroll(2);
    const Device other = enroll(3);
    struct Case {
        const char* name;
        std::string url;
        std::string device_id;
        std::string token;
        std::string error;  // exact, or a prefix ending in "…"
        bool sends;         // whether the service sees a connection
    };
    // Line feed, carriage return and DEL make a token unusable as a header value, and a blank or
    // line break spoils the URL; these fail before the service sees a connection. Bytes above 0x7f
    // are allowed in a header, so that token does reach the service, which answers "unauthorized",
    // as it does for the token of another device.
    const std::vector<Case> cases = {
        {"line feed in the token", ws_url_, device.id, device.token + "\nX-Injected: 1",
         "failed to parse header value", false},
        {"carriage return in the token", ws_url_, device.id, "a\rb", "failed to parse header value", false},
        {"DEL in the token", ws_url_, device.id, "a\x7f", "failed to parse header value", false},
        {"request text in the device id", ws_url_, device.id + " HTTP/1.1\r\nX-Injected: 1", device.token,
         "invalid URL: …", false},
        {"blank in the URL", ws_url_ + "/x y", device.id, device.token, "invalid URL: …", false},
        {"https instead of wss", service_->base_url(), device.id, device.token,
         "invalid URL: unsupported scheme", false},
        {"token above 0x7f is a valid header value", ws_url_, device.id, "tok\xc3\xa9n", "unauthorized",
         true},
        {"another device's token", ws_url_, device.id, other.token, "unauthorized", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter runs on through the cases, so each one compares it with its own starting
        // value.
        const size_t before = service_->connections_accepted();
        auto signaling = run(WsSignaling::connect_with(c.url, c.device_id, c.token, options()));
        ASSERT_FALSE(signaling.ok());
        EXPECT_EQ(signaling.error().kind(), CoreError::Kind::Signaling);
        if (c.error.ends_with("…")) {
            // The ellipsis is one character but three bytes in UTF-8. "invalid URL: …" has 16
            // bytes, and cutting off 3 leaves the 13-byte prefix "invalid URL: ".
            EXPECT_TRUE(signaling.error().text().starts_with(c.error.substr(0, c.error.size() - 3)))
                << signaling.error().text();
        } else {
            EXPECT_EQ(signaling.error().text(), c.error);
        }
        EXPECT_EQ(service_->connections_accepted() > before, c.sends);
    }
}

TEST_P(SignalingService, PresenceAndIceServersWatches) {
    IceServers servers{{"stun:127.0.0.1:3478"}, {{"turn:127.0.0.1:3478", "pelmora", "secret"}}, 600};
    // Set before a connects, so that its connection is told these servers.
    service_->set_ice_servers(servers);
    const Device a = enroll(4);
    const Device b = enroll(5);

    auto sa = open(a);
    // changed() takes the version last seen and waits for a later one. With 0 it also returns a
    // value published before the call, so it does not matter whether the frame or this line comes
    // first.
    auto ice = run(sa->ice_servers_watch().changed(0));
    ASSERT_TRUE(ice.ok());
    EXPECT_EQ(ice->value, std::optional<IceServers>(servers));

    auto presence = sa->presence_watch();
    auto seen = run(presence.changed(0));
    ASSERT_TRUE(seen.ok());
    // The device b is listed although it has never connected: presence covers the enrolled devices
    // of the account and marks who is online.
    EXPECT_EQ(seen->value, (WsSignaling::PresenceList{{a.id, true}, {b.id, false}}));

    auto sb = open(b);
    seen = run(presence.changed(seen->version));
    ASSERT_TRUE(seen.ok());
    EXPECT_EQ(seen->value, (WsSignaling::PresenceList{{a.id, true}, {b.id, true}}));

    // Every frame is a change, even with the same list.
    const std::string same = R"({"type":"presence","devices":[{"id":"x","online":true}]})";
    ASSERT_TRUE(service_->send_text(a.id, same));
    ASSERT_TRUE(service_->send_text(a.id, same));
    // The version of the last list read above, not the current one: the two frames just sent may
    // already have been counted.
    const uint64_t before = seen->version;
    ASSERT_TRUE(eventually([&] { return presence.version() >= before + 2; }));
    // Reads the current value without waiting, which is sound here because the version has already
    // been seen to move.
    EXPECT_EQ(presence.latest().value, (WsSignaling::PresenceList{{"x", true}}));

    // Unreadable frames leave the published values as they were.
    ASSERT_TRUE(service_->send_text(a.id, R"({"type":"ice-servers","stun":[],"turn":[]})"));
    ASSERT_TRUE(service_->send_text(a.id, R"({"type":"presence","devices":[{"id":"a","online":"true"}]})"));
    // A valid frame sent last marks the end of the unreadable ones. Frames are read in order, so
    // once its empty list is published the two before it have been dealt with. The version must be
    // exactly before + 3: two equal lists and this one, with nothing for the malformed presence.
    ASSERT_TRUE(service_->send_text(a.id, R"({"type":"presence","devices":[]})"));
    ASSERT_TRUE(eventually([&] { return presence.version() == before + 3; }));
    EXPECT_TRUE(presence.latest().value.empty());
    EXPECT_EQ(sa->ice_servers_watch().latest().value, std::optional<IceServers>(servers));

    // b goes away: the service tells a.
    const uint64_t now = presence.version();
    release_on_runtime(sb);
    seen = run(presence.changed(now));
    ASSERT_TRUE(seen.ok());
    EXPECT_EQ(seen->value, (WsSignaling::PresenceList{{a.id, true}, {b.id, false}}));
}

TEST_P(SignalingService, RoutesSignalsBySessionAndKeepsTheRestInTheInbox) {
    const Device a = enroll(6);
    const Device b = enroll(7);
    const Device offline = enroll(8);
    const Device stranger = enroll(9, "stranger@example.com");
    auto sa = open(a);
    auto sb = open(b);

    // A registered session gets its reply; an unregistered one lands in the inbox.
    sa->expect("s1");
    // s2 goes out first on purpose: the receiver for s1 must get its reply although another signal
    // arrived earlier, and s2 must still be there for recv().
    ASSERT_TRUE(run(sb->send(answer("s2", b.id, a.id))).ok());
    ASSERT_TRUE(run(sb->send(answer("s1", b.id, a.id))).ok());
    auto got = run(sa->recv_for("s1"));
    ASSERT_TRUE(got.ok()) << got.error().describe();
    EXPECT_EQ(*got, answer("s1", b.id, a.id));
    got = run(sa->recv());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, answer("s2", b.id, a.id));

    // The service's errors: for a registered session into its queue, otherwise as errors.
    sa->expect("s3");
    ASSERT_TRUE(run(sa->send(answer("s3", a.id, offline.id))).ok());
    got = run(sa->recv_for("s3"));
    ASSERT_TRUE(got.ok());
    // The service's error names the session, so it arrives as an ordinary Signal::Error and
    // recv_for succeeds. A caller must look at the signal's type and not just at the result.
    EXPECT_EQ(*got, Signal(Signal::Error{"s3", "offline"}));
    // The receiver belongs to another account. Session s4 is not registered, so the error comes
    // out of recv() as a failed result, like the next one, which names no session at all.
    ASSERT_TRUE(run(sa->send(answer("s4", a.id, stranger.id))).ok());
    EXPECT_EQ(run(sa->recv()).error(), CoreError::signaling("unknown-device"));
    ASSERT_TRUE(service_->send_text(a.id, R"({"type":"error","code":"slow-down"})"));
    EXPECT_EQ(run(sa->recv()).error(), CoreError::signaling("slow-down"));

    // Frames the reader skips, then one it does not.
    for (
        const char* skipped :
        {R"({"type":"welcome"})", R"({"type":"relay-socket","sid":"s5","to":"x"})",
         R"({"type":"answer","sid":"s5"})", "not json", R"(["answer"])",
         R"({"type":"answer","v":1,"sid":"s5","from":"f","to":"t","ice":{"ufrag":"u","pwd":"p","cands":[]},"type":"answer"})"}) {
        // The list mixes frames that are no use to a receiver, an answer without its fields, text
        // that is not a JSON object and an answer with a repeated "type". None of them may end the
        // connection.
        ASSERT_TRUE(service_->send_text(a.id, skipped));
    }
    ASSERT_TRUE(run(sb->send(answer("s6", b.id, a.id))).ok());
    got = run(sa->recv());
    ASSERT_TRUE(got.ok());
    // Had one of the skipped frames been queued, recv() would have handed out that one, or an
    // error, before s6.
    EXPECT_EQ(got->sid(), "s6");

    // An unregistered recv_for passes over (and loses) other sessions' signals.
    ASSERT_TRUE(run(sb->send(answer("other", b.id, a.id))).ok());
    ASSERT_TRUE(run(sb->send(answer("mine", b.id, a.id))).ok());
    // "mine" was never registered, so recv_for searches the inbox and drops "other" on the way.
    // That is why the recv() below returns "last". A caller that needs the other sessions must
    // register with expect() first.
    got = run(sa->recv_for("mine"));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->sid(), "mine");
    ASSERT_TRUE(run(sb->send(answer("last", b.id, a.id))).ok());
    got = run(sa->recv());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->sid(), "last");
}

TEST_P(SignalingService, InboxHoldsSixtyFourUnclaimedSignals) {
    const Device a = enroll(10);
    auto sa = open(a);
    // The service's presence frame that follows its welcome comes first, so that the version
    // counted below is that of the frame sent after the signals.
    auto presence = sa->presence_watch();
    ASSERT_TRUE(run(presence.changed(0)).ok());
    const uint64_t version = presence.version();
    // Sends n0 to n64, one more than the inbox holds, while nobody receives.
    for (int i = 0; i < 65; ++i) {
        ASSERT_TRUE(service_->send_text(a.id, signal_to_json(answer("n" + std::to_string(i), "f", a.id))));
    }
    // A presence frame after them: once it is published, all 65 have been read.
    ASSERT_TRUE(service_->send_text(a.id, R"({"type":"presence","devices":[]})"));
    ASSERT_TRUE(eventually([&] { return presence.version() > version; }));
    // The oldest 64 are kept, n0 to n63, in the order they came. The newest, n64, is the one
    // dropped.
    for (int i = 0; i < 64; ++i) {
        auto got = run(sa->recv());
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(got->sid(), "n" + std::to_string(i));
    }
    // Shows that the inbox takes signals again after being emptied. Had n64 been kept, it would
    // come out here in place of "after".
    ASSERT_TRUE(service_->send_text(a.id, signal_to_json(answer("after", "f", a.id))));
    auto got = run(sa->recv());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->sid(), "after");
}

TEST_P(SignalingService, ExpectAgainAndForgetEndTheWaitingReceiver) {
    const Device a = enroll(11);
    auto sa = open(a);
    using Wait = std::future<std::optional<Result<Signal>>>;
    // recv_for takes its session's queue before it first waits, and the runtime's one thread
    // runs its tasks in the order they came: once a task queued after it has run, the
    // receiver waits on the queue that was registered when it started.
    auto wait_for = [&](const std::string& sid) -> Wait {
        Wait waiting = test::start_on_runtime(sa->recv_for(sid));
        // This empty task is the one queued behind the receiver. Without it, the expect() or
        // forget() that follows could run before recv_for has taken its queue.
        EXPECT_TRUE(run_for(kPatience, test::yield_once()));
        return waiting;
    };
    auto bounded = [](Wait& waiting) -> std::optional<Result<Signal>> {
        // Gives up with an empty optional, so that a receiver that is never woken fails an
        // assertion. Calling get() straight away would block the test for good.
        if (waiting.wait_for(kPatience) != std::future_status::ready) return std::nullopt;
        return waiting.get();
    };

    sa->expect("s");
    Wait first = wait_for("s");
    sa->expect("s");  // replaces the queue: the waiter on the first one ends
    auto ended = bounded(first);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->error(), CoreError::closed());
    ASSERT_TRUE(service_->send_text(a.id, signal_to_json(answer("s", "f", a.id))));
    // The signal went into the second queue, so a new receiver finds it there. Ending the first
    // waiter does not harm the registration that replaced it.
    auto got = run(sa->recv_for("s"));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->sid(), "s");

    // Session "s" is still registered: recv_for took a signal from its queue without removing the
    // queue.
    Wait second = wait_for("s");
    sa->forget("s");
    ended = bounded(second);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->error(), CoreError::closed());
    // Afterwards the session's signals go to the inbox.
    ASSERT_TRUE(service_->send_text(a.id, signal_to_json(answer("s", "f", a.id))));
    got = run(sa->recv());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->sid(), "s");
    // Forgetting a session that nobody registered must do nothing, so that clean-up code may call
    // it freely.
    sa->forget("never-registered");
}

TEST_P(SignalingService, CloseCodeEndsTheConnection) {
    const Device a = enroll(12);
    const Device b = enroll(13);
    auto sa = open(a);
    auto sb = open(b);
    // Sent before the Close, so the signal is read first and already waits in the inbox when the
    // connection ends.
    ASSERT_TRUE(service_->send_text(a.id, signal_to_json(answer("queued", "f", a.id))));
    auto presence = sa->presence_watch();

    service_->close_device(a.id, 4403, "device removed");
    ASSERT_TRUE(eventually([&] { return sa->closed(); }));
    EXPECT_EQ(sa->close_code(), 4403u);
    // What is queued is still handed out, then Closed on every call.
    auto got = run(sa->recv());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->sid(), "queued");
    EXPECT_EQ(run(sa->recv()).error(), CoreError::closed());
    EXPECT_EQ(run(sa->recv()).error(), CoreError::closed());
    // Polled on its own, since the watch may end a moment after closed() turns true.
    EXPECT_TRUE(eventually([&] { return presence.closed(); }));
    EXPECT_EQ(run(presence.changed(presence.version())).error(), CoreError::closed());
    // A registered session keeps waiting until its caller gives up.
    sa->expect("late");
    // After the close recv() reports Closed at once, but recv_for on a registered session does
    // not, so a caller needs its own time limit. Here 200 ms pass without a result and run_for
    // returns empty.
    EXPECT_FALSE(run_for(200ms, sa->recv_for("late")).has_value());
    // Writing on the ended connection fails.
    EXPECT_EQ(run(sa->send(answer("x", a.id, b.id))).error().kind(), CoreError::Kind::Signaling);

    // Removing a device through the REST interface closes its connection with 4403 too.
    auto account = Account::create(service_->base_url(), [&] {
        HttpClientOptions http;
        if (GetParam()) http.trust.extra_roots_pem = {service_->ca_pem()};
        return http;
    }());
    ASSERT_TRUE(run(account->remove_device(a.token, b.id)).ok());
    ASSERT_TRUE(eventually([&] { return sb->closed(); }));
    EXPECT_EQ(sb->close_code(), 4403u);
}

TEST_P(SignalingService, KeepAliveDeclaresASilentServiceDead) {
    const Device a = enroll(14);
    const Device b = enroll(15);
    // The keep-alive runs on a clock that the test moves on by one interval at a time, each
    // step once the service has seen the pings of the step before.
    auto clock = std::make_shared<test::ManualTimeSource>();
    // The interval stays at 20 s but is measured on the manual clock, so the test does not wait
    // for it in real time.
    WsSignalingOptions o = options();
    o.clock = clock;
    auto quiet = connect(a, o);
    auto lively = connect(b, o);
    ASSERT_TRUE(quiet.ok() && lively.ok());
    // Advances the clock inside a task on the runtime, the thread on which the connections work,
    // and returns when that is done.
    auto step = [&] {
        (void)run([](std::shared_ptr<test::ManualTimeSource> c,
                     std::chrono::nanoseconds by) -> boost::asio::awaitable<bool> {
            c->advance(by);
            co_return true;
        }(clock, o.ping_interval));
    };
    // Answered pings keep a connection alive well past 2.5 intervals: six answered each.
    for (uint64_t n = 1; n <= 6; ++n) {
        step();
        // Waits until the pings of this step have arrived before the clock moves again. Stepping
        // on at once would add up intervals without an answer and make a healthy connection look
        // dead.
        ASSERT_TRUE(eventually([&] {
            return service_->pings_received(a.id) >= n && service_->pings_received(b.id) >= n;
        })) << "ping "
            << n;
    }
    EXPECT_FALSE((*quiet)->closed());
    EXPECT_FALSE((*lively)->closed());

    // The service reads nothing more from one connection: more than 2.5 intervals without a
    // frame end it. Its last answer may be read a step late, so the steps go on (a bounded
    // number) until it has ended; the other connection is answered all the while.
    service_->silence_device(a.id);
    // Counts the steps since the silence began. With 20 s intervals the limit of 2.5 is 50 s: two
    // steps make 40 s, which is not enough, and a third makes 60 s.
    uint64_t steps = 0;
    // Ping numbers go on from the six above, so n runs from 7 to 14 at the most. The closed()
    // check comes before each step, so no further step is taken once the connection is seen to
    // have ended.
    for (uint64_t n = 7; n < 7 + 8 && !(*quiet)->closed(); ++n, ++steps) {
        step();
        ASSERT_TRUE(eventually([&] { return service_->pings_received(b.id) >= n; })) << "ping " << n;
    }
    ASSERT_TRUE(eventually([&] { return (*quiet)->closed(); }));
    EXPECT_GE(steps, 2u) << "taken as dead before 2.5 intervals had passed without a frame";
    EXPECT_EQ(run((*quiet)->recv()).error(), CoreError::closed());
    EXPECT_TRUE(eventually([&] { return (*quiet)->presence_watch().closed(); }));
    // The code stays 0 because no Close frame came from the service; the client ended the
    // connection itself.
    EXPECT_EQ((*quiet)->close_code(), 0u);
    EXPECT_FALSE((*lively)->closed());
}

TEST_P(SignalingService, ReleaseClosesOnAnyThread) {
    const Device a = enroll(16);
    const Device b = enroll(17);
    const Device c = enroll(18);
    auto sa = open(a);
    auto sb = open(b);
    auto sc = open(c);
    // Makes sure that both are known as online first. Otherwise the checks for offline below could
    // pass without a connection ever having ended.
    ASSERT_TRUE(service_->online(b.id));
    ASSERT_TRUE(service_->online(c.id));

    release_on_runtime(sb);  // with a Close frame
    EXPECT_TRUE(eventually([&] { return !service_->online(b.id); }));
    sc.reset();  // on this thread: the socket just closes
    EXPECT_TRUE(eventually([&] { return !service_->online(c.id); }));
    // The untouched connection shows that releasing one does not disturb another on the same
    // runtime.
    EXPECT_TRUE(service_->online(a.id));
}

TEST_P(SignalingService, RelayRequestGrantsBothDevices) {
    const Device a = enroll(19);
    const Device b = enroll(20);
    auto sa = open(a);
    auto sb = open(b);
    // Both sides register before the request goes out, because one request from a makes the
    // service send a grant to each device.
    sa->expect("r1");
    sb->expect("r1");
    ASSERT_TRUE(run(sa->send(Signal::RelaySocket{"r1", b.id})).ok());
    auto grant_a = run(sa->recv_for("r1"));
    auto grant_b = run(sb->recv_for("r1"));
    ASSERT_TRUE(grant_a.ok());
    ASSERT_TRUE(grant_b.ok());
    // get_if gives null when the signal is of another type, such as an error, hence the checks
    // before the fields are read. The pointers lead into grant_a and grant_b, which must outlive
    // them.
    const auto* ga = grant_a->get_if<Signal::RelayGrant>();
    const auto* gb = grant_b->get_if<Signal::RelayGrant>();
    ASSERT_NE(ga, nullptr);
    ASSERT_NE(gb, nullptr);
    const std::string scheme = GetParam() ? "wss" : "ws";
    EXPECT_EQ(ga->url, scheme + "://127.0.0.1:" + std::to_string(service_->port()) + "/v1/relay");
    EXPECT_EQ(gb->url, ga->url);
    // Both meet at the same URL, but each device gets a token of its own.
    EXPECT_NE(ga->token, gb->token);

    service_->set_relay_available(false);
    sa->expect("r2");
    ASSERT_TRUE(run(sa->send(Signal::RelaySocket{"r2", b.id})).ok());
    // A refusal comes back under the same session id, so the requester finds it in the queue it
    // registered and does not have to wait for a timeout.
    EXPECT_EQ(*run(sa->recv_for("r2")), Signal(Signal::Error{"r2", "relay-unavailable"}));
}

TEST(SignalingTls, RefusesAServiceItCannotVerify) {
    FakeServiceOptions options;
    options.tls = true;
    // The certificate is issued for an address other than the one the client dials. Trusting the
    // CA is therefore not enough, and the second pass fails on the address alone.
    options.cert_ip_addresses = {"192.0.2.77"};
    auto service = FakeService::start(options);
    std::array<uint8_t, 32> seed{};
    seed.fill(77);
    const DeviceKey key = DeviceKey::from_secret(seed);
    auto enrolled = service->enroll("tls@example.com", key.public_key().to_b64url(), "PC");
    const std::string url = Account::create(service->base_url())->ws_url();
    for (bool trust : {false, true}) {
        SCOPED_TRACE(trust ? "trusted CA, another address" : "unknown CA");
        WsSignalingOptions o;
        if (trust) o.trust.extra_roots_pem = {service->ca_pem()};
        auto signaling = run(WsSignaling::connect_with(url, enrolled.deviceId, enrolled.token, o));
        ASSERT_FALSE(signaling.ok());
        EXPECT_EQ(signaling.error().kind(), CoreError::Kind::Signaling);
        EXPECT_TRUE(signaling.error().text().starts_with("certificate verify failed"))
            << signaling.error().text();
    }
    // Verification fails during the TLS handshake, before the HTTP upgrade is written, so the
    // service has seen no request and the device's token was never sent.
    EXPECT_TRUE(service->requests().empty());
}

// The TURN server that the service announces is one the ICE agent can allocate on.
TEST(SignalingIceServers, AnnouncedTurnServerServesTheIceAgent) {
    // A missing coturn fails the test; it does not skip it.
    ASSERT_TRUE(test::have_program(test::Coturn::kProgram)) << "coturn is not installed";
    auto turn = test::Coturn::start();
    ASSERT_TRUE(turn) << "coturn did not start";
    auto service = FakeService::start();
    service->set_ice_servers(
        IceServers{{}, {{turn->url(), test::Coturn::kUser, test::Coturn::kPassword}}, 300});
    std::array<uint8_t, 32> seed{};
    seed.fill(42);
    const DeviceKey key = DeviceKey::from_secret(seed);
    auto enrolled = service->enroll("turn@example.com", key.public_key().to_b64url(), "PC");
    auto signaling = run(WsSignaling::connect(Account::create(service->base_url())->ws_url(),
                                              enrolled.deviceId, enrolled.token));
    ASSERT_TRUE(signaling.ok()) << signaling.error().describe();
    auto announced = run((*signaling)->ice_servers_watch().changed(0));
    ASSERT_TRUE(announced.ok());
    ASSERT_TRUE(announced->value.has_value());

    IceConfig config = test::loopback_config();
    // With relay candidates alone allowed, the agent depends on the announced TURN server, and the
    // count below cannot be met by a local address.
    config.relay_only = true;
    config.stun = announced->value->stun;
    config.turn = announced->value->turn;
    auto side = test::make_side(config);
    ASSERT_TRUE(side.has_value());
    size_t relayed = 0;
    for (const auto& line : side->params.cands) {
        // A line that cannot be parsed is not counted, so it cannot pass for a relay candidate.
        auto candidate = parse_candidate(line);
        if (candidate && candidate->type == CandidateType::Relay) ++relayed;
    }
    EXPECT_GE(relayed, 1u);
    // The agent has to be released before the wait below, which would otherwise run out while this
    // test still holds it open.
    side.reset();
    EXPECT_TRUE(test::wait_agents_closed());
}

// A service that sends its Close and resets the TCP connection 300 ms later, without reading
// our answer: the Close decides as soon as it is read, before the welcome and after it.
TEST(SignalingAbruptClose, TheCloseFrameDecidesNotTheReset) {
    struct Case {
        const char* name;
        bool welcomed;
        uint16_t code;
        std::string reason;
        std::string connect_error;  // before the welcome
    };
    const Case cases[] = {
        {"before the welcome", false, 4403, "device removed", "device removed"},
        {"4401 before the welcome", false, 4401, "token expired", "unauthorized"},
        {"after the welcome", true, 4403, "device removed", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::AbruptCloseScript script;
        // Without this text the script goes straight to its Close, and the client is still waiting
        // for the welcome when it arrives.
        if (c.welcomed) script.texts = {R"({"type":"welcome"})"};
        script.close_code = c.code;
        script.close_reason = c.reason;
        test::AbruptCloseServer service(script);
        auto connected = run(WsSignaling::connect_with(service.url("/v1/ws"), "device", "token", 20s));
        if (!c.welcomed) {
            ASSERT_FALSE(connected.ok());
            EXPECT_EQ(connected.error(), CoreError::signaling(c.connect_error))
                << connected.error().describe();
            continue;
        }
        ASSERT_TRUE(connected.ok()) << connected.error().describe();
        const std::shared_ptr<WsSignaling> signaling = *connected;
        // recv() returns once the connection has ended, so closed() and the code can be checked
        // right after it without polling.
        EXPECT_EQ(run(signaling->recv()).error(), CoreError::closed());
        EXPECT_TRUE(signaling->closed());
        EXPECT_EQ(signaling->close_code(), c.code);
    }
}

// Bool() yields false and true, and the function turns them into the suffixes Plain and Tls.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, SignalingService, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace pelmora
