// The application state offscreen: windows open only while signed in, the connector belongs
// to one Core, windows leave the list as they close, signing out and deleting the account
// close every window and tunnel first, and quitting ends the sessions before the tunnels.

#include <QQmlEngine>
#include <QSysInfo>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_state.h"
#include "identity_store.h"
#include "qml_imports.h"
#include "session_window_controller.h"
#include "support/kit_helpers.h"
#include "support/recording_session.h"
#include "support/signed_in_account.h"
#include "support/window_rig.h"
#include "tunnel_opening.h"

namespace PelmoraApp {
namespace {

using PelmoraKit::Connector;
using PelmoraKit::DeviceRow;
using PelmoraKit::HostMode;
using PelmoraKit::TunnelHandle;
using test::hostRow;
using test::processUntil;
using ::testing::ElementsAre;

// What happened, in order, to check that sessions end before tunnels close.
using Log = std::vector<std::string>;

// A tunnel without a network behind it. It writes its closing into the log the sessions also write
// to, which lets a test compare the order of the two.
class LoggingTunnel final : public TunnelHandle {
public:
    LoggingTunnel(std::shared_ptr<Log> log, uint16_t port) : log_(std::move(log)), port_(port) {}
    uint16_t port() override { return port_; }
    // No one-time credentials are offered; the tests expect the flow to ask for a Windows sign-in
    // instead.
    std::optional<QString> oneTimeUser() override { return std::nullopt; }
    std::optional<QString> oneTimePass() override { return std::nullopt; }
    bool isClosed() override { return closed_; }
    QString pathName() override { return "lan"; }
    void close() override {
        // Only the first close() is logged, so the log tells which tunnels closed, not how often
        // close() was called.
        if (!closed_) log_->push_back("tunnel " + std::to_string(port_) + " closed");
        closed_ = true;
    }

private:
    std::shared_ptr<Log> log_;
    uint16_t port_;
    bool closed_ = false;
};

// Opens a tunnel at once, each on a port of its own, and counts which Core it was made for.
class ImmediateOpener final : public PelmoraKit::TunnelOpening {
public:
    explicit ImmediateOpener(std::shared_ptr<Log> log) : log_(std::move(log)) {}
    QCoro::Task<std::shared_ptr<TunnelHandle>> open(DeviceRow, HostMode, std::optional<QString>) override {
        // Counted up before use: the first tunnel is 4001, the next 4002. Each opener counts for
        // itself, so a second Core's first tunnel is 4001 again.
        co_return std::make_shared<LoggingTunnel>(log_, ++port_);
    }

private:
    std::shared_ptr<Log> log_;
    uint16_t port_ = 4000;
};

// Builds an AppState on a test account, with recorded sessions and logged tunnels in place of real
// ones. The window, flow and overlay code between them is the application's own.
class AppStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        PelmoraUI::addModuleImportPath(engine);
        auto sessions = [this](const pelmora::RdpTarget& target,
                               std::weak_ptr<pelmora::RdpSessionDelegate> delegate) {
            auto session = std::make_shared<test::RecordingSession>(target, std::move(delegate));
            // Stopped, the session reports its end from the event loop, as a real one does.
            session->onStop = [this, weak = std::weak_ptr(session)] {
                // Read when the session is stopped, not when it is made, so a test can switch it
                // off after its session exists.
                if (!endOnStop) return;
                // Queued, because a direct call would report the end from inside the stop call,
                // before the caller has finished its own work.
                QMetaObject::invokeMethod(
                    qApp,
                    [this, weak] {
                        // A strong pointer held by the session's own callback would be a cycle and
                        // the session would never be freed.
                        const auto session = weak.lock();
                        if (!session) return;
                        log->push_back("session ended");
                        // The log line comes first, so the end is recorded even when the delegate
                        // is gone.
                        if (const auto delegate = session->delegate.lock())
                            delegate->rdpEnded(pelmora::RdpEnd::userStopped());
                    },
                    Qt::QueuedConnection);
            };
            // Keeps each session alive for the whole test, so a test can still speak for it after
            // its window has let it go.
            recorded.push_back(session);
            return session;
        };
        state = std::make_unique<AppState>(AppState::Services{
            .account = account.makeModel(),
            .credentials = PelmoraKit::CredentialStore(account.store),
            .scheduler = scheduler,
            .openerFor =
                [this](std::shared_ptr<PelmoraCore::Core> core) {
                    // The pointers are kept for counting and are never followed, so it does not
                    // matter that a Core may be gone by then.
                    coresWithConnector.push_back(core.get());
                    return std::make_shared<ImmediateOpener>(log);
                },
            .sessions = sessions,
            .settings = std::make_shared<QSettings>(dir.filePath("settings.ini"), QSettings::IniFormat),
            .engine = &engine,
        });
    }
    void TearDown() override {
        // The state goes while the engine, the account and the log it uses still exist. Session
        // ends still in the queue capture this fixture and so must not outlive it.
        state.reset();
        test::settle();
    }

