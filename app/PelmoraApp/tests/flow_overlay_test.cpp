// The connect-flow overlay offscreen, on the real flow: each panel by its object name, drawn
// and saved as a screenshot, with what assistive technology hears of its controls; typing and
// Return; the buttons; and that the overlay keeps mouse and wheel from the desktop below.

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>
#include <QWheelEvent>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "PelmoraCore/core_error.h"
#include "l10n.h"
#include "session_view.h"
#include "support/input_printers.h"
#include "support/items.h"
#include "support/kit_helpers.h"
#include "support/screenshots.h"
#include "support/session_road.h"
#include "support/view_fixture.h"
#include "support/window_rig.h"

namespace PelmoraApp {
namespace {
using pelmora::RdpEnd;
using PelmoraKit::ConnectStep;
using PelmoraKit::DeviceRow;
using PelmoraKit::HostMode;
using PelmoraKit::L10n;

using test::hostRow;
using test::need;
using test::processUntil;
using test::WindowRig;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Pair;

using Parts = std::vector<std::pair<QAccessible::Role, QString>>;

QString t(const char* key) { return L10n::text(key); }
// The default argument has to be the name that hostRow() gives its device, since the expected
// sentences are built from it.
QString f(const char* key, const QString& argument = "Studio") { return L10n::format(key, {argument}); }

// The panels of the overlay; exactly one is visible, or none.
const QStringList kPanels = {"busyPanel",   "modePanel",  "hostPasswordPanel",
                             "signInPanel", "endedPanel", "failedPanel"};

// need() has to find every panel, so all of them exist even while hidden. Visibility includes the
// parents, so a hidden overlay gives an empty list. Names come in the order of kPanels.
QStringList visiblePanels(const QQuickWindow& window) {
    QStringList shown;
    for (const QString& name : kPanels) {
        if (need(window, name).isVisible()) shown << name;
    }
    return shown;
}

// The rig stands in for the opener, the sessions and the stored credentials. A test opens a
// window, answers or fails its opening, and then reads the panels from the window's items.
class Overlay : public ::testing::Test {
protected:
    // Opens a window on `host` and starts it, unless the test walks it along itself.
    SessionWindowController& open(const DeviceRow& host = hostRow(), bool start = true) {
        // Assigning drops the window held before, so a test that needs two at once moves the first
        // away or opens the second through the rig.
        window = rig.open(host);
        // Tests that use the walk helpers pass false, because those start the window themselves.
        if (start) (void)window->start();
        return *window;
    }
    QQuickWindow& w() const { return *window->window(); }
    // Fails the last opening with a core error and waits for the flow to show it.
    void failOpening(const PelmoraCore::CoreError& error) {
        // Takes the last opening, so at least one must have been made: tests call waitForOpenings
        // first. The wait ends when the flow leaves Connecting; if it never does, the test's next
        // expectation reports it.
        rig.opener->fail(rig.opener->callCount() - 1, std::make_exception_ptr(error));
        (void)processUntil([&] { return !window->flow().step().is<ConnectStep::Connecting>(); });
    }
    void typeInto(const QString& field, const QString& text) {
        // Keys go to the item with active focus, so the field is focused before typing. Tests of
        // the initial focus call typeText directly instead.
        need(w(), field).forceActiveFocus();
        test::typeText(w(), text);
    }
    void shoot(const QString& name) {
        // Gives the window a moment to draw the new panel before it is captured.
        QTest::qWait(50);
        test::saveScreenshot(w(), name);
    }

