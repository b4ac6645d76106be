// The main window offscreen: signed out it shows the sign-in screen; signed in the account's
// hosts as cards, named for assistive technology with their status, and a card opens its
// host's window.

#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "PelmoraCore/core_error.h"
#include "app_state.h"
#include "l10n.h"
#include "qml_imports.h"
#include "session_window_controller.h"
#include "support/items.h"
#include "support/kit_helpers.h"
#include "support/qml_scene.h"
#include "support/recording_session.h"
#include "support/screenshots.h"
#include "support/signed_in_account.h"
#include "support/window_rig.h"

namespace PelmoraApp {
namespace {

using PelmoraKit::L10n;
using test::processUntil;
using ::testing::Contains;
using ::testing::Pair;

// Loads the application's own MainWindow.qml over an AppState built from test services and checks
// it through the items and accessible parts it shows. The fixture fills the device list before the
// window loads, so signing in is enough to make the cards appear. Cards and session openings
// arrive through the event loop, so the tests wait with processUntil before they look or click.
// The session list, by contrast, is read straight after a click.
PelmoraCore::DeviceInfo hostInfo(const QString& id, const QString& name, bool online) {
    return PelmoraCore::DeviceInfo{.id = id,
                                   .publicKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                                   .name = name,
                                   .platform = "windows",
                                   .modes = {PelmoraCore::Mode::session},
                                   .online = online};
}

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        PelmoraUI::addModuleImportPath(engine);
        account.service->devices = {hostInfo("aaaaaaaaaaaaaaaaaaaaaaaaaa", "Studio", true),
                                    hostInfo("bbbbbbbbbbbbbbbbbbbbbbbbbb", "Office", false)};
        // The state has to exist before the QML loads, because the window receives it as an
        // initial property. The opener lambda captures the fixture, so whichever core asks gets
        // the one opener the test controls.
        state = std::make_unique<AppState>(AppState::Services{
            .account = account.makeModel(),
            .credentials = PelmoraKit::CredentialStore(account.store),
            .scheduler = std::make_shared<PelmoraKit::test::ManualScheduler>(),
            .openerFor = [this](std::shared_ptr<PelmoraCore::Core>) { return opener; },
            .sessions =
                [](const pelmora::RdpTarget& target, std::weak_ptr<pelmora::RdpSessionDelegate> delegate) {
                    return std::make_shared<test::RecordingSession>(target, std::move(delegate));
                },
            .settings = std::make_shared<QSettings>(dir.filePath("settings.ini"), QSettings::IniFormat),
            .engine = &engine,
        });
        // Initial properties apply to objects that a later load creates, so this must come before
        // load(). QML gets a plain pointer here, and the unique_ptr stays the owner.
        engine.setInitialProperties({{"appState", QVariant::fromValue(state.get())}});
        engine.load(QUrl(PelmoraUI::qmlFile("Pelmora/App", "MainWindow.qml")));
        // A failed load shows only as an empty root list, on which constFirst() must not be
        // called. A fatal failure in SetUp skips the test body, but TearDown still runs.
        ASSERT_FALSE(engine.rootObjects().isEmpty());
        window = qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst());
        ASSERT_TRUE(window != nullptr);
    }
    void TearDown() override {
        // Resetting here rather than in the destructor puts settle() after the state is gone,
        // while the engine, the account and the opener still exist.
        state.reset();
        test::settle();
    }

    // Declared first and so destroyed last: the settings file lies in this directory and must not
    // outlive it.
    QTemporaryDir dir;
    QQmlApplicationEngine engine;
    test::SignedInAccount account;
    std::shared_ptr<PelmoraKit::test::ControlledOpener> opener =
        std::make_shared<PelmoraKit::test::ControlledOpener>();
    std::unique_ptr<AppState> state;
    QQuickWindow* window = nullptr;
};

TEST_F(MainWindowTest, SignedOutItShowsTheSignInScreen) {
    EXPECT_EQ(window->title(), L10n::text("Pelmora"));
    ASSERT_TRUE(processUntil([&] { return test::lookup(*window, "signInView") != nullptr; }));
    EXPECT_EQ(test::lookup(*window, "devicesView"), nullptr);
    QTest::qWait(50);
    test::saveScreenshot(*window, "main-signed-out");
}

TEST_F(MainWindowTest, TheHostsAreCardsAndOneOpensItsWindow) {
    account.signIn(state->account(), "token");
    ASSERT_TRUE(
        processUntil([&] { return test::lookup(*window, "card-bbbbbbbbbbbbbbbbbbbbbbbbbb") != nullptr; }));
    QTest::qWait(50);
    test::saveScreenshot(*window, "main-hosts");
    const auto parts = test::accessibleParts(*window->contentItem());
    // The label joins name, status and edition. The offline host is plain text instead of a button
    // and has the offline wording in the third place too.
    EXPECT_THAT(parts, Contains(Pair(QAccessible::Button, "Studio, " + L10n::text("Card_Online") + ", " +
                                                              L10n::text("Card_EditionWindows"))));
    EXPECT_THAT(parts, Contains(Pair(QAccessible::StaticText, "Office, " + L10n::text("Card_Offline") + ", " +
                                                                  L10n::text("Card_Offline"))));

    QQuickItem* office = test::lookup(*window, "card-bbbbbbbbbbbbbbbbbbbbbbbbbb");
    QQuickItem* studio = test::lookup(*window, "card-aaaaaaaaaaaaaaaaaaaaaaaaaa");
    ASSERT_TRUE(office != nullptr && studio != nullptr);
    // The offline card is clicked first, while the list is still empty; after the Studio click an
    // empty list could no longer prove anything.
    test::click(*office);
    EXPECT_TRUE(state->sessions().empty()) << "an offline host opens nothing";
    test::click(*studio);
    ASSERT_EQ(state->sessions().size(), 1u);
    SessionWindowController* opened = state->sessions().front();
    EXPECT_EQ(opened->host().name, "Studio");
    EXPECT_TRUE(opened->window()->isVisible());
    // The window is there before the opener is called. Waiting for the first call makes sure that
    // call 0 exists when it is failed below.
    ASSERT_TRUE(processUntil([&] { return opener->callCount() == 1; }));
    // The opening ends before the test does, so nothing waits on it at the end.
    opener->fail(0, std::make_exception_ptr(PelmoraCore::CoreError::Closed()));
    EXPECT_TRUE(
        processUntil([&] { return !opened->flow().step().is<PelmoraKit::ConnectStep::Connecting>(); }));
}

}  // namespace
}  // namespace PelmoraApp
