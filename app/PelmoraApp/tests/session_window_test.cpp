// The session window offscreen on the real connect flow, with recording RDP sessions: the
// steps it turns into sessions and overlay states, the session's notifications, closing,
// clipboard, resizing, its place on the screen and full screen.

#include <QAccessible>
#include <QClipboard>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "PelmoraCore/core_error.h"
#include "l10n.h"
#include "session_view.h"
#include "support/input_printers.h"
#include "support/kit_helpers.h"
#include "support/screenshots.h"
#include "support/session_road.h"
#include "support/view_fixture.h"
#include "support/window_rig.h"

namespace PelmoraApp {
namespace {
using pelmora::PixelRect;
using pelmora::RdpEnd;
using pelmora::RdpInput;
using pelmora::RdpTarget;
using PelmoraKit::ConnectStep;
using PelmoraKit::HostMode;
using PelmoraKit::L10n;
using PelmoraKit::SessionPreferences;

using namespace std::chrono_literals;
using test::hostRow;
using test::processUntil;
using test::RecordingSession;
using test::WindowRig;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each test gets a fresh rig and drives it by hand: open a window, start its flow, answer the
// opening, then play the server's part through rig.lastDelegate() and read what the
// RecordingSession collected. Time and the application's active state are rig fields as well, so a
// test sets them instead of waiting for them.
class SessionWindow : public ::testing::Test {
protected:
    // The clipboard belongs to the whole process and outlives the fixture. Text left by an earlier
    // test would be sent when the next session connects and would break the tests that expect an
    // empty session.clipboard.
    void SetUp() override { QGuiApplication::clipboard()->clear(); }