    // Declared before the window and so destroyed after it, as the window works with the rig's
    // parts.
    WindowRig rig;
    std::unique_ptr<SessionWindowController> window;
};

TEST_F(Overlay, ConnectingShowsTheBusyView) {
    open();
    // The opening is left unanswered, which holds the flow in its connecting step while the panel
    // is examined.
    ASSERT_TRUE(rig.waitForOpenings(1));
    EXPECT_EQ(visiblePanels(w()), QStringList{"busyPanel"});
    shoot("overlay-connecting");
    const Parts parts = test::accessibleParts(need(w(), "busyPanel"));
    // The same sentence is expected twice, as the name of the busy indicator and as the visible
    // text.
    EXPECT_THAT(parts, Contains(Pair(QAccessible::Indicator, f("Session_Connecting"))));
    EXPECT_THAT(parts, Contains(Pair(QAccessible::StaticText, f("Session_Connecting"))));
}

TEST_F(Overlay, TheModePanelOffersBothModes) {
    // With two modes the flow stops to ask before it opens anything, so no opening is awaited
    // here. Share comes first in the host's list, yet the panel is expected to offer session
    // first.
    open(hostRow({HostMode::share, HostMode::session}));
    EXPECT_EQ(visiblePanels(w()), QStringList{"modePanel"});
    shoot("overlay-mode");
    EXPECT_EQ(test::accessibleParts(need(w(), "modePanel")),
              (Parts{{QAccessible::Heading, f("Mode_Choose")},
                     {QAccessible::Button, t("Devices_SessionMode")},
                     {QAccessible::Button, t("Devices_ShareMode")}}));
    test::click(need(w(), "shareModeButton"));
    ASSERT_TRUE(rig.waitForOpenings(1));
    // The click is what makes the first opening, and that opening has to carry the chosen mode.
    EXPECT_EQ(rig.opener->call(0).mode, HostMode::share);
}

TEST_F(Overlay, TheHostPasswordIsSubmittedWithReturnAndTheFieldEmptied) {
    open();
    ASSERT_TRUE(rig.waitForOpenings(1));
    failOpening(PelmoraCore::CoreError::BadPassword());
    EXPECT_EQ(visiblePanels(w()), QStringList{"hostPasswordPanel"});
    // The first request is not a refusal of something typed, so the sentence keeps its ordinary
    // colour; red comes with the second BadPassword below.
    EXPECT_NE(need(w(), "hostPasswordNote").property("color").value<QColor>(), QColor("red"));
    EXPECT_TRUE(need(w(), "hostPasswordField").hasActiveFocus());
    shoot("overlay-host-password");
    EXPECT_EQ(test::accessibleParts(need(w(), "hostPasswordPanel")),
              (Parts{{QAccessible::Heading, t("Connect_Password_Title")},
                     {QAccessible::StaticText, t("Connect_Password")},
                     {QAccessible::EditableText, t("Connect_PasswordPlaceholder")},
                     {QAccessible::Button, t("Devices_Connect")},
                     {QAccessible::Button, t("Common_Cancel")}}));

    // Typed without clicking the field, which works because the panel has put the focus there.
    test::typeText(w(), "open sesame");
    QTest::keyClick(&w(), Qt::Key_Return);
    ASSERT_TRUE(rig.waitForOpenings(2));
    EXPECT_EQ(rig.opener->call(1).hostPassword, "open sesame");
    // The password does not stay in the field once it has been handed to the opening.
    EXPECT_EQ(need(w(), "hostPasswordField").property("text").toString(), "");

    // Refused again: the sentence turns red. An empty field is sent as an empty password.
    failOpening(PelmoraCore::CoreError::BadPassword());
    EXPECT_EQ(need(w(), "hostPasswordNote").property("color").value<QColor>(), QColor("red"));
    shoot("overlay-host-password-retry");
    test::click(need(w(), "hostPasswordConnectButton"));
    ASSERT_TRUE(rig.waitForOpenings(3));
    EXPECT_EQ(rig.opener->call(2).hostPassword, "");
}

TEST_F(Overlay, TheSignInPanelWantsBothFieldsAndRemembersByDefault) {
    open();
    ASSERT_TRUE(rig.waitForOpenings(1));
    // Once the opening is answered, the flow needs the credentials for the remote desktop itself.
    // These are separate from the host password of the test above.
    rig.answerOpening(*window);
    EXPECT_EQ(visiblePanels(w()), QStringList{"signInPanel"});
    EXPECT_FALSE(need(w(), "signInReason").isVisible());
    EXPECT_TRUE(need(w(), "rememberBox").property("checked").toBool());
    EXPECT_TRUE(need(w(), "userField").hasActiveFocus());
    // The reference is used again after the fields are filled, to see the same button change from
    // disabled to enabled.
    QQuickItem& connect = need(w(), "signInConnectButton");
    EXPECT_FALSE(connect.isEnabled());
    shoot("overlay-sign-in");
    EXPECT_EQ(test::accessibleParts(need(w(), "signInPanel")),
              (Parts{{QAccessible::Heading, f("Save_Title")},
                     {QAccessible::StaticText, t("Save_ExplainApple")},
                     {QAccessible::EditableText, t("Save_User")},
                     {QAccessible::EditableText, t("Save_Password")},
                     {QAccessible::CheckBox, t("Save_Remember")},
                     {QAccessible::Button, t("Devices_Connect")},
                     {QAccessible::Button, t("Common_Cancel")}}));

    // Assistive technology hears that the password fields hold passwords, not what they hold.
    QAccessibleInterface* password = QAccessible::queryAccessibleInterface(&need(w(), "passwordField"));
    ASSERT_TRUE(password != nullptr);
    EXPECT_TRUE(password->state().passwordEdit);

    // The blanks around the name are there for the checks below: the session and the stored entry
    // get "bob", while the field keeps " bob ".
    typeInto("userField", " bob ");
    EXPECT_FALSE(connect.isEnabled()) << "no password yet";
    QTest::keyClick(&w(), Qt::Key_Return);  // Return in the user field goes on to the password
    EXPECT_TRUE(need(w(), "passwordField").hasActiveFocus());
    QTest::keyClick(&w(), Qt::Key_Return);
    EXPECT_TRUE(rig.sessions.empty()) << "Return does nothing while a field is empty";
    // A password is taken literally: a single blank is enough to enable the button and reaches the
    // session untrimmed.
    test::typeText(w(), " ");
    EXPECT_TRUE(connect.isEnabled()) << "one blank counts";
    QTest::keyClick(&w(), Qt::Key_Return);
    ASSERT_TRUE(processUntil([&] { return rig.sessions.size() == 1; }));
    EXPECT_EQ(rig.lastSession().target.user, "bob");
    EXPECT_EQ(rig.lastSession().target.password, " ");
    // The remember box was left checked, so submitting has also stored the entry under the host's
    // id.
    const auto saved = rig.credentials.load(hostRow().id);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->user, "bob");