    void signIn(const QString& token) { account.signIn(state->account(), token); }

    // Takes an opened window through its sign-in until its session exists.
    void walkToSession(SessionWindowController& window) {
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(
            processUntil([&] { return window.flow().step().is<PelmoraKit::ConnectStep::WindowsSignIn>(); }));
        window.overlay().submitSignIn("alice", "pw", false);
        ASSERT_TRUE(processUntil([&] { return window.hasSession(); }));
    }

    // Runs the state's account deletion to its end; true when it failed.
    bool deletionFails() {
        // Empty while the deletion runs, then false or true; the wait below relies on the three
        // cases being distinct.
        std::optional<bool> failed;
        // The coroutine gets its references as parameters, not captures: the lambda is a temporary
        // that ends with this statement, and captures would end with it while the coroutine is
        // suspended.
        [](AppState& state, std::optional<bool>& failed) -> QCoro::Task<> {
            try {
                co_await state.deleteAccount();
                failed = false;
            } catch (const PelmoraCore::CoreError&) {
                failed = true;
            }
        }(*state, failed);
        EXPECT_TRUE(processUntil([&] { return failed.has_value(); }));
        return failed.value_or(false);
    }

    QTemporaryDir dir;
    QQmlEngine engine;
    test::SignedInAccount account;
    std::shared_ptr<PelmoraKit::test::ManualScheduler> scheduler =
        std::make_shared<PelmoraKit::test::ManualScheduler>();
    std::shared_ptr<Log> log = std::make_shared<Log>();
    std::vector<const PelmoraCore::Core*> coresWithConnector;
    std::vector<std::shared_ptr<test::RecordingSession>> recorded;
    // When false, a stopped session stays silent and its window remains in the closing count until
    // the test reports the end itself.
    bool endOnStop = true;
    // Declared last, so it would be destroyed before everything lent to it even without the reset
    // in TearDown().
    std::unique_ptr<AppState> state;
};

TEST_F(AppStateTest, SignedOutNothingOpens) {
    EXPECT_EQ(state->open(hostRow()), nullptr);
    EXPECT_TRUE(state->sessions().empty());
    EXPECT_EQ(state->connectorForCurrentCore(), nullptr);
}

TEST_F(AppStateTest, WindowsOfOneCoreShareItsConnectorAndANewCoreGetsANewOne) {
    signIn("first");
    ASSERT_TRUE(state->account().core());
    SessionWindowController* a = state->open(hostRow());
    SessionWindowController* b = state->open(hostRow());
    ASSERT_TRUE(a && b);
    EXPECT_THAT(state->sessions(), ElementsAre(a, b)) << "a second window for the same device";
    const auto connector = state->connectorForCurrentCore();
    // Two windows and a direct request for the connector have asked by now, yet only one opener
    // was made.
    EXPECT_EQ(coresWithConnector.size(), 1u);
    ASSERT_TRUE(processUntil([&] { return a->flow().step().is<PelmoraKit::ConnectStep::WindowsSignIn>(); }));
    EXPECT_TRUE(connector->isAlive(hostRow().id, HostMode::session));

    // Signed out by the service and in again: another Core. The old one's tunnels close.
    state->account().signOut();
    // The sign-out above went to the account model, not through state->signOut(), so the state has
    // to learn from the account that the Core is gone.
    EXPECT_EQ(state->open(hostRow()), nullptr);
    signIn("second");
    SessionWindowController* c = state->open(hostRow());
    ASSERT_TRUE(c);
    EXPECT_EQ(coresWithConnector.size(), 2u);
    // The old connector is still held by this test, so the new one cannot get the same address by
    // chance, and the tunnel's closing below does not come from the connector's destruction.
    EXPECT_NE(state->connectorForCurrentCore(), connector);
    // One line only: the two windows of one device shared tunnel 4001. The tunnel of window c
    // would be 4001 of the second opener, so closing it as well would show as a second, equal
    // line.
    EXPECT_THAT(*log, ElementsAre("tunnel 4001 closed"));
}

