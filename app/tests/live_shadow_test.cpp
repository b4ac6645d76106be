// The bridge against FreeRDP's shadow server sharing an Xvfb display on 127.0.0.1: NLA with
// a SAM file, the first frame with the display's colours, input arriving on the X display,
// authentication failures and stops from another thread.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <freerdp/freerdp.h>
#include <freerdp/settings.h>

#include "pelmora_shim.h"
#include "pelmora_shim_testing.h"
#include "support/live_servers.h"
#include "support/session_runner.h"

namespace {

using namespace std::chrono_literals;
using namespace pelmora::test;

// The size fixes the numbers used below: the first reported size must be exactly 800 by 600, the
// quadrant centres are computed from it, and pointer positions such as 611,157 must lie inside it.
constexpr int kWidth = 800;
constexpr int kHeight = 600;

// gtest builds a new fixture for each test, so every test has its own display, probe and server,
// and no pointer position, pressed key or logon carries over to the next. A failed assertion in
// SetUp keeps the test body from running, which is why the tests use the three pointers unchecked.
class ShadowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The order matters: the probe paints on this display and the server shares it, so both
        // need it running first. The probe comes before the server so that the pattern has a
        // window to come from when the first client connects.
        display_ = XvfbDisplay::start(kWidth, kHeight);
        ASSERT_TRUE(display_) << "Xvfb did not start";
        probe_ = X11Probe::start(display_->name(), "pattern");
        ASSERT_TRUE(probe_) << "the X11 probe did not start";
        server_ = ShadowServer::start(*display_, ShadowOptions{});
        ASSERT_TRUE(server_) << "freerdp-shadow-cli3 did not start";
    }

    // Needs the running server for its port and credentials, so it can be called only after SetUp
    // has succeeded.
    pelmora_session_config config(bool h264 = false) const {
        pelmora_session_config c = loopback_config(server_->port(), server_->options().user.c_str(),
                                                   server_->options().password.c_str());
        c.h264 = h264 ? 1 : 0;
        return c;
    }

    // The centre of each quadrant with the colour the probe painted there.
    static std::vector<std::pair<std::pair<int, int>, uint32_t>> quadrant_centres() {
        // Sampling at the centres, 200 or 600 across and 150 or 450 down, keeps clear of the
        // borders where two colours meet and a lossy codec may blend them.
        return {{{kWidth / 4, kHeight / 4}, kQuadrantColours[0]},
                {{3 * kWidth / 4, kHeight / 4}, kQuadrantColours[1]},
                {{kWidth / 4, 3 * kHeight / 4}, kQuadrantColours[2]},
                {{3 * kWidth / 4, 3 * kHeight / 4}, kQuadrantColours[3]}};
    }

    // Members are destroyed in reverse order of declaration: the server goes first, then the
    // probe, and last the display that both of them use. Keep this order.
    std::unique_ptr<XvfbDisplay> display_;
    std::unique_ptr<X11Probe> probe_;
    std::unique_ptr<ShadowServer> server_;
};

// The parameter goes to config() as its h264 argument, so one test body covers both settings.
class ShadowGraphicsTest : public ShadowTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ShadowGraphicsTest, FirstFrameShowsTheDisplay) {
    SessionRunner runner(config(GetParam()));
    ASSERT_TRUE(runner.created());
    runner.start();
    // The message asks for the end code with a zero timeout, so it does not wait again; -1 means
    // that the session had not ended either.
    ASSERT_TRUE(runner.wait_connected(1, 15s)) << "ended with " << runner.wait_end(0ms).value_or(-1);
    // Lossy codecs may shift colours a little; the quadrants stay far apart.
    EXPECT_TRUE(runner.wait_for_pixels(quadrant_centres(), 24, 10s));
    const auto sizes = runner.sizes();
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes.front(), std::make_pair(uint32_t{kWidth}, uint32_t{kHeight}));
    EXPECT_EQ(sizes.size(), 1u) << "one report per size";
    // The size is reported before any painted rectangle, and connected follows it.
    const auto order = runner.order();
    // Fatal on purpose: the two lines after it index the list.
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order[0], "resized");
    EXPECT_EQ(order[1], "connected");
    EXPECT_GT(runner.frame_count(), 0);

    runner.stop();
    auto code = runner.wait_end(10s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, PELMORA_END_CANCELLED);
}

