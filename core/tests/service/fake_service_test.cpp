// The fake account service's own behaviour that other tests rely on: its relay WebSocket and
// the strictness of its REST bodies.

#include "support/fake_service.h"

#include <gtest/gtest.h>

#include "protocol/identity.h"
#include "service/account.h"
#include "service/http_client.h"
#include "service/signaling_ws.h"
#include "support/async_test.h"
#include "support/child_process.h"
#include "support/ws_test_client.h"

#include <unistd.h>
#include <fstream>
#include <sstream>

namespace pelmora {
namespace {

using namespace std::chrono_literals;
using test::FakeService;
using test::FakeServiceOptions;
using test::kPatience;
using test::run_for;
using test::WsTestClient;
using Message = WsTestClient::Message;

template <typename T>
T run(boost::asio::awaitable<T> task) {
    auto result = run_for(kPatience, std::move(task));
    // Throwing ends the test at once, and GoogleTest reports the exception as a failure, so the
    // empty result is not read.
    if (!result) throw std::runtime_error("the operation did not end in time");
    return std::move(*result);
}

class FakeRelay : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        FakeServiceOptions options;
        options.tls = GetParam();
        service_ = FakeService::start(options);
        WsSignalingOptions ws;
        if (GetParam()) ws.trust.extra_roots_pem = {service_->ca_pem()};
        const std::string url = Account::create(service_->base_url())->ws_url();
        // Two fixed seeds, 32 bytes of 1 and 32 bytes of 2, give two different device keys. Both
        // devices are enrolled under one email address and connect with their own id and token.
        for (uint8_t fill : {1, 2}) {
            std::array<uint8_t, 32> seed{};
            seed.fill(fill);
            const DeviceKey key = DeviceKey::from_secret(seed);
            auto enrolled = service_->enroll("relay@example.com", key.public_key().to_b64url(), "d");
            ids_.push_back(enrolled.deviceId);
            auto signaling = run(WsSignaling::connect_with(url, enrolled.deviceId, enrolled.token, ws));
            // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can rely
            // on both connections being there.
            ASSERT_TRUE(signaling.ok()) << signaling.error().describe();
            signaling_.push_back(*signaling);
        }
    }

    // The two grants of one relay request by the first device for the second.
    std::pair<Signal::RelayGrant, Signal::RelayGrant> grants(const std::string& sid) {
        // Both sides announce the sid before the request is sent, because the grants may arrive at
        // any moment after it.
        signaling_[0]->expect(sid);
        signaling_[1]->expect(sid);
        EXPECT_TRUE(run(signaling_[0]->send(Signal::RelaySocket{sid, ids_[1]})).ok());
        auto a = run(signaling_[0]->recv_for(sid));
        auto b = run(signaling_[1]->recv_for(sid));
        // A receive may end with nothing or with another signal, so both are checked before the
        // grants are copied out. It throws because this function returns a value, which rules out
        // an ASSERT.
        if (!a || !b || !a->get_if<Signal::RelayGrant>() || !b->get_if<Signal::RelayGrant>()) {
            throw std::runtime_error("no relay grant");
        }
        return {*a->get_if<Signal::RelayGrant>(), *b->get_if<Signal::RelayGrant>()};
    }

    std::unique_ptr<WsTestClient> open(const Signal::RelayGrant& grant, const std::string& token = "") {
        std::string error;
        // The token travels in the query string. By default it is the grant's own; a caller can
        // pass another to try the same URL with a token that should be refused.
        auto client = WsTestClient::open(grant.url + "?t=" + (token.empty() ? grant.token : token),
                                         service_->ca_pem(), &error);
        EXPECT_TRUE(client) << error;
        return client;
    }

    std::unique_ptr<FakeService> service_;
    // Shares its index with signaling_: entry 0 is the device that asks for the relay, entry 1 its
    // peer.
    std::vector<std::string> ids_;
    std::vector<std::shared_ptr<WsSignaling>> signaling_;
};

TEST_P(FakeRelay, ForwardsBinaryMessagesBetweenTheTwoDevicesOfAGrant) {
    auto [ga, gb] = grants("relay-1");
    auto a = open(ga);
    auto b = open(gb);
    ASSERT_TRUE(a && b);

    // The length is given because the first byte is zero, and a string made from the bare literal
    // would be empty: 2 + 3 + 2 = 7 bytes. The literal is split because "a", "b" and "c" are hex
    // digits and would otherwise be read as part of the \x03 escape.
    const std::string batch(
        "\x00\x03"
        "abc"
        "\x00\x00",
        7);
    ASSERT_TRUE(a->send_binary(batch));
    Message got = b->read();
    ASSERT_EQ(got.kind, Message::Kind::Binary) << got.data;
    EXPECT_EQ(got.data, batch);

    ASSERT_TRUE(b->send_binary("back"));
    got = a->read();
    ASSERT_EQ(got.kind, Message::Kind::Binary);
    EXPECT_EQ(got.data, "back");

    // Text is not relayed.
    ASSERT_TRUE(a->send_text("not relayed"));
    // Serves as a marker: messages arrive in order, so if the text had been forwarded, the next
    // read would return it instead of "after".
    ASSERT_TRUE(a->send_binary("after"));
    got = b->read();
    ASSERT_EQ(got.kind, Message::Kind::Binary);
    EXPECT_EQ(got.data, "after");
    // The three binary messages count, in both directions together: the batch, "back" and "after".
    // The text message does not.
    EXPECT_EQ(service_->relayed_messages(), 3u);

    // One side leaving ends the relay for the other.
    a->close();
    got = b->read();
    EXPECT_EQ(got.kind, Message::Kind::Close);
    // 1000 is WebSocket's code for a normal closure, so the peer's leaving is not reported as an
    // error.
    EXPECT_EQ(got.close_code, 1000);
}

