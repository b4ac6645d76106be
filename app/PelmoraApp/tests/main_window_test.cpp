// The main window offscreen: signed out it says so; signed in it lists the account's hosts,
// named for assistive technology with their status, and a host's button opens its window.

#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_state.h"
#include "l10n.h"
#include "qml_imports.h"
#include "session_window_controller.h"
#include "support/items.h"
#include "support/kit_helpers.h"
#include "support/recording_session.h"
#include "support/screenshots.h"
#include "support/signed_in_account.h"
#include "support/window_rig.h"

namespace PelmoraApp {
namespace {

using PelmoraKit::L10n;
using test::need;
using test::processUntil;
using ::testing::Contains;
using ::testing::Pair;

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
        engine.setInitialProperties({{"appState", QVariant::fromValue(state.get())}});
        engine.load(QUrl(PelmoraUI::qmlFile("Pelmora/App", "MainWindow.qml")));
        ASSERT_FALSE(engine.rootObjects().isEmpty());
        window = qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst());
        ASSERT_TRUE(window != nullptr);
    }
    void TearDown() override {
        state.reset();
        test::settle();
    }

    QTemporaryDir dir;
    QQmlApplicationEngine engine;
    test::SignedInAccount account;
    std::shared_ptr<PelmoraKit::test::ControlledOpener> opener =
        std::make_shared<PelmoraKit::test::ControlledOpener>();
    std::unique_ptr<AppState> state;
    QQuickWindow* window = nullptr;
};

TEST_F(MainWindowTest, SignedOutItSaysSo) {
    EXPECT_EQ(window->title(), L10n::text("Pelmora"));
    EXPECT_TRUE(need(*window, "signedOutNote").isVisible());
    EXPECT_FALSE(need(*window, "noHostsNote").isVisible());
    QTest::qWait(50);
    test::saveScreenshot(*window, "main-signed-out");
}

TEST_F(MainWindowTest, TheHostsAreListedAndOneOpensItsWindow) {
    account.signIn(state->account(), "token");
    ASSERT_TRUE(processUntil([&] { return state->account().hosts().size() == 2; }));
    EXPECT_FALSE(need(*window, "signedOutNote").isVisible());
    QTest::qWait(50);
    test::saveScreenshot(*window, "main-hosts");
    const auto parts = test::accessibleParts(need(*window, "hostList"));
    EXPECT_THAT(parts, Contains(Pair(QAccessible::ListItem, "Studio, " + L10n::text("Card_Online"))));
    EXPECT_THAT(parts, Contains(Pair(QAccessible::ListItem, "Office, " + L10n::text("Card_Offline"))));
    EXPECT_THAT(parts, Contains(Pair(QAccessible::Button, L10n::text("Devices_Connect") + " Studio")));

    test::click(need(*window, "connect-aaaaaaaaaaaaaaaaaaaaaaaaaa"));
    ASSERT_EQ(state->sessions().size(), 1u);
    SessionWindowController* opened = state->sessions().front();
    EXPECT_EQ(opened->host().name, "Studio");
    EXPECT_TRUE(opened->window()->isVisible());
    EXPECT_TRUE(processUntil([&] { return opener->callCount() == 1; }));
}

}  // namespace
}  // namespace PelmoraApp
