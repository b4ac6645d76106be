// The debug log of whole connections: a client Core and a host device on the fake account service
// on 127.0.0.1, directly and through the service's relay, with the core's log captured at debug.
// The road of each connection shows in it stage by stage (signaling, ICE, path, QUIC, control
// handshake, tunnel, close, reconnect), malformed and dropped signals show as warnings, and none
// of the test's secrets appears anywhere in it.

#include <algorithm>
#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/core.h"
#include "base/codec.h"
#include "base/secret_bytes.h"
#include "support/async_test.h"
#include "support/captured_log.h"
#include "support/core_fixtures.h"
#include "support/fake_service.h"
#include "support/tcp_peers.h"
#include "support/tunnel_host.h"

namespace pelmora {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::kPatience;
using test::secret_of;
using test::TcpTestClient;
using test::TcpTestServer;

// The random-looking endings make a chance match in the log unlikely, so a hit means that the
// value itself was written.
constexpr const char* kHostPassword = "host-pw-7c1d9e44";
const RdpCredentials kRdp{"rdp-user-52ab93", "rdp-pass-f00d7e61"};

// Whether each of `expected` (regular expressions, "$" at the end of a line) matches a line after
// the line where the one before it matched; the first that does not is reported.
::testing::AssertionResult in_order(const std::vector<std::string>& lines,
                                    const std::vector<std::string>& expected) {
    // Index of the first line not yet used up; the next pattern is searched from here on.
    size_t from = 0;
    for (const std::string& pattern : expected) {
        const std::regex wanted(pattern);
        auto found = std::find_if(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(),
                                  [&](const std::string& line) {
                                      // Only the first line of an entry is searched, so "$" means
                                      // the end of that line even when the entry has more text
                                      // below it. Without a line break, find gives npos and substr
                                      // keeps the whole entry.
                                      return std::regex_search(line.substr(0, line.find('\n')), wanted);
                                  });
        if (found == lines.end()) {
            return ::testing::AssertionFailure() << "no line matches /" << pattern << "/ after line " << from;
        }
        // One past the match, so one line cannot serve two patterns. A match at index 4 lets the
        // next search start at 5. Lines in between are skipped, which leaves room for the other
        // side's output.
        from = static_cast<size_t>(found - lines.begin()) + 1;
    }
    return ::testing::AssertionSuccess();
}

// Runs client, host, service and target server in one process, so the log holds both ends of each
// connection. A test calls start, then open, then use_and_close, and reads the log only after
// that, when the closing lines have been written too.
class ConnectionLog : public ::testing::Test {
protected:
    // The service, a host that serves "share" behind a password and hands out a one-time
    // sign-in, and the client's Core made with `options`.
    void start(CoreOptions options, std::chrono::nanoseconds host_limit = 6s) {
        service = test::FakeService::start();
        service->set_ice_servers(IceServers{});  // announced, but none: nothing leaves the machine
        client = service->enroll("log@example.test", client_key.public_key().to_b64url(), "client");
        host_device = service->enroll("log@example.test", host_key.public_key().to_b64url(), "host");
        test::TunnelHostOptions serving;
        serving.policy.password = kHostPassword;
        serving.policy.credentials = [] { return std::optional<RdpCredentials>(kRdp); };
        serving.modes = {Mode::Share};
        // The host knows the client's public key, and the client names the host's key when it
        // connects, so each end can verify the other. Connections through the tunnel end at the
        // echo server.
        host = std::make_unique<test::TunnelHost>(
            ws_url(), host_device.token, *DeviceKey::from_secret_bytes(secret_of(host_key)),
            client_key.public_key(), echo.endpoint(), host_limit, serving);
        // The client's offer goes through the service, so the host has to be online there before a
        // test connects.
        ASSERT_TRUE(eventually([&] { return service->online(host_device.deviceId); }));
        // Loopback alone leaves one candidate on each side, which the patterns for the candidate
        // counts rely on.
        options.ice_local_addresses = {"127.0.0.1"};
        options.ice_servers_wait = 200ms;
        // The first back-off; the log shows it as "reconnecting in 20 ms", and it keeps the
        // reconnect short.
        options.pause_initial = 20ms;
        core = *Core::create(secret_of(client_key), ws_url(), client.token, std::move(options));
    }

