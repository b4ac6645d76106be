// The main window's root view over a scripted account: the sign-in screen while signed out,
// the devices screen once signed in (and back on sign-out), the stored sign-in restored when
// the view shows, a restore that outlives its view, and a card's request to open a session
// reaching the view's owner.

#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "sign_in_state.h"
#include "support/items.h"
#include "support/kit_helpers.h"
#include "support/qml_scene.h"
#include "support/scripted_account.h"

namespace PelmoraApp {
namespace {

using PelmoraCore::Mode;
using PelmoraKit::SignInState;
using test::deviceInfo;
using test::processUntil;
using test::QmlScene;
using test::ScriptedAccount;

// Runs RootView in a small QML scene against a scripted account and follows which screen it has
// loaded. The account belongs to the fixture and the scene to each test, so a view can be
// destroyed while the account's work goes on. Tests script the service and any stored sign-in
// before show(), because showing the view is what starts the restore. The service's call counter
// and its hold switch then tell how often the list was fetched and keep an answer back.
const QString kHost(26, QChar('h'));

class RootViewTest : public ::testing::Test {
protected:
    // A fatal ASSERT cannot be used in a function that returns a value, so a scene without a root
    // is only recorded as a failure here.
    std::unique_ptr<QmlScene> show() {
        auto scene = std::make_unique<QmlScene>(
            "RootView { }", QVariantMap{{"account", QVariant::fromValue<QObject*>(account.model.get())}},
            QSize(900, 600));
        EXPECT_TRUE(scene->root());
        return scene;
    }
    // While nothing is loaded the item is null and the answer is false, so this can be polled
    // during a switch of screens.
    static bool showing(QmlScene& scene, const char* view) {
        QQuickItem* screen = qvariant_cast<QQuickItem*>(scene.find("rootScreen").property("item"));
        return screen != nullptr && screen->objectName() == view;
    }

    ScriptedAccount account;
};

TEST_F(RootViewTest, SigningInAndOutSwitchesTheScreen) {
    account.service->devices = {deviceInfo(kHost, "Studio", {Mode::session})};
    auto scene = show();
    // Without a stored sign-in no device list may be requested, so the call count is part of the
    // condition.
    ASSERT_TRUE(
        processUntil([&] { return account.service->listCalls == 0 && showing(*scene, "signInView"); }));

    test::typeText(scene->window, "ada@example.test");
    QTest::keyClick(&scene->window, Qt::Key_Return);
    ASSERT_TRUE(processUntil([&] { return account.model->state().kind() == SignInState::Kind::codeSent; }));
    // The state changes before the code field has the focus; a Return sent too early would go to
    // another item.
    ASSERT_TRUE(processUntil([&] { return scene->find("codeField").hasActiveFocus(); }));
    QTest::keyClick(&scene->window, Qt::Key_Return);  // the code the service returned
    ASSERT_TRUE(processUntil([&] { return showing(*scene, "devicesView"); }));
    EXPECT_TRUE(processUntil([&] { return scene->lookup("card-" + kHost) != nullptr; }));

    account.model->signOut();
    EXPECT_TRUE(processUntil([&] { return showing(*scene, "signInView"); }));
}

TEST_F(RootViewTest, AStoredSignInIsRestoredWhenTheViewShows) {
    account.service->devices = {deviceInfo(kHost, "Studio", {Mode::session})};
    account.storeSignIn();
    auto scene = show();
    ASSERT_TRUE(processUntil([&] { return showing(*scene, "devicesView"); }));
    ASSERT_TRUE(processUntil([&] { return account.model->hosts().size() == 1; }));
    // Counted after the host has arrived: one showing of the view makes one request, not several.
    EXPECT_EQ(account.service->listCalls, 1);

    // Shown again, it restores again: the same sign-in, the list fetched anew.
    scene->window.hide();
    scene->window.show();
    EXPECT_TRUE(processUntil([&] { return account.service->listCalls == 2; }));
}

TEST_F(RootViewTest, ARestoreThatOutlivesItsViewTouchesNothingOfIt) {
    account.service->devices = {deviceInfo(kHost, "Studio", {Mode::session})};
    account.storeSignIn();
    // Set before the view shows, so that the restore's own list request is the one kept waiting.
    account.service->hold = true;
    auto scene = show();
    ASSERT_TRUE(processUntil([&] { return account.service->heldCount() == 1; }))
        << "the device list is on its way";
    // The view goes while the answer is still outstanding. The hosts must reach the model all the
    // same, and settle() at the end lets late work run with the view already gone.
    scene.reset();
    account.service->hold = false;
    ASSERT_TRUE(account.service->releaseOne());
    EXPECT_TRUE(processUntil([&] { return account.model->hosts().size() == 1; }));
    test::settle();
}

TEST_F(RootViewTest, ACardsRequestReachesTheViewsOwner) {
    // The host offers only share, so the mode in the signal must come from the host and cannot be
    // a fixed "session".
    account.service->devices = {deviceInfo(kHost, "Studio", {Mode::share})};
    account.storeSignIn();
    auto scene = show();
    // The spy records only what is emitted after it is made, so it is set up before the click. The
    // signal is named by its text signature because the root is created from QML.
    QSignalSpy opened(scene->root(), SIGNAL(openSession(QString, QString)));
    ASSERT_TRUE(processUntil([&] { return scene->lookup("card-" + kHost) != nullptr; }));
    test::settle();
    test::click(scene->find("card-" + kHost));
    ASSERT_EQ(opened.count(), 1);
    EXPECT_EQ(opened[0][0].toString(), kHost);
    EXPECT_EQ(opened[0][1].toString(), QString("share"));
}

}  // namespace
}  // namespace PelmoraApp