// The lambda turns the parameter into a readable suffix, so the tests end in "/Off" and "/On"
// instead of "/0" and "/1".
INSTANTIATE_TEST_SUITE_P(H264, ShadowGraphicsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

// Sound on this computer: "rdpsnd" with the back end asked for, or with none so that
// FreeRDP takes the first that works (here, without a sound server, its fake one).
TEST_F(ShadowTest, SoundOnThisComputerLoadsTheSoundChannel) {
    // The cast gives both list elements the type const char*; a bare nullptr has a type of its own
    // and the loop would not compile.
    for (const char* backend : {"fake", static_cast<const char*>(nullptr)}) {
        // The override stands only while the runner is constructed, so the session must take it up
        // then. It is cleared before the first assertion, because an early return would otherwise
        // leave it set for later sessions.
        pelmora_shim_testing_set_sound_backend(backend);
        pelmora_session_config c = config();
        c.audio = PELMORA_AUDIO_LOCAL;
        SessionRunner runner(c);
        pelmora_shim_testing_set_sound_backend(nullptr);
        ASSERT_TRUE(runner.created());
        runner.start();
        ASSERT_TRUE(runner.wait_connected(1, 15s)) << (backend ? backend : "any");
        EXPECT_TRUE(runner.wait_for_pixels(quadrant_centres(), 24, 10s));
        rdpSettings* settings = pelmora_shim_testing_context(runner.session())->settings;
        EXPECT_TRUE(freerdp_settings_get_bool(settings, FreeRDP_AudioPlayback));
        ADDIN_ARGV* channel = freerdp_static_channel_collection_find(settings, "rdpsnd");
        ASSERT_NE(channel, nullptr);
        // The first argument is the channel's own name, so a chosen back end makes two and none
        // makes one. Only in the first case is there an argv[1] to read.
        ASSERT_EQ(channel->argc, backend ? 2 : 1);
        if (backend) {
            EXPECT_STREQ(channel->argv[1], "sys:fake");
        }
        runner.stop();
        auto code = runner.wait_end(10s);
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, PELMORA_END_CANCELLED);
    }
}

TEST_F(ShadowTest, WrongOrMissingPasswordEndsAsAuthenticationFailure) {
    // This copy owns the characters that the table's raw pointers refer to, so it has to outlive
    // the loop.
    const std::string user = server_->options().user;
    struct Case {
        const char* name;
        const char* user;
        const char* password;
    };
    const Case cases[] = {{"wrong password", user.c_str(), "not-the-password"},
                          {"missing password", user.c_str(), nullptr},
                          {"unknown user", "nobody", "whatever"}};
    for (const Case& c : cases) {
        // Each case is a new session against the same server, so a refused logon must not keep the
        // server from answering the next one.
        SessionRunner runner(loopback_config(server_->port(), c.user, c.password));
        ASSERT_TRUE(runner.created());
        runner.start();
        auto code = runner.wait_end(20s);
        ASSERT_TRUE(code.has_value()) << c.name;
        EXPECT_EQ(*code, PELMORA_END_AUTH_FAILED)
            << c.name << ": last error 0x" << std::hex << runner.last_error();
        EXPECT_EQ(runner.connected_count(), 0) << c.name;
    }
}

