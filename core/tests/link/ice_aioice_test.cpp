// Interop: our ICE agent against aioice, an independent ICE implementation, in both roles.

#include "link/ice/peer.h"

#include <gtest/gtest.h>

#include "runtime/with_timeout.h"
#include "support/async_test.h"
#include "support/child_process.h"
#include "support/ice_fixtures.h"

namespace pelmora {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr const char* kPython = "/usr/bin/python3";
// The helper script lies in the test data directory that the build passes in.
const std::string kScript = std::string(PELMORA_TEST_DATA_DIR) + "/aioice_peer.py";

// Reads the helper's "ufrag", "pwd" and "cand" lines up to "end".
std::optional<IceParams> read_params(test::ChildProcess& child) {
    IceParams params;
    // At most 64 lines, each awaited for up to 10 seconds, so a helper that hangs or never sends
    // "end" gives nullopt instead of blocking the test.
    for (int i = 0; i < 64; ++i) {
        auto line = child.read_line(10s);
        if (!line) return std::nullopt;
        if (*line == "end") return params;
        // Only the first space separates, because a candidate's own text contains spaces.
        auto space = line->find(' ');
        if (space == std::string::npos) return std::nullopt;
        std::string key = line->substr(0, space);
        std::string value = line->substr(space + 1);
        if (key == "ufrag") params.ufrag = value;
        if (key == "pwd") params.pwd = value;
        if (key == "cand") params.cands.push_back(value);
    }
    return std::nullopt;
}

// The same line format in the other direction, closed by "end" so that the helper knows the list
// is complete.
std::string params_text(const IceParams& p) {
    std::string out = "ufrag " + p.ufrag + "\npwd " + p.pwd + "\n";
    for (const auto& c : p.cands) out += "cand " + c + "\n";
    return out + "end\n";
}

// Sends `payload` until the echo comes back (bounded); returns the echo.
asio::awaitable<std::optional<std::string>> echo_round(std::shared_ptr<DatagramConn> conn,
                                                       std::string payload) {
    std::vector<uint8_t> bytes(payload.begin(), payload.end());
    // Datagrams may be lost, so the payload is sent again after each 250 ms without an answer: 20
    // attempts, about 5 seconds.
    for (int attempt = 0; attempt < 20; ++attempt) {
        auto sent = co_await conn->send(bytes);
        if (!sent) co_return std::nullopt;
        std::vector<uint8_t> buffer(2048);
        // Two layers: an empty outer value is a timeout and leads to another attempt, a failed
        // inner one is an error of the connection and ends the round.
        auto n = co_await with_timeout(250ms, conn->recv(buffer));
        if (!n) continue;
        if (!*n) co_return std::nullopt;
        co_return std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(**n));
    }
    co_return std::nullopt;
}

class IceAioiceTest : public ::testing::Test {
protected:
    // Checked after each test, so an agent that outlives its peer is reported here.
    void TearDown() override { EXPECT_TRUE(test::wait_agents_closed()) << "an ICE agent was left open"; }
};

TEST_F(IceAioiceTest, CompletesIceWithAioiceInBothRoles) {
    ASSERT_TRUE(test::have_program(kPython));
    for (bool we_control : {true, false}) {
        SCOPED_TRACE(we_control ? "we are controlling" : "we are controlled");
        // The helper gets the opposite role, as ICE needs one controlling and one controlled side.
        test::ChildProcess helper({kPython, kScript, we_control ? "controlled" : "controlling"});
        ASSERT_TRUE(helper.started());
        auto theirs = read_params(helper);
        ASSERT_TRUE(theirs) << "the aioice helper gave no parameters";
        ASSERT_FALSE(theirs->cands.empty());

        auto ours = test::make_side(test::loopback_config());
        ASSERT_TRUE(ours);
        // The helper needs our parameters before connect starts, since both sides must check each
        // other at the same time.
        ASSERT_TRUE(helper.write_stdin(params_text(ours->params)));

        // The outer limit of 25 seconds exceeds connect's own 15, so a failed connect reports its
        // error instead of being cut off.
        auto link = test::run_for(25s, ours->peer->connect(we_control, *theirs, 15s));
        ASSERT_TRUE(link);
        ASSERT_TRUE(*link) << link->error().describe();
        // Both ends are on loopback, which counts as a LAN path.
        EXPECT_EQ((*link)->path, PathKind::Lan);
        EXPECT_EQ(helper.read_line(20s), std::optional<std::string>("connected"));

        auto echoed = test::run_for(test::kPatience, echo_round((*link)->conn, "ping over ICE"));
        ASSERT_TRUE(echoed);
        // The "echo:" prefix is added by the helper, so the answer cannot be our own datagram
        // coming back.
        EXPECT_EQ(*echoed, std::optional<std::string>("echo:ping over ICE"));

        helper.write_stdin("quit\n");
        helper.close_stdin();
        // Exit code 0 shows that the helper ended by itself after "quit".
        EXPECT_EQ(helper.wait(10s), std::optional<int>(0));
    }
}

}  // namespace
}  // namespace pelmora
