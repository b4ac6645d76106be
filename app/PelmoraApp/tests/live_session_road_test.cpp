// The road of one session on real servers, in the program's own network (road_world.h): the
// fake account service and two host devices that forward their tunnels to FreeRDP's shadow
// server with NLA, sharing an X display that shows a known pattern; this computer has its
// device key in its secret directory and no sign-in yet. The main window starts at the
// sign-in screen: the e-mail address typed with xdotool, the code the service returned filled
// in, then the devices screen with the host's card online. Ctrl+, opens the settings, where
// sending system shortcuts is turned on: saved at once in the configuration folder, the other
// host's own value untouched. A click on the card opens the host's window, which asks for the
// Windows sign-in, typed in with xdotool, shows the remote pattern, sends keys typed on its
// window to the remote display, asks for one desktop size after a resize; Alt+Tab reaches the
// remote display only in full screen (with the keyboard grabbed while the window is active),
// and Ctrl+Super+F never does. Once the window is closed, the host sees the tunnel close after
// the grace period. Then the second host's window holds a tunnel while the settings sign out:
// the window closes, that host sees its tunnel close, the sign-in screen is back, the stored
// session is gone and the device key kept. The steps are the demo's (road.h); this test adds
// what the application asked of the RDP session, the settings' values, the keyboard grab and
// the tunnels' ends. Screenshots of each step (the screens of the main window in both
// appearances) go beside the test's output.

#include <QQuickWindow>
#include <QSettings>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_state.h"
#include "app_windows.h"
#include "appearance.h"
#include "base/secret_bytes.h"
#include "directory_store.h"
#include "identity_store.h"
#include "road.h"
#include "road_world.h"
#include "session_preferences.h"
#include "session_view.h"
#include "session_window_controller.h"
#include "support/input_printers.h"
#include "support/items.h"
#include "support/kit_helpers.h"
#include "support/live_desktop.h"
#include "support/live_servers.h"
#include "support/screenshots.h"
#include "support/tunnel_host.h"
#include "support/x11_client.h"
#include "tokens.h"

namespace PelmoraApp {
namespace {

using namespace std::chrono_literals;
using PelmoraDemo::Road;
using PelmoraDemo::RoadWorld;
using test::LiveDesktop;
using test::need;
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

    // The key presses the remote display saw up to the one of `last` ("key press 56 b"); the
    // keys typed before it were on their way first, so what is missing never came.
    std::vector<std::string> pressesUpTo(const std::string& last) {
        std::vector<std::string> seen;
        while (auto line = road->probeLine("key press")) {
            seen.push_back(*line);
            if (*line == last) return seen;
        }
        ADD_FAILURE() << "the remote display never saw " << last << "; it saw "
                      << ::testing::PrintToString(seen);
        return seen;
    }
    // Types `combo` and then "b" on this computer's keyboard; whether the remote display saw
    // the combination's `key` before the b.
    bool reachesRemote(const std::string& combo, const std::string& key) {
        EXPECT_TRUE(road->runTool({"/usr/bin/xdotool", "key", combo, "b"}));
        const auto seen = pressesUpTo("key press 56 b");
        return std::any_of(seen.begin(), seen.end(),
                           [&](const std::string& line) { return line.ends_with(" " + key); });
    }