    std::string ws_url() const { return test::signaling_url(*service); }

    std::shared_ptr<Tunnel> open() {
        auto connecting = core->connect(host_key.public_key().id(), host_key.public_key().to_b64url(),
                                        Mode::Share, kHostPassword);
        auto result = test::run_for(30s, std::move(connecting));
        // This method returns a value, so the ASSERT macros, which return nothing, cannot be used;
        // an exception fails the test instead. An empty result means that the time ran out, while
        // an error inside it comes from connect itself.
        if (!result) throw std::runtime_error("connect did not finish");
        if (!result->ok()) throw std::runtime_error("connect: " + result->error().describe());
        // The first dereference unwraps the optional of run_for, the second the Result.
        return **result;
    }

    // Two connections through the tunnel, then its end.
    void use_and_close(const std::shared_ptr<Tunnel>& tunnel) {
        // The second connection starts after the first has had its echo. The log tells them apart
        // as stream 4 and stream 8.
        for (const std::string text : {"first", "second"}) {
            auto connection = TcpTestClient::connect(tunnel->local_port());
            ASSERT_TRUE(connection) << text;
            ASSERT_TRUE(connection->send_all(text));
            ASSERT_EQ(connection->read_exact(text.size()), text);
        }
        // The end is awaited in three places: the client's tunnel, the connections at the echo
        // server and the host's QUIC connection. The tests look for closing lines of both sides,
        // so going on after the first of these could read the log too early.
        tunnel->disconnect();
        ASSERT_TRUE(eventually([&] { return tunnel->is_closed(); }));
        ASSERT_TRUE(eventually([&] { return echo.open_connections() == 0; }));
        const std::shared_ptr<QuicConnection> hosted = host->connection();
        ASSERT_TRUE(hosted);
        ASSERT_TRUE(eventually([&] { return hosted->is_closed(); }));
    }

    // Every secret of the test, each in every form it takes.
    std::vector<std::string> secrets() const {
        // The service's tokens, the host password and the sign-in, as they travel in plain form.
        std::vector<std::string> out = {client.token, host_device.token, kHostPassword, kRdp.user, kRdp.pass};
        for (const DeviceKey* key : {&client_key, &host_key}) {
            // A device's seed is binary, so the log is searched for it in the two text forms, hex
            // and base64url.
            const std::vector<uint8_t> seed = secret_of(*key);
            out.push_back(hex_encode(seed));
            out.push_back(base64url_encode(seed));
        }
        // The service knows these only after a relay has been used, so the list must be made after
        // the connection, not in start.
        for (const std::string& token : service->relay_tokens()) out.push_back(token);
        return out;
    }

    // Call this last in a test: it searches what has been captured up to now, and lines logged
    // later go unchecked.
    void expect_no_secret() const {
        const std::string text = captured.text();
        for (const std::string& secret : secrets()) {
            // An empty text is found in any log at position 0, so a secret that was not filled in
            // would look like a leak.
            ASSERT_FALSE(secret.empty());
            EXPECT_EQ(text.find(secret), std::string::npos) << "the log holds the secret " << secret;
        }
        // No URL with a query: the relay's token travels in one.
        EXPECT_EQ(text.find("?t="), std::string::npos);
        // The word that comes before a token in an Authorization header; finding it would mean
        // that the header was logged.
        EXPECT_EQ(text.find("Bearer"), std::string::npos);
    }