TEST_P(FakeRelay, HoldsWhatArrivesBeforeThePeerConnects) {
    auto [ga, gb] = grants("relay-2");
    auto a = open(ga);
    ASSERT_TRUE(a);
    // Sent while the other side has no connection yet, so the service has to store them and keep
    // their order.
    for (const char* datagram : {"one", "two", "three"}) ASSERT_TRUE(a->send_binary(datagram));
    // The service has taken all three before the peer comes.
    for (int i = 0; i < 500 && service_->relayed_messages() < 3; ++i) std::this_thread::sleep_for(10ms);
    // Reached once the service has counted three messages, or after 500 waits of 10 ms, about 5 s.
    // The count rises when a message is taken in, not when it is delivered; otherwise the wait
    // could not end early here.
    auto b = open(gb);
    ASSERT_TRUE(b);
    for (const char* datagram : {"one", "two", "three"}) {
        Message got = b->read();
        ASSERT_EQ(got.kind, Message::Kind::Binary);
        EXPECT_EQ(got.data, datagram);
    }
}

TEST_P(FakeRelay, RefusesUnknownAndUsedTokens) {
    auto [ga, gb] = grants("relay-3");
    auto a = open(ga);
    ASSERT_TRUE(a);
    // The second token is genuine, but connection "a" has already used it and is still open, so a
    // token admits one connection only.
    for (const std::string& token : {std::string("not-a-token"), ga.token}) {
        SCOPED_TRACE(token);
        auto intruder = open(ga, token);
        // Opening succeeds even with a bad token. The refusal follows as a close frame with code
        // 4403, from the range that WebSocket leaves to applications.
        ASSERT_TRUE(intruder);
        Message got = intruder->read();
        EXPECT_EQ(got.kind, Message::Kind::Close);
        EXPECT_EQ(got.close_code, 4403);
    }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, FakeRelay, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST(FakeRest, RefusesBodiesTheClientWouldNotWrite) {
    auto service = FakeService::start();
    auto http = HttpClient::create();
    struct Case {
        const char* body;
        unsigned status;
    };
    // An unknown key is accepted after "email", where alphabetical order puts it, and refused
    // before it. A repeated key and a value of the wrong type are refused as well.
    const std::vector<Case> cases = {
        {R"({"email":"a@b"})", 200},
        {R"({"email":"a@b","zzz":1})", 200},
        {R"({"zzz":1,"email":"a@b"})", 400},
        {R"({"email":"a@b","email":"a@b"})", 400},
        {R"({"email":1})", 400},
        {"not json", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Goes through the bare HTTP client, because the account client writes its own bodies and
        // could not send these.
        HttpRequest request{HttpMethod::Post, service->base_url() + "/v1/auth/start", std::nullopt,
                            std::string(c.body), true};
        auto reply = run(http->send(std::move(request)));
        ASSERT_TRUE(reply.ok()) << reply.error().describe();
        EXPECT_EQ(reply->status, c.status) << reply->body.value_or("");
    }
}

TEST(FakeServiceProgram, ServesUntilItsInputCloses) {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dir_template[] = "/tmp/pelmora-fake-service-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string ca_file = std::string(dir_template) + "/ca.pem";
    test::ChildProcess program(
        {PELMORA_FAKE_SERVICE_PROGRAM, "--tls", "--ca-out", ca_file, "--stun", "stun:127.0.0.1:3478"});
    ASSERT_TRUE(program.started());
    // The line gives the port and shows that the program is up, so it is awaited before the CA
    // file is read.
    const auto line = program.read_line(10s);
    ASSERT_TRUE(line.has_value());
    ASSERT_TRUE(line->starts_with("base-url https://127.0.0.1:")) << *line;
    // Cuts the nine characters of "base-url " and leaves the URL itself.
    const std::string base = line->substr(std::string("base-url ").size());

    std::ifstream in(ca_file);
    std::stringstream ca;
    ca << in.rdbuf();
    HttpClientOptions http;
    http.trust.extra_roots_pem = {ca.str()};
    auto account = Account::create(base, http);
    EXPECT_TRUE(run(account->sign_in_start("someone@example.com")).ok());

    // The end of its input is the program's signal to stop; it should then leave by itself with
    // exit code 0 within 10 s.
    program.close_stdin();
    EXPECT_EQ(program.wait(10s), std::optional<int>(0));
    // The file goes first, because rmdir removes only an empty directory.
    std::remove(ca_file.c_str());
    ::rmdir(dir_template);
}

}  // namespace
}  // namespace pelmora