TEST_F(AppStateTest, AClosingWindowLeavesTheListAloneAndIsKeptUntilItsSessionEnds) {
    signIn("token");
    SessionWindowController* a = state->open(hostRow());
    SessionWindowController* b = state->open(hostRow());
    walkToSession(*a);
    // Switched off between the start of the session and the closing of its window, which holds the
    // window in its ending phase for as long as the test needs.
    endOnStop = false;
    QPointer<SessionWindowController> closed(a);
    a->close();
    // Checked before any event is processed: the window leaves the list within close() itself.
    EXPECT_THAT(state->sessions(), ElementsAre(b));
    EXPECT_EQ(state->closingCount(), 1u) << "its session is still ending";
    test::settle();
    EXPECT_FALSE(closed.isNull());
    // Reports the end by hand, as the silenced callback would have done. The delegate can still be
    // locked because the window is being kept.
    recorded.front()->delegate.lock()->rdpEnded(pelmora::RdpEnd::userStopped());
    EXPECT_EQ(state->closingCount(), 0u);
    // deleteLater() only posts an event; sending the deferred deletions here makes the check
    // independent of when the event loop would get to them.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(closed.isNull()) << "then deleted";
    EXPECT_THAT(state->sessions(), ElementsAre(b));
}

TEST_F(AppStateTest, QuittingEndsEverySessionBeforeTheTunnelsClose) {
    signIn("token");
    SessionWindowController* a = state->open(hostRow());
    // The id stays as hostRow() sets it, so this row shares the first one's tunnel and the log
    // ends with a single closing.
    SessionWindowController* b = state->open(hostRow({HostMode::session}, "Lab"));
    walkToSession(*a);
    walkToSession(*b);
    // The sessions report their end through queued calls and nothing here processes events
    // afterwards, so shutdown() has to process them itself while it waits.
    state->shutdown();
    EXPECT_TRUE(state->sessions().empty());
    EXPECT_EQ(state->closingCount(), 0u);
    // Stops the test here if a line is lacking, since the indexing below would read past the end.
    ASSERT_EQ(log->size(), 3u);
    EXPECT_EQ((*log)[0], "session ended");
    EXPECT_EQ((*log)[1], "session ended");
    EXPECT_EQ((*log)[2], "tunnel 4001 closed");
}

TEST_F(AppStateTest, QuittingWaitsForSessionsOnlyAsLongAsItsLimit) {
    signIn("token");
    walkToSession(*state->open(hostRow()));
    endOnStop = false;
    state->shutdown(std::chrono::milliseconds(200));
    // The silent session is still counted after the 200 ms, while its tunnel has been closed all
    // the same.
    EXPECT_EQ(state->closingCount(), 1u);
    EXPECT_THAT(*log, ElementsAre("tunnel 4001 closed"));
}