    // Declared first, so it is made before and destroyed after everything that logs. The members
    // below go in reverse order: the Core ends first, then the host, the echo server and the
    // service.
    test::CapturedLog captured{log::Level::Debug};
    DeviceKey client_key = DeviceKey::generate();
    DeviceKey host_key = DeviceKey::generate();
    std::unique_ptr<test::FakeService> service;
    test::FakeService::Enrolled client, host_device;
    TcpTestServer echo{TcpTestServer::Behaviour::Echo};
    std::unique_ptr<test::TunnelHost> host;
    std::shared_ptr<Core> core;
};

// Follows one connection over the direct path, then a forced reconnect of the signaling
// connection, and checks the log from both ends.
TEST_F(ConnectionLog, DirectRoadShowsEveryStageAndNoSecret) {
    start(CoreOptions{});
    auto tunnel = open();
    // Both ends are on loopback, so ICE has a working pair and the relay stays unused.
    ASSERT_EQ(tunnel->path(), PathKind::Lan);
    ASSERT_EQ(tunnel->rdp_user(), kRdp.user);
    use_and_close(tunnel);
    // Read after the close; the patterns below need the number that the tunnel had while it was
    // listening.
    const uint16_t port = tunnel->local_port();

    // The service closes the signaling connection: the watch shows the close and the back-off.
    auto online = std::make_shared<std::atomic<int>>(0);
    // The callback shares ownership of the counter, so the counter lives as long as the Core may
    // still call it, even after this test's own variables are gone.
    core->watch([online](const std::string& event) -> Result<void> {
        if (event == R"({"type":"online"})") ++*online;
        return {};
    });
    // The first online event has to be seen before the connection is cut. Otherwise the count of 2
    // awaited below could not be told from a late first event.
    ASSERT_TRUE(eventually([&] { return *online == 1; }));
    // Code and reason are chosen here and come back in the expected "closed by the service" line.
    service->close_device(client.deviceId, 4000, "maintenance");
    ASSERT_TRUE(eventually([&] { return *online == 2; }));
    // Both forwarded connections have ended on the client too.
    ASSERT_TRUE(eventually(
        [&] { return captured.text().find("stream 8: local connection closed") != std::string::npos; }));

    // Copied only after all the waits above, so the lines of the close and the reconnect are in
    // it.
    const std::vector<std::string> lines = captured.lines();
    // The dots are escaped because this text becomes part of a regular expression, where a bare
    // dot would match any character.
    const std::string service_url = "ws://127\\.0\\.0\\.1:" + std::to_string(service->port()) + "/v1/ws";
    const std::string host_id = host_key.public_key().id();
    // Matches any session, so patterns built from it do not show that two lines mean the same one;
    // that is checked separately at the end.
    const std::string sid = "session [0-9a-f]{32}";
    // The client's road, from connecting to the second signaling connection. It also holds one
    // line of the host, the arrival of the offer, which must fall between the sending of the offer
    // and the receipt of the answer.
    EXPECT_TRUE(in_order(
        lines,
        {
            " info  core: connecting to " + host_id + " for share with a host password$",
            " info  signaling: connecting to " + service_url + "$",
            " info  signaling: connected: welcome received$",
            " debug signaling: ICE servers: 0 STUN, 0 TURN$",
            " debug ice: gathered in [0-9]+ ms: 1 host$",
            " info  path: " + sid + ": offering share to " + host_id +
                " \\(candidates: 1, relay fallback yes, limit 6000 ms\\)$",
            " debug signaling: sent offer signal of " + sid + "$",
            " info  path: " + sid + ": offer of share from " + client.deviceId,
            " debug signaling: received answer signal of " + sid + "$",
            " debug path: " + sid + ": answer received \\(candidates: 1\\)$",
            " debug ice: checks as the controlling agent with 1 of 1 remote",
            " debug ice: state (connecting|connected|ready)",
            " info  ice: selected pair: local host 127\\.0\\.0\\.1:[0-9]+, remote host "
            "127\\.0\\.0\\.1:[0-9]+ \\(lan\\)$",
            " info  path: " + sid + ": ICE path lan$",
            " debug quic: client: handshake confirmed$",
            " info  quic: " + sid + ": connected, host key verified$",
            " info  control: " + sid + ": handshake done, one-time sign-in from the host: yes$",
            " info  tunnel: listening on 127\\.0\\.0\\.1:" + std::to_string(port) + " \\(target byte 2\\)$",
            " debug tunnel: stream 4: local connection opened$",
            " debug tunnel: stream 8: local connection opened$",
            " info  tunnel: port " + std::to_string(port) + ": disconnecting \\(bye\\)$",
            " info  quic: client: connection closed locally: application code 0 \"bye\"$",
            " info  signaling: closed by the service: code 4000 \"maintenance\"$",
            " info  core: signaling offline; reconnecting in 20 ms$",
            " info  signaling: connecting to " + service_url + "$",
        }))
        << captured.text();
    // A list of its own, because the point where stream 4 closes is not fixed relative to the
    // other lines, such as the opening of stream 8. Only its order after its own opening matters.
    EXPECT_TRUE(in_order(lines, {" debug tunnel: stream 4: local connection opened$",
                                 " debug tunnel: stream 4: local connection closed$"}))
        << captured.text();
    // The host's side of the same road.
    EXPECT_TRUE(
        in_order(lines, {
                            " info  path: " + sid + ": offer of share from " + client.deviceId,
                            " debug ice: checks as the controlled agent",
                            " debug quic: server: TLS handshake complete$",
                            " info  quic: " + sid + ": connected, client key verified$",
                            " info  control: " + sid + ": handshake done$",
                            " debug tunnel: stream 4: joined to its target$",
                            " info  quic: server: connection closed by peer: application code 0 \"bye\"$",
                        }));
    // Both sides name the same session.
    std::smatch offered;
    // Takes the session number out of the client's line and looks for that very number in the
    // host's line, since the patterns above accept any 32 hex digits.
    const std::string all = captured.text();
    ASSERT_TRUE(std::regex_search(all, offered, std::regex("session ([0-9a-f]{32}): offering")));
    EXPECT_NE(all.find("session " + offered[1].str() + ": offer of share from"), std::string::npos);
    expect_no_secret();
}

// Makes the direct path fail, so that both sides have to fall back to the relay, and checks that
// the token of each relay connection stays out of the log.
TEST_F(ConnectionLog, RelayRoadShowsTheFallbackAndNoToken) {
    CoreOptions options;
    // With no datagram getting through, ICE cannot find a working pair and runs into its limit.
    options.ice_drop_all_datagrams = true;
    // The client's limit for the direct path, seen in the log as "within 2000 ms"; the host gets
    // the same 2 seconds below. This is the time that the test has to wait for the fallback.
    options.connect_timeout = 2s;
    start(std::move(options), 2s);
    auto tunnel = open();
    ASSERT_EQ(tunnel->path(), PathKind::Relay);
    use_and_close(tunnel);
    // Besides the count, this makes sure that secrets() has relay tokens to search for.
    ASSERT_EQ(service->relay_tokens().size(), 2u);

    const std::string relay_url = "ws://127\\.0\\.0\\.1:" + std::to_string(service->port()) + "/v1/relay";
    const std::string sid = "session [0-9a-f]{32}";
    // The client's road: ICE gives up, the relay is asked for and granted, and from there on the
    // stages are those of the direct path. The patterns with the relay's address end in "$" right
    // after its path, so a query with the token behind it would not match.
    EXPECT_TRUE(
        in_order(captured.lines(),
                 {
                     " info  path: " + sid + ": offering share to ",
                     " info  ice: no working pair within 2000 ms",
                     " info  path: " + sid + ": ICE found no path in time; falling back to the relay$",
                     " debug signaling: sent relay-socket signal of " + sid + "$",
                     " debug path: " + sid + ": relay granted at " + relay_url + "$",
                     " info  relay: opening " + relay_url + "$",
                     " debug relay: open$",
                     " info  path: " + sid + ": relay path$",
                     " info  quic: " + sid + ": connected, host key verified$",
                     " info  control: " + sid +
                         ": handshake done, one-time sign-in "
                         "from the host: yes$",
                     " info  tunnel: listening on 127\\.0\\.0\\.1:",
                     " info  tunnel: port [0-9]+: disconnecting \\(bye\\)$",
                 }));
    // The host's road over the same log. It asks for nothing itself and waits for the grant, so
    // its line differs from the client's.
    EXPECT_TRUE(in_order(captured.lines(),
                         {
                             " info  path: " + sid +
                                 ": ICE found no path in time; waiting for "
                                 "the relay grant$",
                             " info  path: " + sid + ": relay path$",
                             " info  control: " + sid + ": handshake done$",
                         }))
        << captured.text();
    expect_no_secret();
}

// Sends broken, unknown and surplus frames to a connected client. Each has to leave a line that
// tells its kind or size, without quoting the content.
TEST_F(ConnectionLog, MalformedAndDroppedSignalsAreWarnings) {
    start(CoreOptions{});
    // Opens the signaling connection alone; no tunnel is needed, since the service sends the
    // frames directly.
    auto opened = test::run_for(kPatience, core->signaling());
    ASSERT_TRUE(opened && opened->ok());
    const std::string me = client.deviceId;
    // A relay grant whose ttl is a text: the reader's fault quotes it, the log must not.
    ASSERT_TRUE(service->send_text(
        me,
        R"({"type":"relay-grant","sid":"s1","url":"ws://127.0.0.1:9/v1/relay","token":"tk","ttl":"ttl-secret-9d2"})"));
    // This text has 9 bytes, the size that its warning must name.
    ASSERT_TRUE(service->send_text(me, "{not json"));
    // Well-formed JSON of 29 bytes with a type that the client does not know. It is skipped with a
    // debug line and not a warning.
    ASSERT_TRUE(service->send_text(me, R"({"type":"future-frame","x":1})"));
    // A known type whose devices field is a text, so it counts as a malformed service frame.
    ASSERT_TRUE(service->send_text(me, R"({"type":"presence","devices":"ttl-secret-9d2"})"));
    // More signals of no session than the inbox holds.
    for (int i = 0; i < 70; ++i) {
        // The numbers 1000 to 1069 keep four digits, so each session is distinct and has the same
        // length.
        const std::string sid = "0000000000000000000000000000" + std::to_string(1000 + i);
        ASSERT_TRUE(service->send_text(me, R"({"type":"bye","v":1,"sid":")" + sid + R"(","from":")" +
                                               host_device.deviceId + R"(","to":")" + me + R"("})"));
    }
    // The frames arrive in the order they were sent, so once the inbox overflows, the broken
    // frames before it have been handled too.
    ASSERT_TRUE(eventually([&] { return captured.text().find("inbox full") != std::string::npos; }));

    // The inbox holds 64 signals, sessions 1000 to 1063, so the first one dropped is 1064. The "…"
    // in the first pattern stands in the log where the reader's message had quoted the value.
    EXPECT_TRUE(in_order(captured.lines(),
                         {
                             " warn  signaling: dropped a malformed relay-grant signal \\([0-9]+ "
                             "bytes\\): invalid type: string \"…\", expected",
                             " warn  signaling: dropped a text message that is not JSON \\(9 bytes\\)",
                             " debug signaling: skipped a frame of unknown type \\(29 bytes\\)$",
                             " warn  signaling: dropped a malformed service frame",
                             " warn  signaling: inbox full \\(64 entries\\): dropped a bye signal of "
                             "session 00000000000000000000000000001064$",
                         }))
        << captured.text();
    const std::vector<std::string> lines = captured.lines();
    // 70 signals were sent and 64 fit, so 6 are dropped, each with its own warning.
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& line) { return line.find("inbox full") != std::string::npos; }),
        6);
    // Both malformed frames carried this text. It is not in secrets(), so it needs a search of its
    // own.
    EXPECT_EQ(captured.text().find("ttl-secret-9d2"), std::string::npos);
    expect_no_secret();
}

}  // namespace
}  // namespace pelmora
