// Automatic reconnection: the session runs through a TCP proxy that cuts its connection
// once; the session comes back and reports connected again, or, without automatic
// reconnection, ends as a lost network. Each test runs in a child process of its own (see
// support/isolated.h).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "pelmora_shim.h"
#include "support/isolated.h"
#include "support/live_servers.h"
#include "support/session_runner.h"
#include "support/tcp_peers.h"

namespace {

using namespace std::chrono_literals;
using namespace pelmora::test;

constexpr int kWidth = 640;
constexpr int kHeight = 480;

class ReconnectTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!in_isolated_child()) return;  // the servers belong to the child
        display_ = XvfbDisplay::start(kWidth, kHeight);
        ASSERT_TRUE(display_) << "Xvfb did not start";
        probe_ = X11Probe::start(display_->name(), "pattern");
        ASSERT_TRUE(probe_) << "the X11 probe did not start";
        server_ = ShadowServer::start(*display_, ShadowOptions{});
        ASSERT_TRUE(server_) << "freerdp-shadow-cli3 did not start";
        proxy_ = std::make_unique<CuttingProxy>(server_->port());
        ASSERT_TRUE(proxy_->ok());
    }

    pelmora_session_config config(bool auto_reconnect) const {
        pelmora_session_config c = loopback_config(proxy_->port(), server_->options().user.c_str(),
                                                   server_->options().password.c_str());
        c.width = kWidth;
        c.height = kHeight;
        c.auto_reconnect = auto_reconnect ? 1 : 0;
        return c;
    }

    // Each connection settles (its first picture has come) before it is cut.
    static void settle(SessionRunner& runner, int frames_before = 0) {
        ASSERT_TRUE(runner.wait_frames(frames_before + 1, 10s));
        std::this_thread::sleep_for(300ms);
    }

    static std::vector<std::pair<std::pair<int, int>, uint32_t>> corners() {
        return {{{kWidth / 4, kHeight / 4}, kQuadrantColours[0]},
                {{3 * kWidth / 4, 3 * kHeight / 4}, kQuadrantColours[3]}};
    }

    std::unique_ptr<XvfbDisplay> display_;
    std::unique_ptr<X11Probe> probe_;
    std::unique_ptr<ShadowServer> server_;
    std::unique_ptr<CuttingProxy> proxy_;
};

TEST_F(ReconnectTest, CutConnectionComesBackAndReportsConnectedAgain) {
    PELMORA_RUN_ISOLATED();
    SessionRunner runner(config(true));
    ASSERT_TRUE(runner.created());
    runner.start();
    ASSERT_TRUE(runner.wait_connected(1, 15s));
    ASSERT_TRUE(runner.wait_for_pixels(corners(), 24, 10s));
    ASSERT_NO_FATAL_FAILURE(settle(runner));
    const int accepted_before = proxy_->accepted();

    proxy_->cut();
    ASSERT_TRUE(runner.wait_connected(2, 30s))
        << "no second connection; ended with " << runner.wait_end(0ms).value_or(-1);
    EXPECT_EQ(runner.reconnecting_count(), 1);
    EXPECT_GT(proxy_->accepted(), accepted_before);
    // The picture is reported whole again after the reconnection, and it is the display's.
    const auto order = runner.order();
    auto reconnecting = std::find(order.begin(), order.end(), "reconnecting");
    ASSERT_NE(reconnecting, order.end());
    EXPECT_NE(std::find(reconnecting, order.end(), "resized"), order.end());
    EXPECT_TRUE(runner.wait_for_pixels(corners(), 24, 10s));

    // Input still reaches the display over the new connection.
    pelmora_send_mouse(runner.session(), 0x0800, 100, 100);
    pelmora_send_mouse(runner.session(), 0x9000, 100, 100);
    pelmora_send_mouse(runner.session(), 0x1000, 100, 100);
    EXPECT_TRUE(probe_->wait_for("button press 1 100 100", 5s));

    runner.stop();
    auto code = runner.wait_end(10s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, PELMORA_END_CANCELLED);
}

TEST_F(ReconnectTest, WithoutAutomaticReconnectionACutEndsAsNetworkLost) {
    PELMORA_RUN_ISOLATED();
    SessionRunner runner(config(false));
    ASSERT_TRUE(runner.created());
    runner.start();
    ASSERT_TRUE(runner.wait_connected(1, 15s));
    ASSERT_TRUE(runner.wait_for_pixels(corners(), 24, 10s));
    ASSERT_NO_FATAL_FAILURE(settle(runner));
    proxy_->cut();
    auto code = runner.wait_end(15s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, PELMORA_END_NETWORK_LOST) << "last error 0x" << std::hex << runner.last_error();
    EXPECT_EQ(runner.reconnecting_count(), 0);
    EXPECT_EQ(runner.connected_count(), 1);
}

TEST_F(ReconnectTest, StopWhileReconnectingEndsTheAttempts) {
    PELMORA_RUN_ISOLATED();
    SessionRunner runner(config(true));
    ASSERT_TRUE(runner.created());
    runner.start();
    ASSERT_TRUE(runner.wait_connected(1, 15s));
    ASSERT_NO_FATAL_FAILURE(settle(runner));
    // The server goes away for good: every attempt reaches the proxy, which then closes it.
    const int attempts_at_cut = proxy_->attempts();
    server_.reset();
    proxy_->cut();
    ASSERT_TRUE(runner.wait_reconnecting(1, 15s));
    // At least one attempt has reached the proxy before the stop.
    ASSERT_TRUE(eventually([&] { return proxy_->attempts() > attempts_at_cut; }, 15s));
    const int attempts_at_stop = proxy_->attempts();
    runner.stop();
    auto code = runner.wait_end(10s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, PELMORA_END_CANCELLED);
    // At most the attempt already under way when the stop came; not the rest of the ten.
    EXPECT_LE(proxy_->attempts(), attempts_at_stop + 1);
    EXPECT_EQ(runner.connected_count(), 1);
}

TEST_F(ReconnectTest, ReconnectionsPerSessionAreCapped) {
    PELMORA_RUN_ISOLATED();
    SessionRunner runner(config(true));
    ASSERT_TRUE(runner.created());
    runner.start();
    ASSERT_TRUE(runner.wait_connected(1, 15s));
    constexpr int kCap = 10;
    ASSERT_NO_FATAL_FAILURE(settle(runner));
    for (int i = 1; i <= kCap; i++) {
        const int frames = runner.frame_count();
        proxy_->cut();
        ASSERT_TRUE(runner.wait_connected(i + 1, 30s)) << "reconnection " << i;
        ASSERT_NO_FATAL_FAILURE(settle(runner, frames)) << "reconnection " << i;
    }
    proxy_->cut();
    auto code = runner.wait_end(15s);
    ASSERT_TRUE(code.has_value()) << "an eleventh reconnection was made";
    EXPECT_EQ(*code, PELMORA_END_NETWORK_LOST);
    EXPECT_EQ(runner.reconnecting_count(), kCap);
    EXPECT_EQ(runner.connected_count(), kCap + 1);
}

}  // namespace