TEST_F(AppStateTest, SigningOutClosesEveryWindowAndTunnelThenForgetsTheSessionButNotTheDeviceKey) {
    signIn("token");
    DeviceRow lab = hostRow({HostMode::session}, "Lab");
    // An id of its own makes this a second device with a second tunnel, 4002.
    lab.id = "lab";
    SessionWindowController* a = state->open(hostRow());
    SessionWindowController* b = state->open(lab);
    SessionWindowController* c = state->open(hostRow());
    ASSERT_TRUE(a && b && c);
    walkToSession(*a);
    walkToSession(*b);
    // Window c stops at its sign-in, so signing out is also tried on a window that never had a
    // session.
    ASSERT_TRUE(processUntil([&] { return c->flow().step().is<PelmoraKit::ConnectStep::WindowsSignIn>(); }));
    ASSERT_TRUE(account.store->read(PelmoraKit::IdentityStore::sessionItem).hasValue());
    // The value is kept for comparison, because a key that was deleted and made anew would also
    // pass hasValue().
    const auto key = account.store->read(PelmoraKit::IdentityStore::deviceKeyItem);
    ASSERT_TRUE(key.hasValue());

    state->signOut();
    EXPECT_TRUE(state->sessions().empty()) << "every window closed";
    // The pointers are still good only because no event has been processed since signOut(): a
    // window without a session to wait for, such as c, may be deleted as soon as the loop runs.
    EXPECT_TRUE(a->isClosed() && b->isClosed() && c->isClosed());
    EXPECT_EQ(state->account().state().kind(), PelmoraKit::SignInState::Kind::signedOut);
    EXPECT_FALSE(account.store->read(PelmoraKit::IdentityStore::sessionItem).hasValue());
    ASSERT_TRUE(account.store->read(PelmoraKit::IdentityStore::deviceKeyItem).hasValue());
    EXPECT_EQ(account.store->read(PelmoraKit::IdentityStore::deviceKeyItem).value(), key.value());
    // Both hosts' tunnels closed at once, not after their grace period.
    ASSERT_TRUE(processUntil([&] { return state->closingCount() == 0; }));
    // Counted and not compared in order, since the session ends arrive between the closings.
    // Windows a and c share a tunnel, so 4001 must appear once, not twice.
    EXPECT_EQ(std::count(log->begin(), log->end(), std::string("tunnel 4001 closed")), 1);
    EXPECT_EQ(std::count(log->begin(), log->end(), std::string("tunnel 4002 closed")), 1);

    // No connector is left: the next sign-in makes a new one for its own Core.
    signIn("again");
    ASSERT_TRUE(state->open(hostRow()));
    // One opener for each of the two sign-ins: the first Core's connector was not used again.
    EXPECT_EQ(coresWithConnector.size(), 2u);
}

TEST_F(AppStateTest, AFailedDeletionClosesTheWindowsButStaysSignedInAndASuccessfulOneSignsOut) {
    signIn("token");
    walkToSession(*state->open(hostRow()));
    account.service->deleteError = PelmoraCore::CoreError::Rejected("500");
    EXPECT_TRUE(deletionFails()) << "the service's refusal reaches the caller";
    // The windows are closed even though the deletion failed; only the sign-in survives the
    // refusal.
    EXPECT_TRUE(state->sessions().empty());
    EXPECT_EQ(state->account().state().kind(), PelmoraKit::SignInState::Kind::signedIn);
    EXPECT_TRUE(account.store->read(PelmoraKit::IdentityStore::sessionItem).hasValue());
    ASSERT_TRUE(processUntil([&] { return state->closingCount() == 0; }));
    // The tunnels close at once; the session ends on its own thread meanwhile.
    EXPECT_THAT(*log, ::testing::UnorderedElementsAre("session ended", "tunnel 4001 closed"));

    // The same state tries again with no window open, which shows that a failed deletion does not
    // block the next.
    account.service->deleteError.reset();
    EXPECT_FALSE(deletionFails());
    // Both attempts reached the service, the refused one included.
    EXPECT_EQ(account.service->deleteCalls, 2);
    EXPECT_EQ(state->account().state().kind(), PelmoraKit::SignInState::Kind::signedOut);
    EXPECT_FALSE(account.store->read(PelmoraKit::IdentityStore::sessionItem).hasValue());
    // Deleting the account removes the stored session but, like signing out, leaves the device
    // key.
    EXPECT_TRUE(account.store->read(PelmoraKit::IdentityStore::deviceKeyItem).hasValue());
}

TEST(AppStateName, TheDeviceNameIsTheHostName) {
    EXPECT_FALSE(AppState::deviceName().isEmpty());
    // The expectation follows the machine it runs on: a blank host name gives "Linux", any other
    // is trimmed.
    EXPECT_EQ(AppState::deviceName(), QSysInfo::machineHostName().trimmed().isEmpty()
                                          ? QString("Linux")
                                          : QSysInfo::machineHostName().trimmed());
}

}  // namespace
}  // namespace PelmoraApp