    std::unique_ptr<RoadWorld> world;
    std::unique_ptr<Road> road;
};

TEST_F(LiveSessionRoad, FromTheSignInScreenToTheRemoteDesktopAndBack) {
    // The main window as the application loads it: the sign-in screen, nothing stored.
    ASSERT_EQ(road->showSignIn(), "");
    QQuickWindow& mainWindow = *road->mainWindow();
    test::saveInBothAppearances(mainWindow, "live-0-sign-in");

    // The e-mail address typed on this computer's keyboard; the service returns the code,
    // which the code step shows filled in.
    ASSERT_EQ(road->requestCode(), "");
    test::saveInBothAppearances(mainWindow, "live-0-code-step");

    // Verified: the devices screen, with the host's card online within 10 s.
    ASSERT_EQ(road->showDevices(), "");
    test::saveInBothAppearances(mainWindow, "live-0-devices");

    // Ctrl+, on the main window opens the settings; a click turns on sending system shortcuts,
    // saved at once as the global value in the configuration folder. The other host's own
    // value stays as it was.
    AppState& state = road->state();
    QSettings& settings = *state.settings();
    const QString labId = world->labId();
    PelmoraKit::SessionPreferences labOwn;
    labOwn.clipboard = false;
    labOwn.save(settings, labId);
    settings.sync();
    const QByteArray labStored = settings.value("sessionPreferences." + labId).toByteArray();
    ASSERT_EQ(road->openSettings(), "");
    QQuickWindow& settingsWindow = *road->windows().settingsWindow();
    test::settle();
    QQuickItem& shortcutsToggle = need(settingsWindow, "systemShortcutsToggle");
    EXPECT_FALSE(shortcutsToggle.property("checked").toBool());
    ASSERT_TRUE(road->click(shortcutsToggle));
    const QString configFile = settings.fileName();
    EXPECT_TRUE(configFile.startsWith(qEnvironmentVariable("XDG_CONFIG_HOME"))) << configFile.toStdString();
    const auto savedOnDisk = [&] {
        const QSettings disk(configFile, QSettings::NativeFormat);
        return PelmoraKit::SessionPreferences::decode(disk.value("sessionPreferences").toByteArray());
    };
    ASSERT_TRUE(processUntil([&] { return savedOnDisk() && savedOnDisk()->sendSystemShortcuts; }, 5s))
        << "not saved in " << configFile.toStdString();
    PelmoraKit::SessionPreferences expected;
    expected.sendSystemShortcuts = true;
    EXPECT_EQ(*savedOnDisk(), expected) << "the whole value, the rest as it was";
    EXPECT_EQ(
        QSettings(configFile, QSettings::NativeFormat).value("sessionPreferences." + labId).toByteArray(),
        labStored);
    // The toggle's knob has reached its end.
    QTest::qWait(200);
    test::saveScreenshot(settingsWindow, "live-0-settings");
    settingsWindow.close();
    ASSERT_EQ(road->activate(mainWindow), "");

    // A click on the card, with this computer's mouse, opens the host's window; no saved
    // sign-in, so the flow asks for one.
    ASSERT_EQ(road->openHost(), "");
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

    // Sending system shortcuts is on for this window. In a window Alt+Tab stays here.
    SessionView& view = *window.sessionView();
    ASSERT_TRUE(window.preferences().sendSystemShortcuts);
    EXPECT_FALSE(reachesRemote("alt+Tab", "Tab")) << "outside full screen";
    // Ctrl+Super+F enters full screen and never reaches the remote display; in full screen the
    // window grabs the keyboard while it is active, and Alt+Tab goes to the remote desktop.
    EXPECT_FALSE(reachesRemote("ctrl+super+f", "f"));
    ASSERT_TRUE(processUntil([&] { return w.windowStates().testFlag(Qt::WindowFullScreen); }));
    EXPECT_TRUE(processUntil([&] { return window.keyboardGrabbed(); }));
    EXPECT_TRUE(test::keyboardGrabbedElsewhere(LiveDesktop::display)) << "X11 knows of no grab";
    EXPECT_TRUE(reachesRemote("alt+Tab", "Tab")) << "in full screen";
    test::saveScreenshot(w, "live-5-full-screen");
    // Another window active: the grab ends, and comes back with the window's turn.
    mainWindow.requestActivate();
    EXPECT_TRUE(processUntil([&] { return !w.isActive(); }));
    EXPECT_FALSE(window.keyboardGrabbed());
    EXPECT_FALSE(test::keyboardGrabbedElsewhere(LiveDesktop::display));
    w.requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    EXPECT_TRUE(processUntil([&] { return window.keyboardGrabbed(); }));
    // Had the preference been off, full screen would keep Alt+Tab here too.
    view.setSendSystemShortcuts(false);
    EXPECT_FALSE(reachesRemote("alt+Tab", "Tab")) << "full screen without the preference";
    view.setSendSystemShortcuts(true);
    // Leaving full screen ends the grab.
    EXPECT_FALSE(reachesRemote("ctrl+super+f", "f"));
    ASSERT_TRUE(processUntil([&] { return !w.windowStates().testFlag(Qt::WindowFullScreen); }));
    EXPECT_FALSE(window.keyboardGrabbed());
    EXPECT_FALSE(test::keyboardGrabbedElsewhere(LiveDesktop::display));
    EXPECT_FALSE(reachesRemote("alt+Tab", "Tab")) << "back in a window";
    // In full screen again, then closed: the grab goes with the window.
    EXPECT_FALSE(reachesRemote("ctrl+super+f", "f"));
    ASSERT_TRUE(processUntil([&] { return window.keyboardGrabbed(); }));

    // Closing stops the session; the tunnel stays for the grace period, then closes.
    // The host's end is stamped when it is first seen, while the session still ends, so a
    // slow end on a loaded machine neither hides an early close nor looks like one.
    const QElapsedTimer& clock = road->clock();
    const qint64 closedAt = clock.elapsed();
    window.close();
    EXPECT_FALSE(window.keyboardGrabbed());
    EXPECT_FALSE(test::keyboardGrabbedElsewhere(LiveDesktop::display));
    pelmora::test::TunnelHost& host = world->host();
    std::optional<qint64> hostClosedAt;
    const auto watchHost = [&] {
        if (!hostClosedAt && host.close_reason().has_value()) hostClosedAt = clock.elapsed();
    };
    EXPECT_TRUE(processUntil(
        [&] {
            watchHost();
            return state.sessions().empty() && state.closingCount() == 0;
        },
        10s))
        << "the RDP session never ended";
    ASSERT_TRUE(processUntil(
        [&] {
            watchHost();
            return hostClosedAt.has_value();
        },
        10s));
    EXPECT_EQ(host.close_reason()->reason, "bye");
    // The scheduler's timers are precise: the grace period never ends early.
    EXPECT_GE(*hostClosedAt - closedAt, 2000) << "closed before the grace period";

    // The second host's window, holding its tunnel while it asks for the Windows sign-in.
    ASSERT_EQ(road->activate(mainWindow), "");
    QQuickItem* labCard = PelmoraDemo::findItem(mainWindow, "card-" + labId);
    ASSERT_TRUE(labCard != nullptr);
    ASSERT_TRUE(processUntil([&] { return labCard->property("online").toBool(); }, 10s));
    ASSERT_TRUE(road->click(*labCard));
    ASSERT_TRUE(processUntil([&] { return state.sessions().size() == 1; }, 10s));
    SessionWindowController& labWindow = *state.sessions().front();
    ASSERT_TRUE(processUntil([&] { return need(*labWindow.window(), "signInPanel").isVisible(); }, 30s))
        << labWindow.flow().step().describe();
    pelmora::test::TunnelHost& labHost = world->labHost();
    ASSERT_TRUE(labHost.connection() != nullptr) << "the tunnel is open at the host";
    EXPECT_FALSE(labHost.close_reason().has_value());

    // Signing out in the settings (raised again by Ctrl+,), after its question: the window
    // closes, the host sees its tunnel close, the sign-in screen is back; the stored session
    // is gone and the device key stays.
    ASSERT_EQ(road->openSettings(), "");
    EXPECT_EQ(road->windows().settingsWindow(), &settingsWindow) << "the one settings window";
    EXPECT_TRUE(need(settingsWindow, "systemShortcutsToggle").property("checked").toBool());
    test::settle();
    ASSERT_EQ(
        road->signOut([](QQuickWindow& asking) { test::saveScreenshot(asking, "live-6-sign-out-question"); }),
        "");
    EXPECT_TRUE(processUntil([&] { return labHost.close_reason().has_value(); }, 10s))
        << "the host's tunnel stayed open";
    PelmoraKit::DirectoryStore secrets(world->secretsPath());
    EXPECT_FALSE(secrets.read(PelmoraKit::IdentityStore::sessionItem).hasValue());
    const auto key = secrets.read(PelmoraKit::IdentityStore::deviceKeyItem);
    ASSERT_TRUE(key.hasValue());
    EXPECT_EQ(key.value(), world->deviceKeySecret()) << "the same device key";
    test::saveScreenshot(settingsWindow, "live-6-signed-out-settings");
    test::saveInBothAppearances(mainWindow, "live-6-signed-out");
}

}  // namespace
}  // namespace PelmoraApp
