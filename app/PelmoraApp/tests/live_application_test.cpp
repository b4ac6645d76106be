// The application as a user meets it on an X server of its own, with the fake account service
// in the program's own network: the settings' account deletion refused by the service (500)
// shows its alert and leaves the account signed in with the button enabled again, and then
// accepted signs out; `pelmora` started a second time for the same user exits and raises the
// running one's main window, which quits when it is closed or on Ctrl+Q.

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "PelmoraCore/device_functions.h"
#include "app_state.h"
#include "app_windows.h"
#include "directory_store.h"
#include "identity_store.h"
#include "l10n.h"
#include "qml_imports.h"
#include "support/block_on.h"
#include "support/child_process.h"
#include "support/fake_service.h"
#include "support/items.h"
#include "support/kit_helpers.h"
#include "support/live_desktop.h"
#include "support/live_servers.h"
#include "support/screenshots.h"
#include "support/x11_client.h"

namespace PelmoraApp {
namespace {

using namespace std::chrono_literals;
using PelmoraKit::IdentityStore;
using PelmoraKit::SignInState;
using test::LiveDesktop;
using test::need;
using test::processUntil;

// Two tests share one fixture that starts a fake account service and points the application at it
// through environment variables. The first builds the application's state and settings window
// inside the test process, so it can compare what the screen shows with the secret store and the
// service's own records. The second runs the built program as child processes and judges it from
// outside, by its X11 windows, its lock file and its exit statuses. The environment therefore has
// to be set before either an AppState or a child process is made. Nearly every step is polled with
// processUntil, which keeps this process's Qt events going.
const char* const kEmail = "settings@example.test";

class LiveApplication : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp here, so without the private network no service is started
        // and the test body does not run.
        if (!LiveDesktop::privateNetworkFailure.empty()) {
            GTEST_SKIP() << "no network namespace of our own: " << LiveDesktop::privateNetworkFailure;
        }
        service = pelmora::test::FakeService::start();
        ASSERT_TRUE(service);
        ASSERT_TRUE(secrets.isValid());
        qputenv("PELMORA_SECRET_DIR", secrets.path().toUtf8());
        qputenv("PELMORA_SERVICE", QByteArray::fromStdString(service->base_url()));
        qputenv("PELMORA_APPEARANCE", "light");
    }

    // X11 tools on the display of the client's windows; their output.
    static std::optional<std::string> x11(std::vector<std::string> argv) {
        return pelmora::test::run_x11_tool(LiveDesktop::display, std::move(argv));
    }
    // The visible windows of the process.
    static std::set<std::string> windowsOf(pid_t pid) {
        // A tool that fails or prints nothing gives an empty set, which callers read as "no window
        // yet" and poll again. Being a set, two results compare equal whatever order the ids were
        // printed in.
        std::set<std::string> ids;
        const auto out = x11({"/usr/bin/xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
        std::istringstream lines(out.value_or(""));
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty()) ids.insert(line);
        }
        return ids;
    }

    // Members are destroyed in reverse order, so the service goes first and the secret directory
    // is removed after it.
    QTemporaryDir secrets;
    std::unique_ptr<pelmora::test::FakeService> service;
};

TEST_F(LiveApplication, ARefusedDeletionKeepsTheAccountAndAnAcceptedOneSignsOut) {
    // Signed in already: this computer's identity with a session of the service.
    const auto store = std::make_shared<PelmoraKit::DirectoryStore>(secrets.path());
    IdentityStore identities(store);
    PelmoraKit::Identity identity = identities.load();
    // The service gets the public key derived from the stored secret, so the device it enrols is
    // this computer's identity. The token and account id it returns must be saved before restore()
    // runs, since that is where the signed-in state comes from.
    const auto enrolled = service->enroll(kEmail, PelmoraCore::devicePublicB64(identity.secret).toStdString(),
                                          "This PC", "linux");
    identity.token = QString::fromStdString(enrolled.token);
    identity.accountId = QString::fromStdString(enrolled.accountId);
    identity.email = QString(kEmail);
    identities.save(identity);

    // Declared before the state and the windows that use it, so it is destroyed after both.
    QQmlEngine engine;
    PelmoraUI::addModuleImportPath(engine);
    AppState state(AppState::applicationServices(engine));
    PelmoraCore::testing::blockOn(state.account().restore());
    ASSERT_EQ(state.account().state().kind(), SignInState::Kind::signedIn);
    AppWindows windows(engine, state);
    windows.showSettings();
    QQuickWindow& window = *windows.settingsWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    test::settle();
    EXPECT_EQ(need(window, "avatarLetter").property("text").toString(), "S");
    // Finds a dialog by its object name, waits until it reports itself opened, and returns the
    // named part inside it. The result is null if the dialog does not exist, never opens or has no
    // such part; with several matches the last one is taken. Waiting for "opened" keeps a click
    // from landing while the dialog is still on its way in.
    const auto dialogPart = [&](const char* dialog, const char* part) -> QQuickItem* {
        QObject* popup = window.findChild<QObject*>(dialog, Qt::FindChildrenRecursively);
        if (popup == nullptr || !processUntil([&] { return popup->property("opened").toBool(); }))
            return nullptr;
        QQuickItem* found = nullptr;
        for (QQuickItem* candidate : popup->findChildren<QQuickItem*>(part)) found = candidate;
        return found;
    };

    // With times = 1 the fault is used up by the first DELETE, so the second attempt below reaches
    // the service's normal handling without any further setup.
    service->add_fault({.method = "DELETE",
                        .path = "/v1/account",
                        .status = 500,
                        .body = R"({"error":"internal"})",
                        .times = 1});
    QQuickItem& deleteButton = need(window, "deleteAccountButton");
    test::click(deleteButton);
    QQuickItem* confirm = dialogPart("deleteQuestion", "confirmDestructive");
    ASSERT_TRUE(confirm != nullptr);
    test::click(*confirm);
    QQuickItem* ok = dialogPart("deleteFailedAlert", "alertOk");
    ASSERT_TRUE(ok != nullptr) << "no alert";
    EXPECT_EQ(need(window, "alertTitle").property("text").toString(),
              PelmoraKit::L10n::text("Settings_DeleteAccountFailed"));
    test::saveScreenshot(window, "live-delete-refused");
    test::click(*ok);
    // The second attempt clicks this same button, so it has to be enabled again before the test
    // goes on.
    ASSERT_TRUE(processUntil([&] { return deleteButton.isEnabled(); }));
    EXPECT_EQ(state.account().state().kind(), SignInState::Kind::signedIn);
    EXPECT_TRUE(store->read(IdentityStore::sessionItem).hasValue());
    EXPECT_TRUE(service->device(enrolled.deviceId).has_value()) << "the account is still there";

    test::click(deleteButton);
    confirm = dialogPart("deleteQuestion", "confirmDestructive");
    ASSERT_TRUE(confirm != nullptr);
    test::click(*confirm);
    ASSERT_TRUE(
        processUntil([&] { return state.account().state().kind() == SignInState::Kind::signedOut; }, 10s));
    EXPECT_FALSE(service->device(enrolled.deviceId).has_value()) << "deleted at the service";
    EXPECT_FALSE(store->read(IdentityStore::sessionItem).hasValue());
    // Deleting the account drops the session but not the device key, which belongs to this
    // computer.
    EXPECT_TRUE(store->read(IdentityStore::deviceKeyItem).hasValue());
    test::settle();
    EXPECT_FALSE(need(window, "accountSection").isVisible());
}