    // Refused: the typed name stays as typed, the password field is empty, the reason in red.
    rig.lastDelegate()->rdpEnded(RdpEnd::logonDenied());
    EXPECT_EQ(visiblePanels(w()), QStringList{"signInPanel"});
    EXPECT_EQ(need(w(), "userField").property("text").toString(), " bob ");
    EXPECT_EQ(need(w(), "passwordField").property("text").toString(), "");
    QQuickItem& reason = need(w(), "signInReason");
    EXPECT_TRUE(reason.isVisible());
    EXPECT_EQ(reason.property("text").toString(), t("Session_End_LogonDenied"));
    EXPECT_EQ(reason.property("color").value<QColor>(), QColor("red"));
    shoot("overlay-sign-in-retry");
}

TEST_F(Overlay, ASavedUserNameFillsAnEmptyField) {
    // An entry with a name but no password cannot sign in by itself, so the panel still appears,
    // with the name filled in. It has to be stored before the window starts.
    rig.credentials.save(hostRow().id, "carol", std::nullopt);
    open();
    ASSERT_TRUE(rig.waitForOpenings(1));
    rig.answerOpening(*window);
    EXPECT_EQ(need(w(), "userField").property("text").toString(), "carol");
    EXPECT_TRUE(need(w(), "passwordField").hasActiveFocus()) << "the name is there: on to the password";
}

TEST_F(Overlay, TheEndedPanelNamesTheReasonAndReturnReconnects) {
    open(hostRow(), false);
    ASSERT_TRUE(test::walkToLiveSession(rig, *window));
    // An end without a sentence of its own gets the general one; the code number does not show in
    // the text.
    rig.lastDelegate()->rdpEnded(RdpEnd::other(0x2000C));
    EXPECT_EQ(visiblePanels(w()), QStringList{"endedPanel"});
    EXPECT_EQ(need(w(), "endedReason").property("text").toString(), t("Session_End_Other"));
    shoot("overlay-ended");
    EXPECT_EQ(test::accessibleParts(need(w(), "endedPanel")),
              (Parts{{QAccessible::Heading, t("Session_Ended_Title")},
                     {QAccessible::StaticText, t("Session_End_Other")},
                     {QAccessible::Button, t("Session_Reconnect")},
                     {QAccessible::Button, t("Session_Close")}}));
    QTest::keyClick(&w(), Qt::Key_Return);
    // A second session object is the sign of the reconnect; the test fills in no panel on the way
    // to it.
    EXPECT_TRUE(processUntil([&] { return rig.sessions.size() == 2; }));
}

TEST(OverlayTexts, EveryEndHasItsSentence) {
    EXPECT_EQ(OverlayState::endKey(RdpEnd::authFailed()), "Session_End_AuthFailed");
    EXPECT_EQ(OverlayState::endKey(RdpEnd::logonDenied()), "Session_End_LogonDenied");
    EXPECT_EQ(OverlayState::endKey(RdpEnd::serverEnded()), "Session_End_ServerEnded");
    EXPECT_EQ(OverlayState::endKey(RdpEnd::networkLost()), "Session_End_NetworkLost");
    // A stop by the user shares the general sentence with every other code, so it needs no key of
    // its own.
    EXPECT_EQ(OverlayState::endKey(RdpEnd::userStopped()), "Session_End_Other");
    EXPECT_EQ(OverlayState::endKey(RdpEnd::other(7)), "Session_End_Other");
}

TEST_F(Overlay, AFailureOffersRetryOnlyWhenItsActionIsRetry) {
    open();
    ASSERT_TRUE(rig.waitForOpenings(1));
    // A refusal by the other side is not expected to change on a second try, so the panel has no
    // retry button and Return has nothing to trigger.
    failOpening(PelmoraCore::CoreError::Rejected("no"));
    EXPECT_EQ(visiblePanels(w()), QStringList{"failedPanel"});
    EXPECT_FALSE(need(w(), "retryButton").isVisible());
    EXPECT_TRUE(need(w(), "failedCloseButton").isVisible());
    shoot("overlay-failed-refused");
    EXPECT_EQ(test::accessibleParts(need(w(), "failedPanel")),
              (Parts{{QAccessible::Heading, t("Connect_Failed_Title")},
                     {QAccessible::StaticText, t("Connect_Refused")},
                     {QAccessible::Button, t("Session_Close")}}));
    QTest::keyClick(&w(), Qt::Key_Return);
    // A wrongly started opening would need a moment to show up, so the events run before the count
    // is compared.
    test::settle();
    EXPECT_EQ(rig.opener->callCount(), 1u) << "nothing to retry";

    // Keeps the first window alive while open() fills the member anew. The opener goes on counting
    // across both, so the second window's opening is number 2 and its retry number 3.
    auto other = std::move(window);
    open();
    ASSERT_TRUE(rig.waitForOpenings(2));
    // A timeout can pass, so this failure carries the retry action, and Return uses it.
    failOpening(PelmoraCore::CoreError::IceTimeout());
    EXPECT_TRUE(need(w(), "retryButton").isVisible());
    EXPECT_EQ(need(w(), "failureBody").property("text").toString(), t("Connect_Unreachable"));
    shoot("overlay-failed-retry");
    QTest::keyClick(&w(), Qt::Key_Return);
    EXPECT_TRUE(rig.waitForOpenings(3));
}

TEST_F(Overlay, DuringASessionItIsHiddenOrOnlyItsBackground) {
    open(hostRow(), false);
    ASSERT_TRUE(test::walkToLiveSession(rig, *window));
    // The desktop is black so that it adds nothing to the colour seen through the overlay, which
    // leaves the overlay's own share to be measured.
    rig.lastSession().framebuffer = test::solidFramebuffer(1280, 800, 0x000000);
    rig.lastDelegate()->rdpResized(1280, 800);
    EXPECT_FALSE(need(w(), "overlay").isVisible());
    // Shown without the busy flag during the session step: the background alone, at 85 %.
    window->overlay().setShown(true);
    EXPECT_THAT(visiblePanels(w()), IsEmpty());
    QTest::qWait(50);
    const QImage shot = w().grabWindow();
    test::saveScreenshot(shot, "overlay-session-background");
    const QColor shown = shot.pixelColor(20, 20);
    // Over black, 85 % of the background gives 246 × 0.85 = 209.1 for red and 249 × 0.85 = 211.7
    // for blue; the tolerance of 3 takes up rounding in blending.
    EXPECT_NEAR(shown.red(), 0xF6 * 0.85, 3);
    EXPECT_NEAR(shown.blue(), 0xF9 * 0.85, 3);
}

void wheel(QQuickWindow& window, QPoint at) {
    // An angle delta of 120 is one notch of an ordinary wheel. sendEvent delivers it before
    // returning, so the caller can look at the inputs at once.
    QWheelEvent event(QPointF(at), window.mapToGlobal(QPointF(at)), QPoint(), QPoint(0, 120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&window, &event);
}

TEST_F(Overlay, NoMouseOrWheelEventReachesTheDesktopThroughTheOverlay) {
    open(hostRow(), false);
    // This walk stops while the session is starting, before rdpConnected, when the desktop exists
    // but the overlay still covers it.
    ASSERT_TRUE(test::walkToSession(rig, *window));
    // A picture and a size give the desktop below an area that could receive events, so that an
    // empty list means something.
    rig.lastSession().framebuffer = test::solidFramebuffer(1280, 800, 0x808080);
    rig.lastDelegate()->rdpResized(1280, 800);
    ASSERT_TRUE(need(w(), "overlay").isVisible()) << "the session is starting";
    // Taking the inputs also empties the list, which leaves out anything sent during the walk.
    rig.lastSession().takeInputs();
    QTest::mouseMove(&w(), QPoint(100, 100));
    QTest::mouseClick(&w(), Qt::LeftButton, {}, QPoint(100, 100));
    QTest::mouseClick(&w(), Qt::RightButton, {}, QPoint(1200, 700));
    wheel(w(), QPoint(100, 100));
    test::settle();
    EXPECT_THAT(rig.lastSession().takeInputs(), IsEmpty());

    // Once live the overlay is gone and the same events reach the desktop.
    rig.lastDelegate()->rdpConnected();
    QTest::mouseClick(&w(), Qt::LeftButton, {}, QPoint(100, 100));
    wheel(w(), QPoint(100, 100));
    // The counterpart to the empty list above: the same kind of click and wheel does arrive, so
    // the overlay was what held them back.
    EXPECT_FALSE(rig.lastSession().takeInputs().empty());
}

TEST_F(Overlay, CancelClosesItsOwnWindowNotTheActiveOne) {
    open();
    ASSERT_TRUE(rig.waitForOpenings(1));
    rig.answerOpening(*window);
    int closes = 0;
    // Counts the calls, since closing has to be reported once and not again on the way down.
    window->setOnClose([&] { ++closes; });

    auto second = rig.open(hostRow());
    (void)second->start();
    // The second window is made the active one, so a cancel that looked for the active window
    // would close the wrong one.
    second->window()->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(second->window()));

    test::click(need(w(), "signInCancelButton"));
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(window->isClosed());
    EXPECT_FALSE(second->isClosed());
    EXPECT_TRUE(second->window()->isVisible());
    EXPECT_TRUE(window->flow().step().is<ConnectStep::Idle>());
}

TEST(OverlayTexts, EveryKeyTheWindowsShowHasATextInEveryLanguage) {
    QStringList keys = {"Session_Connecting", "Session_Reconnecting", "Session_RemoteDesktop"};
    // userStopped is left out because it has the same key as other(0).
    for (const RdpEnd& end : {RdpEnd::authFailed(), RdpEnd::logonDenied(), RdpEnd::serverEnded(),
                              RdpEnd::networkLost(), RdpEnd::other(0)}) {
        keys << OverlayState::endKey(end);
    }
    // Finds keys written as a literal first argument, such as Save_User in
    // Texts.text("Save_User"). A key put together at run time does not match, nor does one with a
    // digit; such keys belong in the list above.
    static const QRegularExpression lookup(R"(Texts\.(?:text|format)\("([A-Za-z_]+)\")");
    const QDir sources(PELMORA_APP_SOURCE_DIR);
    // Reads the QML files directly in the source directory, without going into folders below it.
    for (const QString& name : sources.entryList({"*.qml"})) {
        QFile file(sources.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
        const QString qml = QString::fromUtf8(file.readAll());
        for (auto it = lookup.globalMatch(qml); it.hasNext();) keys << it.next().captured(1);
    }
    keys.removeDuplicates();
    // Eight keys come from the code above, so more than 20 proves that the scan found keys in the
    // QML. Without this, a wrong directory or a changed call would pass unnoticed.
    EXPECT_GT(keys.size(), 20);
    for (const QString& language : L10n::languages()) {
        QFile file(L10n::bundlePath() + "/" + language + ".lproj/Localizable.json");
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << language.toStdString();
        // A file that is not valid JSON gives an empty object, and then every key is reported as
        // missing for that language.
        const QJsonObject table = QJsonDocument::fromJson(file.readAll()).object();
        for (const QString& key : keys) {
            EXPECT_TRUE(table.contains(key)) << key.toStdString() << " in " << language.toStdString();
        }
    }
}

}  // namespace
}  // namespace PelmoraApp