TEST_F(ShadowTest, MouseWheelAndKeysReachTheDisplay) {
    SessionRunner runner(config());
    ASSERT_TRUE(runner.created());
    runner.start();
    ASSERT_TRUE(runner.wait_connected(1, 15s));
    ASSERT_TRUE(runner.wait_for_pixels(quadrant_centres(), 24, 10s));
    pelmora_session* s = runner.session();

    // The move arrives as the X pointer position.
    pelmora_send_mouse(s, 0x0800, 611, 157);
    bool moved = false;
    // The move crosses the connection asynchronously, so the position is polled, with up to 50
    // tries 100 ms apart. A failed run of the tool counts as "not there yet".
    for (int i = 0; i < 50 && !moved; i++) {
        auto where = run_x11_tool(display_->name(), {"/usr/bin/xdotool", "getmouselocation"});
        moved = where && where->find("x:611 y:157") != std::string::npos;
        if (!moved) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(moved) << "the pointer never reached 611,157";

    pelmora_send_mouse(s, 0x9000, 611, 157);  // left button down
    pelmora_send_mouse(s, 0x1000, 611, 157);  // and up
    EXPECT_TRUE(probe_->wait_for("button press 1 611 157", 5s));
    EXPECT_TRUE(probe_->wait_for("button release 1 611 157", 5s));

    pelmora_send_wheel(s, true, 120, 611, 157);  // one notch away from the user: button 4
    EXPECT_TRUE(probe_->wait_for("button press 4", 5s));

    // "a" then Shift+"b": scancodes 0x1E, 0x2A, 0x30.
    pelmora_send_key(s, 0x1E, false, true);
    pelmora_send_key(s, 0x1E, false, false);
    pelmora_send_key(s, 0x2A, false, true);
    pelmora_send_key(s, 0x30, false, true);
    pelmora_send_key(s, 0x30, false, false);
    pelmora_send_key(s, 0x2A, false, false);
    // The X keycodes here are the scancode plus 8: 0x1E is 30 and gives 38, 0x2A gives 50 and 0x30
    // gives 56. Shift goes down before "b" and comes up after it, so its release is expected last.
    EXPECT_TRUE(probe_->wait_for("key press 38 a", 5s));
    EXPECT_TRUE(probe_->wait_for("key release 38 a", 5s));
    EXPECT_TRUE(probe_->wait_for("key press 50 Shift_L", 5s));
    EXPECT_TRUE(probe_->wait_for("key press 56 b", 5s));
    EXPECT_TRUE(probe_->wait_for("key release 50 Shift_L", 5s));

    // An extended key: right arrow is E0 4D.
    pelmora_send_key(s, 0x4D, true, true);
    pelmora_send_key(s, 0x4D, true, false);
    // The offset of 8 would make 0x4D keycode 85; 114 shows that the extended flag was carried
    // through.
    EXPECT_TRUE(probe_->wait_for("key press 114 Right", 5s));
}

TEST_F(ShadowTest, StopFromAnotherThreadDuringConnect) {
    // Stops at several points of the connection sequence; every one ends as cancelled.
    for (auto delay : {0ms, 2ms, 10ms, 30ms, 100ms, 300ms}) {
        SessionRunner runner(config());
        ASSERT_TRUE(runner.created());
        runner.start();
        std::thread stopper([&] {
            std::this_thread::sleep_for(delay);
            runner.stop();
        });
        auto code = runner.wait_end(10s);
        // Joined before any assertion: a failed one returns from the test, and destroying a thread
        // that is still joinable terminates the whole process.
        stopper.join();
        ASSERT_TRUE(code.has_value()) << "no end after a stop at " << delay.count() << " ms";
        EXPECT_EQ(*code, PELMORA_END_CANCELLED)
            << delay.count() << " ms: last error 0x" << std::hex << runner.last_error();
    }
}

TEST_F(ShadowTest, StopFromAnotherThreadDuringTheSession) {
    SessionRunner runner(config());
    ASSERT_TRUE(runner.created());
    runner.start();
    ASSERT_TRUE(runner.wait_connected(1, 15s));
    ASSERT_TRUE(runner.wait_for_pixels(quadrant_centres(), 24, 10s));
    std::thread stopper([&] { runner.stop(); });
    stopper.join();
    auto code = runner.wait_end(10s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, PELMORA_END_CANCELLED);
    // Still one connection: the stop did not lead to another.
    EXPECT_EQ(runner.connected_count(), 1);
}

}  // namespace