    WindowRig rig;
};

TEST_F(SessionWindow, TheWindowIsMadeForItsHost) {
    auto window = rig.open(hostRow());
    QQuickWindow* w = window->window();
    EXPECT_EQ(w->title(), "Studio");
    EXPECT_EQ(w->size(), QSize(1280, 800));
    EXPECT_EQ(w->minimumSize(), QSize(480, 320));
    EXPECT_EQ(window->flow().layoutId(), 1031u) << "the keyboard layout read when the window was made";
    EXPECT_TRUE(window->overlay().shown());
    EXPECT_EQ(window->overlay().panel(), OverlayState::busyPanel);
    // The query returns null for an object without an accessible interface, so the ASSERT below
    // has to come before the name is read.
    QAccessibleInterface* view = QAccessible::queryAccessibleInterface(window->sessionView());
    ASSERT_TRUE(view != nullptr);
    EXPECT_EQ(view->text(QAccessible::Name), L10n::format("Session_RemoteDesktop", {"Studio"}));
}

TEST_F(SessionWindow, StepsBecomeSessionsAndOverlayStates) {
    // With two modes on offer the flow stops at the choice, and the opening is requested only
    // after choose() has named one. A host row with a single mode goes straight to the opening.
    auto window = rig.open(hostRow({HostMode::session, HostMode::share}));
    OverlayState& overlay = window->overlay();
    (void)window->start();
    EXPECT_EQ(overlay.panel(), OverlayState::modePanel);
    EXPECT_FALSE(overlay.showBusy());

    overlay.choose("session");
    ASSERT_TRUE(rig.waitForOpenings(1));
    EXPECT_EQ(overlay.panel(), OverlayState::busyPanel) << "connecting";
    // The answer carries the port of the tunnel's local end. That port comes back in the target
    // below, together with the loopback address, because the session connects to the tunnel and
    // not to the host itself.
    rig.answerOpening(*window, 4000);
    EXPECT_EQ(overlay.panel(), OverlayState::signInPanel);
    EXPECT_TRUE(rig.sessions.empty());

    // The text before the backslash becomes the domain and the text after it the user. After a
    // failed sign-in the overlay offers both joined again.
    overlay.submitSignIn("CORP\\alice", "pw", false);
    ASSERT_TRUE(processUntil([&] { return rig.sessions.size() == 1; }));
    // This reference is compared again after a second session has been recorded, so the rig has to
    // keep earlier sessions in place while it collects more.
    const RdpTarget& target = rig.lastSession().target;
    EXPECT_EQ(target.host, "127.0.0.1");
    EXPECT_EQ(target.port, 4000);
    EXPECT_EQ(target.user, "alice");
    EXPECT_EQ(target.domain, "CORP");
    // The desktop is asked for in the size the window has when the session is made, here the
    // default 1280 by 800 at 100 percent.
    EXPECT_EQ(target.width, 1280);
    EXPECT_EQ(target.height, 800);
    EXPECT_EQ(target.scalePercent, 100);
    EXPECT_EQ(target.layoutId, 1031u);
    EXPECT_TRUE(target.autoReconnect && target.h264);
    EXPECT_EQ(rig.lastSession().starts, 1);
    EXPECT_TRUE(overlay.showBusy());
    EXPECT_EQ(overlay.busyText(), L10n::format("Session_Connecting", {"Studio"}));
    EXPECT_EQ(overlay.panel(), OverlayState::busyPanel);

    // The same step once more starts nothing new.
    emit window->flow().stepChanged();
    EXPECT_EQ(rig.sessions.size(), 1u);

    rig.lastDelegate()->rdpConnected();
    EXPECT_TRUE(window->isSessionLive());
    EXPECT_FALSE(overlay.shown()) << "hidden while the session is live";
    // Keys reach the remote desktop through the item that has the focus, so the view has to take
    // it as soon as the overlay goes.
    EXPECT_TRUE(window->sessionView()->hasActiveFocus());

    // A reconnect reported by the session itself keeps the same session object. Only the overlay
    // comes back, and the next rdpConnected() hides it.
    rig.lastDelegate()->rdpReconnecting();
    EXPECT_TRUE(overlay.shown());
    EXPECT_EQ(overlay.busyText(), L10n::text("Session_Reconnecting"));
    rig.lastDelegate()->rdpConnected();
    EXPECT_FALSE(overlay.shown());

    // A key held at the remote desktop when the session ends is released on its way out.
    RecordingSession& first = rig.lastSession();
    // The key code 30 is 0x1E in hexadecimal, which is the code expected in the release below.
    QKeyEvent press = test::keyEvent(QEvent::KeyPress, 30);
    QCoreApplication::sendEvent(window->window(), &press);
    // Empties the record of the press, so that the next takeInputs() holds only what the end of
    // the session caused.
    first.takeInputs();
    rig.lastDelegate()->rdpEnded(RdpEnd::networkLost());
    EXPECT_THAT(first.takeInputs(), ElementsAre(RdpInput::key(0x1E, false, false)));
    EXPECT_FALSE(window->isSessionLive());
    // A lost network drops the session but leaves the window open with the reason, so that the
    // user can reconnect from there.
    EXPECT_FALSE(window->hasSession());
    EXPECT_TRUE(overlay.shown());
    EXPECT_EQ(overlay.panel(), OverlayState::endedPanel);
    EXPECT_EQ(overlay.reasonKey(), "Session_End_NetworkLost");

    // Reconnecting on the same tunnel: a new session even for an equal target.
    overlay.reconnect();
    ASSERT_TRUE(processUntil([&] { return rig.sessions.size() == 2; }));
    EXPECT_EQ(rig.lastSession().target, target);
    // Still one call: reconnect() made the second session over the tunnel that was already open
    // and did not ask the opener again.
    EXPECT_EQ(rig.opener->callCount(), 1u);

    // A refused sign-in leads back to the sign-in panel instead of the ended panel, marked as a
    // retry and with the account filled in.
    rig.lastDelegate()->rdpEnded(RdpEnd::authFailed());
    EXPECT_EQ(overlay.panel(), OverlayState::signInPanel);
    EXPECT_TRUE(overlay.retry());
    EXPECT_EQ(overlay.reasonKey(), "Session_End_AuthFailed");
    EXPECT_EQ(overlay.prefill(), "CORP\\alice");
    EXPECT_FALSE(window->isClosed());
}

TEST_F(SessionWindow, AFailedOpeningShowsTheFailure) {
    auto window = rig.open(hostRow());
    (void)window->start();
    ASSERT_TRUE(rig.waitForOpenings(1));
    // Index 0 is the first opening asked for. The error has to travel to the flow before the step
    // changes, so the test processes events until it does.
    rig.opener->fail(0, std::make_exception_ptr(PelmoraCore::CoreError::IceTimeout()));
    ASSERT_TRUE(processUntil([&] { return window->flow().step().is<ConnectStep::Failed>(); }));
    EXPECT_EQ(window->overlay().panel(), OverlayState::failedPanel);
    EXPECT_EQ(window->overlay().failureTitleKey(), "Connect_Failed_Title");
    EXPECT_EQ(window->overlay().failureBodyKey(), "Connect_Unreachable");
    EXPECT_TRUE(window->overlay().canRetry());
    EXPECT_TRUE(rig.sessions.empty());
}

TEST_F(SessionWindow, OpenedForOneModeOfTwoTheFlowAsksForThatOne) {
    auto shared = rig.open(hostRow({HostMode::session, HostMode::share}), HostMode::share);
    (void)shared->start();
    ASSERT_TRUE(rig.waitForOpenings(1));
    // The second argument of open() settles the mode, so the flow goes straight to the opening
    // without asking.
    EXPECT_EQ(rig.opener->call(0).mode, HostMode::share);
    ASSERT_TRUE(shared->flow().host());
    // The flow works on a row cut down to the wanted mode, which is why it has nothing left to
    // choose between.
    EXPECT_EQ(shared->flow().host()->modes, QList<HostMode>{HostMode::share});
    EXPECT_EQ(shared->flow().host()->lastSeenAt, std::nullopt);

    // The same row opened without a mode stops at the choice, which shows that the argument made
    // the difference above.
    auto asked = rig.open(hostRow({HostMode::session, HostMode::share}));
    (void)asked->start();
    EXPECT_TRUE(asked->flow().step().is<ConnectStep::ChooseMode>());
}

TEST_F(SessionWindow, AUserStoppedEndClosesTheWindowOnce) {
    auto window = rig.open(hostRow());
    int closes = 0;
    window->setOnClose([&] { ++closes; });
    ASSERT_TRUE(test::walkToLiveSession(rig, *window));
    // An end the user asked for closes the window by itself, while a lost network keeps it open
    // with the ended panel.
    rig.lastDelegate()->rdpEnded(RdpEnd::userStopped());
    EXPECT_TRUE(window->isClosed());
    EXPECT_FALSE(window->window()->isVisible());
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(window->flow().step().is<ConnectStep::Idle>());
}

TEST_F(SessionWindow, ClosingStopsTheSessionAndItsLateEndClosesNothingAgain) {
    auto window = rig.open(hostRow());
    int closes = 0;
    window->setOnClose([&] { ++closes; });
    ASSERT_TRUE(test::walkToLiveSession(rig, *window));
    // A copy of the delegate, kept so that the session's end can still be delivered after the
    // window has closed.
    const auto delegate = rig.lastDelegate();
    // Closing runs the callback and stops the session at once, but the window holds on to the
    // session until its end arrives. That late end may only drop the session; the callback must
    // not run a second time.
    window->window()->close();
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(rig.lastSession().stops, 1);
    EXPECT_TRUE(window->flow().step().is<ConnectStep::Idle>()) << "the flow is cancelled, its lease released";
    EXPECT_TRUE(window->hasSession()) << "until the session says it has ended";

    // The stop comes back as the session's end.
    delegate->rdpEnded(RdpEnd::userStopped());
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(window->hasSession());
    // A further close() on a window that is already closed must not reach the callback either, so
    // the count stays at 1.
    window->close();
    EXPECT_EQ(closes, 1);
}

TEST_F(SessionWindow, AReplacedSessionNoLongerReachesTheWindow) {
    auto window = rig.open(hostRow());
    int closes = 0;
    window->setOnClose([&] { ++closes; });
    ASSERT_TRUE(test::walkToSession(rig, *window));
    RecordingSession& first = rig.lastSession();
    const auto firstDelegate = rig.lastDelegate();  // held as a late notification would hold it
    firstDelegate->rdpConnected();
    // Holds a key in the first session, so that replacing it has something to release. Code 42 is
    // 0x2A below.
    QKeyEvent press = test::keyEvent(QEvent::KeyPress, 42);
    QCoreApplication::sendEvent(window->window(), &press);

    // A new target while the first session runs (the window changed its size).
    test::resizeWindow(*window->window(), 1000, 700);
    window->overlay().reconnect();
    ASSERT_TRUE(processUntil([&] { return rig.sessions.size() == 2; }));
    EXPECT_EQ(rig.lastSession().target.width, 1000);
    EXPECT_EQ(first.stops, 1);
    // Were the delegate still attached during the stop, the old session's end would reach the
    // window and close it under the new session.
    EXPECT_TRUE(first.detachedBeforeStop) << "its delegate goes before the stop";
    EXPECT_EQ(first.inputs.back(), RdpInput::key(0x2A, false, false)) << "its held key let go";
    EXPECT_FALSE(window->isSessionLive()) << "the new session is not live yet";
    // The new session was created with the current size, so there is nothing left to ask for.
    EXPECT_THAT(rig.lastSession().sizeRequests, IsEmpty());

    // Both notifications come through the delegate of the replaced session. The first must not
    // mark the new session live, and the second must neither close the window nor drop the new
    // session.
    firstDelegate->rdpConnected();
    EXPECT_FALSE(window->isSessionLive());
    firstDelegate->rdpEnded(RdpEnd::userStopped());
    EXPECT_EQ(closes, 0) << "the old session's end would close the window";
    EXPECT_TRUE(window->hasSession());

    rig.lastDelegate()->rdpConnected();
    EXPECT_TRUE(window->isSessionLive());
}

TEST_F(SessionWindow, AFrameRedrawsOnlyItsDirtyRectangle) {
    auto window = rig.open(hostRow());
    ASSERT_TRUE(test::walkToLiveSession(rig, *window));
    auto framebuffer = test::solidFramebuffer(1280, 800, 0x336699);
    // The framebuffer is in place before rdpResized() announces it, so that it can be found when
    // the notification is handled.
    rig.lastSession().framebuffer = framebuffer;
    rig.lastDelegate()->rdpResized(1280, 800);
    EXPECT_EQ(window->sessionView()->desktopSize(), QSizeF(1280, 800));
    test::paintFramebuffer(*framebuffer, {100, 100, 50, 20}, 0xFFFFFF);
    rig.lastDelegate()->rdpFrame(framebuffer, PixelRect{100, 100, 50, 20});
    // The window shows the desktop at its own size, so the dirty rectangle keeps its coordinates
    // and grows by one pixel on each side: 100 - 1 = 99, 50 + 2 = 52 and 20 + 2 = 22.
    EXPECT_EQ(window->sessionView()->lastUpdateRect(), QRect(99, 99, 52, 22));
    test::saveScreenshot(*window->window(), "window-frame");
}

TEST_F(SessionWindow, RemoteClipboardTextIsNotSentBack) {
    auto window = rig.open(hostRow());
    ASSERT_TRUE(test::walkToLiveSession(rig, *window));
    RecordingSession& session = rig.lastSession();
    rig.lastDelegate()->rdpClipboardText("from the remote desktop");
    // Setting the local clipboard looks to the poll like a new copy. The window has to recognise
    // the text as the remote one, or it would bounce back to where it came from.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "from the remote desktop");
    QTest::qWait(700);  // more than one poll
    EXPECT_THAT(session.clipboard, IsEmpty());

    // What the user copies here goes over at the next poll.
    QGuiApplication::clipboard()->setText("copied here");
    ASSERT_TRUE(processUntil([&] { return !session.clipboard.empty(); }, 2s));
    EXPECT_THAT(session.clipboard, ElementsAre("copied here"));

    // Copied while another application is active: sent once this one is active again.
    rig.active = false;
    QGuiApplication::clipboard()->setText("copied elsewhere");
    QTest::qWait(700);
    // A wait of the same length as before passes without a send, so the text is held back by the
    // inactive state and not by a poll that is still due.
    EXPECT_EQ(session.clipboard.size(), 1u);
    rig.active = true;
    ASSERT_TRUE(processUntil([&] { return session.clipboard.size() == 2; }, 2s));
    EXPECT_EQ(session.clipboard.back(), "copied elsewhere");
}

TEST_F(SessionWindow, WithClipboardSharingOffNothingCrosses) {
    SessionPreferences prefs;
    prefs.clipboard = false;
    // Stored before the window is opened, so that the setting holds from the first moment of the
    // session.
    prefs.save(*rig.settings);
    QGuiApplication::clipboard()->setText("here before");
    auto window = rig.open(hostRow());
    ASSERT_TRUE(test::walkToLiveSession(rig, *window));
    rig.lastDelegate()->rdpClipboardText("remote");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "here before");
    QGuiApplication::clipboard()->setText("local");
    QTest::qWait(700);
    // Covers both texts: "here before" was not sent at connection, and "local" was not sent by a
    // later poll.
    EXPECT_THAT(rig.lastSession().clipboard, IsEmpty());
}

TEST_F(SessionWindow, TheClipboardAtConnectionGoesOverAtOnce) {
    QGuiApplication::clipboard()->setText("waiting");
    auto window = rig.open(hostRow());
    ASSERT_TRUE(test::walkToLiveSession(rig, *window));
    // No clipboard poll is awaited here, because the text present at connection is sent as part of
    // becoming live.
    EXPECT_THAT(rig.lastSession().clipboard, ElementsAre("waiting"));
}

TEST_F(SessionWindow, AResizeAsksForOneSizeHalfASecondAfterTheLastChange) {
    auto window = rig.open(hostRow());
    // Before the session is live, resizing sends nothing.
    test::resizeWindow(*window->window(), 900, 600);
    ASSERT_TRUE(test::walkToLiveSession(rig, *window));
    RecordingSession& session = rig.lastSession();
    // The delay is measured on this clock, in seconds, while qWait() only gives the real timers a
    // chance to look at it.
    rig.clock = 200.0;
    test::resizeWindow(*window->window(), 1000, 700);
    rig.clock = 200.3;
    test::resizeWindow(*window->window(), 1101, 701);
    rig.clock = 200.7;
    QTest::qWait(300);
    // Counted from the first resize, 0.7 s would already have passed. The empty list shows that
    // each change starts the half second again.
    EXPECT_THAT(session.sizeRequests, IsEmpty()) << "0.4 s after the last change";
    rig.clock = 200.81;
    ASSERT_TRUE(processUntil([&] { return !session.sizeRequests.empty(); }, 2s));
    // At 200.81 the last change is 0.51 s old. Only the final size is sent, with the width rounded
    // down to an even number, 1101 to 1100, while the odd height stays.
    EXPECT_THAT(session.sizeRequests, ElementsAre(test::SizeRequest{1100, 701, 100}));
    // The same size again is not asked for again.
    test::resizeWindow(*window->window(), 1000, 700);
    test::resizeWindow(*window->window(), 1101, 701);
    rig.clock = 202.0;
    QTest::qWait(300);
    EXPECT_EQ(session.sizeRequests.size(), 1u);
}

TEST_F(SessionWindow, WithFitToWindowOffResizingSendsNothing) {
    SessionPreferences prefs;
    prefs.fitWindow = false;
    prefs.save(*rig.settings);
    auto window = rig.open(hostRow());
    ASSERT_TRUE(test::walkToLiveSession(rig, *window));
    test::resizeWindow(*window->window(), 1000, 700);
    // Ten times the half second, so a request that was merely delayed would have shown up.
    rig.clock += 5;
    QTest::qWait(300);
    EXPECT_THAT(rig.lastSession().sizeRequests, IsEmpty());
}

TEST_F(SessionWindow, TheWindowKeepsItsPlaceWhenItLiesOnAScreen) {
    // The available area need not begin at 0, 0, so every place below is counted from its corner.
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    {
        // The inner scope destroys this window before the next one opens, so the place can only
        // come from the settings.
        auto window = rig.open(hostRow());
        window->window()->setGeometry(screen.x() + 20, screen.y() + 30, 600, 400);
        window->close();
    }
    EXPECT_EQ(rig.settings->value(SessionWindowController::geometryKey).toRect(),
              QRect(screen.x() + 20, screen.y() + 30, 600, 400));
    {
        auto window = rig.open(hostRow());
        EXPECT_EQ(window->window()->geometry(), QRect(screen.x() + 20, screen.y() + 30, 600, 400));
    }
    // A place on a screen that is gone is not taken.
    rig.settings->setValue(SessionWindowController::geometryKey, QRect(screen.right() + 5000, 0, 600, 400));
    auto window = rig.open(hostRow());
    EXPECT_NE(window->window()->x(), screen.right() + 5000);
    // The stored 600 by 400 goes together with its unreachable place: the window falls back to its
    // default size.
    EXPECT_EQ(window->window()->size(), QSize(1280, 800));
}

TEST_F(SessionWindow, LeavingTheWindowReleasesHeldKeys) {
    auto window = rig.open(hostRow());
    ASSERT_TRUE(test::walkToLiveSession(rig, *window));
    QKeyEvent press = test::keyEvent(QEvent::KeyPress, 42);
    QCoreApplication::sendEvent(window->window(), &press);
    rig.lastSession().takeInputs();
    // A real second window takes the activation away, so the session window loses it the way it
    // would on a desktop.
    QQuickWindow other;
    other.resize(200, 200);
    other.show();
    other.requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    EXPECT_THAT(rig.lastSession().takeInputs(), ElementsAre(RdpInput::key(0x2A, false, false)));
    // The view has to forget the key as well as release it, or it would go on counting it as held.
    EXPECT_THAT(window->sessionView()->heldKeys(), IsEmpty());
}

TEST_F(SessionWindow, CtrlSuperFTogglesFullScreen) {
    auto window = rig.open(hostRow());
    ASSERT_TRUE(test::walkToLiveSession(rig, *window));
    // Drops whatever connecting has recorded, so that the empty list below speaks for the shortcut
    // alone.
    rig.lastSession().takeInputs();
    QKeyEvent toggle = test::keyEvent(QEvent::KeyPress, 33, Qt::ControlModifier | Qt::MetaModifier);
    QCoreApplication::sendEvent(window->window(), &toggle);
    EXPECT_TRUE(window->window()->windowStates().testFlag(Qt::WindowFullScreen));
    EXPECT_THAT(rig.lastSession().takeInputs(), IsEmpty()) << "the F stays local";
    // The same press once more, with no release in between, leads back out of full screen.
    QCoreApplication::sendEvent(window->window(), &toggle);
    EXPECT_FALSE(window->window()->windowStates().testFlag(Qt::WindowFullScreen));
}

}  // namespace
}  // namespace PelmoraApp
