// The road of one session on real servers, in the program's own network (road_world.h): the
// fake account service and a host device that forwards its tunnel to FreeRDP's shadow server
// with NLA, sharing an X display that shows a known pattern; this computer has its device key
// in its secret directory and no sign-in yet. The main window starts at the sign-in screen:
// the e-mail address typed with xdotool, the code the service returned filled in, then the
// devices screen with the host's card online; a click on the card opens the host's window,
// which asks for the Windows sign-in, typed in with xdotool, shows the remote pattern, sends
// keys typed on its window to the remote display, asks for one desktop size after a resize,
// and, once the window is closed, the host sees the tunnel close after the grace period.
// The steps are the demo's (road.h); this test adds what the application asked of the RDP
// session and the tunnel's grace period. Screenshots of each step (the screens of the main
// window in both appearances) go beside the test's output.

#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "app_state.h"
#include "appearance.h"
#include "road.h"
#include "road_world.h"
#include "session_window_controller.h"
#include "support/input_printers.h"
#include "support/kit_helpers.h"
#include "support/live_desktop.h"
#include "support/live_servers.h"
#include "support/screenshots.h"
#include "support/tunnel_host.h"
#include "tokens.h"

namespace PelmoraApp {
namespace {

using namespace std::chrono_literals;
using PelmoraDemo::Road;
using PelmoraDemo::RoadWorld;
using test::LiveDesktop;
using test::processUntil;

class LiveSessionRoad : public ::testing::Test {
protected:
    void SetUp() override {
        if (!LiveDesktop::privateNetworkFailure.empty()) {
            GTEST_SKIP() << "no network namespace of our own: " << LiveDesktop::privateNetworkFailure;
        }
        std::string failure;
        world = RoadWorld::start(failure);
        ASSERT_TRUE(world) << failure;
        qputenv("PELMORA_APPEARANCE", "light");
        PelmoraUI::Tokens::instance()->appearance().reload();
        // A short grace period for the tunnels.
        road = std::make_unique<Road>(*world, LiveDesktop::display, 2s);
        // A German keyboard here: the remote desktop is asked for its layout.
        ASSERT_TRUE(road->runTool({"/usr/bin/setxkbmap", "-layout", "de"}));
    }

    void TearDown() override {
        road.reset();
        world.reset();
    }

    // Saves the window in the light appearance, then in the dark one, and goes back to light.
    static void saveInBothAppearances(QQuickWindow& window, const QString& name) {
        for (const char* appearance : {"light", "dark"}) {
            qputenv("PELMORA_APPEARANCE", appearance);
            PelmoraUI::Tokens::instance()->appearance().reload();
            test::settle();
            QTest::qWait(50);
            test::saveScreenshot(window, name + "-" + appearance);
        }
        qputenv("PELMORA_APPEARANCE", "light");
        PelmoraUI::Tokens::instance()->appearance().reload();
        test::settle();
    }

    std::unique_ptr<RoadWorld> world;
    std::unique_ptr<Road> road;
};

TEST_F(LiveSessionRoad, FromTheSignInScreenToTheRemoteDesktopAndBack) {
    // The main window as the application loads it: the sign-in screen, nothing stored.
    ASSERT_EQ(road->showSignIn(), "");
    QQuickWindow& mainWindow = *road->mainWindow();
    saveInBothAppearances(mainWindow, "live-0-sign-in");

    // The e-mail address typed on this computer's keyboard; the service returns the code,
    // which the code step shows filled in.
    ASSERT_EQ(road->requestCode(), "");
    saveInBothAppearances(mainWindow, "live-0-code-step");

    // Verified: the devices screen, with the host's card online within 10 s.
    ASSERT_EQ(road->showDevices(), "");
    saveInBothAppearances(mainWindow, "live-0-devices");

    // A click on the card, with this computer's mouse, opens the host's window; no saved
    // sign-in, so the flow asks for one.
    ASSERT_EQ(road->openHost(), "");
    AppState& state = road->state();
    ASSERT_EQ(state.sessions().size(), 1u);
    SessionWindowController& window = *road->sessionWindow();
    QQuickWindow& w = *window.window();
    test::saveScreenshot(w, "live-1-sign-in-asked");

    // The sign-in, typed on this computer's keyboard.
    ASSERT_EQ(road->typeWindowsSignIn(), "");
    test::saveScreenshot(w, "live-1-sign-in-typed");

    // The remote desktop, fitted into the window.
    ASSERT_EQ(road->showRemoteDesktop(), "");
    ASSERT_EQ(road->targets().size(), 1u);
    const pelmora::RdpTarget& target = road->targets()[0];
    EXPECT_EQ(target.user, world->shadow().options().user);
    EXPECT_EQ(target.layoutId, 1031u) << "the German layout read from X11";
    EXPECT_EQ(target.width, 1280);
    EXPECT_EQ(target.height, 800);
    test::saveScreenshot(w, "live-2-desktop");

    // Keys typed on the window arrive at the remote display, by their position: the Super key
    // as Ctrl there.
    EXPECT_EQ(road->typeKeys({{"a", "key press 38 a", "key release 38 a"},
                              {"Super_L", "key press 37 Control_L", "key release 37 Control_L"}}),
              "")
        << "sent: " << ::testing::PrintToString(road->sessions().front()->inputs);
    test::saveScreenshot(w, "live-3-keys");

    // A resize in three steps asks for one size (the width made even), half a second after
    // the last step.
    ASSERT_EQ(road->resize(), "");
    const PelmoraDemo::WatchedSession::SizeRequest& asked = road->sessions().front()->sizeRequests.at(0);
    EXPECT_GE(asked.atMs - road->lastResizeMs(), 450);
    EXPECT_LE(asked.atMs - road->lastResizeMs(), 1500);
    test::saveScreenshot(w, "live-4-resized");

    // Closing stops the session; the tunnel stays for the grace period, then closes.
    const QElapsedTimer& clock = road->clock();
    const qint64 closedAt = clock.elapsed();
    window.close();
    EXPECT_TRUE(processUntil([&] { return state.sessions().empty() && state.closingCount() == 0; }, 10s))
        << "the RDP session never ended";
    QTest::qWait(static_cast<int>(std::max<qint64>(0, 1000 - (clock.elapsed() - closedAt))));
    pelmora::test::TunnelHost& host = world->host();
    EXPECT_FALSE(host.close_reason().has_value()) << "closed before the grace period";
    ASSERT_TRUE(processUntil([&] { return host.close_reason().has_value(); }, 10s));
    EXPECT_EQ(host.close_reason()->reason, "bye");
    // The scheduler's timers are precise: the grace period never ends early.
    EXPECT_GE(clock.elapsed() - closedAt, 2000);
}

}  // namespace
}  // namespace PelmoraApp