TEST_F(LiveApplication, ASecondStartRaisesTheFirstAndExits) {
    // The runtime folder (the instance's lock and socket) and the settings are the test's.
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    pelmora::test::ChildProcess first({PELMORA_EXECUTABLE});
    ASSERT_TRUE(first.started());
    std::set<std::string> firstWindows;
    ASSERT_TRUE(processUntil(
        [&] {
            // The set is kept from the poll that succeeded, so later steps compare against exactly
            // the windows seen here.
            firstWindows = windowsOf(first.pid());
            return !firstWindows.empty();
        },
        30s))
        << "pelmora showed no window";
    // The lock in the temporary folder shows that the child took over XDG_RUNTIME_DIR, so the
    // second start will meet this instance and no other.
    ASSERT_TRUE(QFileInfo::exists(QDir(runtime.path()).filePath("app.pelmora.Pelmora.lock")));

    // Another window lies over it when the second start comes.
    QQuickWindow other;
    other.setTitle("other");
    other.resize(1600, 1000);
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    const uint64_t otherId = other.winId();
    // The order is read as bottom to top, so a later position means higher: with the order {7, 9},
    // window 9 is above window 7. If either id is not in the list the answer is false.
    const auto above = [&](const std::string& window) {
        const std::vector<uint64_t> order = test::stackingOrder(LiveDesktop::display);
        const auto mine = std::find(order.begin(), order.end(), otherId);
        const auto theirs = std::find(order.begin(), order.end(), std::stoull(window));
        return mine != order.end() && theirs != order.end() && theirs > mine;
    };
    const std::string mainWindow = *firstWindows.begin();
    ASSERT_TRUE(processUntil([&] { return !above(mainWindow); })) << "ours is not on top to begin with";

    pelmora::test::ChildProcess second({PELMORA_EXECUTABLE});
    ASSERT_TRUE(second.started());
    std::optional<int> status;
    // Each poll waits only 10 ms for the exit, so this process goes on handling events for its own
    // window in between. An empty status means the child is still running.
    ASSERT_TRUE(processUntil(
        [&] {
            status = second.wait(10ms);
            return status.has_value();
        },
        30s));
    EXPECT_EQ(*status, 0);
    // Polled because the raise may show in the stacking order only after the second process has
    // exited.
    EXPECT_TRUE(processUntil([&] { return above(mainWindow); }, 10s))
        << "the first one's window was not raised";
    EXPECT_EQ(windowsOf(first.pid()), firstWindows) << "no further window";
    other.close();

    // Its last window closed, the first one quits.
    for (const std::string& id : firstWindows)
        ASSERT_TRUE(test::askWindowToClose(LiveDesktop::display, std::stoull(id)));
    // Comparing with an optional 0 fails both for a process still running after 20 s and for one
    // that ended with another status.
    EXPECT_EQ(first.wait(20s), std::optional<int>(0)) << "still running after its window closed";

    // Started again (the lock is free), Ctrl+Q on its window quits it.
    pelmora::test::ChildProcess third({PELMORA_EXECUTABLE});
    ASSERT_TRUE(processUntil([&] { return !windowsOf(third.pid()).empty(); }, 30s));
    const std::string thirdWindow = *windowsOf(third.pid()).begin();
    // The key press below names no window and goes to whichever has the focus, so --sync waits for
    // the focus to arrive first. Only the presence of a result is checked; the tool succeeding
    // without output counts.
    ASSERT_TRUE(x11({"/usr/bin/xdotool", "windowfocus", "--sync", thirdWindow}));
    ASSERT_TRUE(x11({"/usr/bin/xdotool", "key", "ctrl+q"}));
    EXPECT_EQ(third.wait(20s), std::optional<int>(0));
}

}  // namespace
}  // namespace PelmoraApp
