// The connect flow over the real connector, tunnels the test controls, a clock the test moves
// and saved sign-ins in memory: choosing the mode, the share target with the host's one-time
// credentials, saved and typed sign-ins and how a typed name splits, the host password, a
// refused sign-in, the ends of a session and reconnecting, cancelling, and the two checks of
// the flow's own lease (a reconnect and a sign-in never start a session on a dead tunnel).

#include <gtest/gtest.h>

#include <memory>

#include "PelmoraCore/core_error.h"
#include "connect_flow_model.h"
#include "memory_store.h"
#include "support/controlled_opener.h"
#include "support/manual_scheduler.h"
#include "support/printers.h"
#include "support/running_task.h"

namespace PelmoraKit {
namespace {

using namespace std::chrono_literals;
using PelmoraCore::CoreError;
using PelmoraKit::CredentialStore;
using PelmoraKit::MemoryStore;
using test::ControlledOpener;
using test::FakeTunnel;
using test::processUntil;
using test::start;

const QString kHostId = "hostaaaaaaaaaaaaaaaaaaaaaa";

DeviceRow hostRow(QList<HostMode> modes, const QString& id = kHostId) {
    return DeviceRow{.id = id,
                     .name = "Studio",
                     .platform = "windows",
                     .online = true,
                     .modes = std::move(modes),
                     .publicKey = "cHVibGlj"};
}

// What every target of these tests carries besides port and credentials.
pelmora::RdpTarget targetFor(uint16_t port, std::string user, std::string password,
                             std::optional<std::string> domain = std::nullopt) {
    pelmora::RdpTarget t;
    t.host = "127.0.0.1";
    t.port = port;
    t.user = std::move(user);
    t.password = std::move(password);
    t.domain = std::move(domain);
    t.width = 1920;
    t.height = 1080;
    t.scalePercent = 200;
    t.audio = pelmora::AudioMode::remote;
    t.quality = pelmora::QualityPreset::best;
    t.clipboard = false;
    t.layoutId = 1033;
    t.autoReconnect = true;
    t.h264 = true;
    return t;
}

SessionPreferences preferences() {
    SessionPreferences p;
    p.audio = pelmora::AudioMode::remote;
    p.quality = pelmora::QualityPreset::best;
    p.clipboard = false;
    return p;
}

class FlowTest : public ::testing::Test {
protected:
    std::unique_ptr<ConnectFlowModel> makeFlow() {
        return std::make_unique<ConnectFlowModel>(connector, CredentialStore(secrets), preferences(), [] {
            return ConnectFlowModel::DesktopSize{1920, 1080, 200};
        });
    }
    // Runs `task` to its end, answering the opening it made with `tunnel` (when it made one).
    // The task has run up to its first wait already: tasks start when they are made.
    void run(QCoro::Task<> task, std::shared_ptr<FakeTunnel> tunnel = nullptr) {
        auto running = start(std::move(task));
        if (tunnel) {
            ASSERT_EQ(opener->inFlight(), 1) << "no opening to answer";
            opener->succeed(opener->callCount() - 1, tunnel);
        }
        ASSERT_TRUE(processUntil([&] { return running->done(); }));
        EXPECT_EQ(opener->inFlight(), 0);
    }
    void run(QCoro::Task<> task, uint16_t port) { run(std::move(task), std::make_shared<FakeTunnel>(port)); }
    void runFailing(QCoro::Task<> task, CoreError error) {
        auto running = start(std::move(task));
        ASSERT_EQ(opener->inFlight(), 1) << "no opening to answer";
        opener->fail(opener->callCount() - 1, std::make_exception_ptr(error));
        ASSERT_TRUE(processUntil([&] { return running->done(); }));
    }
    int users(HostMode mode = HostMode::session) const {
        const auto life = connector->lifetimeOf(kHostId, mode);
        return life ? life->users() : -1;
    }

    std::shared_ptr<test::ManualScheduler> clock = std::make_shared<test::ManualScheduler>();
    std::shared_ptr<ControlledOpener> opener = std::make_shared<ControlledOpener>();
    std::shared_ptr<Connector> connector = Connector::make(opener, clock, 30s);
    std::shared_ptr<MemoryStore> secrets = std::make_shared<MemoryStore>();
    CredentialStore saved{secrets};
    std::unique_ptr<ConnectFlowModel> flow = makeFlow();
};

TEST_F(FlowTest, AHostWithBothModesAsksForTheModeAndOpensNothing) {
    for (const auto& modes :
         {QList{HostMode::session, HostMode::share}, QList{HostMode::share, HostMode::session}}) {
        run(flow->begin(hostRow(modes)));
        EXPECT_EQ(flow->step(), ConnectStep(ConnectStep::ChooseMode{}));
        EXPECT_EQ(opener->callCount(), 0u);
    }
    auto tunnel = std::make_shared<FakeTunnel>(41000, "otu", "otp");
    run(flow->choose(HostMode::share), tunnel);
    EXPECT_EQ(opener->call(0).mode, HostMode::share);
    EXPECT_EQ(flow->mode(), HostMode::share);
    EXPECT_EQ(flow->step(), ConnectStep(ConnectStep::Session{targetFor(41000, "otu", "otp")}));
}

TEST_F(FlowTest, AShareHostGetsTheShareTargetWithTheOneTimeCredentials) {
    run(flow->begin(hostRow({HostMode::share})), std::make_shared<FakeTunnel>(41000, "otu", "otp", "relay"));
    EXPECT_EQ(opener->call(0).mode, HostMode::share);
    EXPECT_EQ(flow->step(), ConnectStep(ConnectStep::Session{targetFor(41000, "otu", "otp")}));
    EXPECT_EQ(flow->pathName(), QString("relay"));

    // Without credentials from the host, and for a host that offers no mode at all.
    run(flow->begin(hostRow({}, "otherhostaaaaaaaaaaaaaaaaa")), 41001);
    EXPECT_EQ(opener->call(1).mode, HostMode::share);
    EXPECT_EQ(flow->mode(), HostMode::share);
    EXPECT_EQ(flow->step(), ConnectStep(ConnectStep::Session{targetFor(41001, "", "")}));
}

TEST_F(FlowTest, ASavedSignInWithAPasswordSkipsTheSignIn) {
    saved.save(kHostId, "CORP\\alice", QString("pw"));
    flow->setLayoutId(0x0407);
    run(flow->begin(hostRow({HostMode::session})), 41000);
    pelmora::RdpTarget expected = targetFor(41000, "alice", "pw", "CORP");
    expected.layoutId = 0x0407;
    EXPECT_EQ(flow->step(), ConnectStep(ConnectStep::Session{expected}));
}

TEST_F(FlowTest, ASavedSignInWithoutAPasswordAsksWithTheUserFilledIn) {
    saved.save(kHostId, "alice", std::nullopt);
    run(flow->begin(hostRow({HostMode::session})), 41000);
    EXPECT_EQ(flow->step(), ConnectStep(ConnectStep::WindowsSignIn{QString("alice"), false}));
    EXPECT_EQ(users(), 1);  // the lease is held while the user types

    run(flow->submitSignIn("alice", "typed", false));
    EXPECT_EQ(flow->step(), ConnectStep(ConnectStep::Session{targetFor(41000, "alice", "typed")}));
    EXPECT_EQ(saved.load(kHostId), (CredentialStore::Saved{"alice", std::nullopt}));  // not saved
}

struct SplitCase {
    const char* typed;
    const char* user;
    std::optional<std::string> domain;
};

TEST_F(FlowTest, ATypedNameIsTrimmedAndSplitAtItsFirstBackslash) {
    const SplitCase cases[] = {
        {" dom\\user ", "user", "dom"}, {"\\user", "user", std::nullopt},     {"a\\b\\c", "b\\c", "a"},
        {"u@d", "u@d", std::nullopt},   {"\tplain\t", "plain", std::nullopt},
    };
    run(flow->begin(hostRow({HostMode::session})), 41000);
    for (const auto& c : cases) {
        run(flow->begin(hostRow({HostMode::session})));  // the same tunnel again, within its grace
        ASSERT_TRUE(flow->step().is<ConnectStep::WindowsSignIn>());
        run(flow->submitSignIn(c.typed, " pw ", true));
        EXPECT_EQ(flow->step(), ConnectStep(ConnectStep::Session{targetFor(41000, c.user, " pw ", c.domain)}))
            << c.typed;
        // Saved as typed, trimmed, with the password unchanged; the next begin uses it.
        EXPECT_EQ(saved.load(kHostId)->user, ConnectFlowModel::trimUser(c.typed));
        EXPECT_EQ(saved.load(kHostId)->password, QString(" pw "));
        saved.remove(kHostId);
    }
    EXPECT_EQ(ConnectFlowModel::trimUser(" a b\n"), QString("a b\n"));
    EXPECT_EQ(ConnectFlowModel::split("dom\\"),
              (std::pair<QString, std::optional<QString>>{"", QString("dom")}));
}

TEST_F(FlowTest, CancellingWhileConnectingReleasesTheLateLease) {
    auto running = start(flow->begin(hostRow({HostMode::session})));
    EXPECT_EQ(flow->step(), ConnectStep(ConnectStep::Connecting{}));
    flow->cancel();
    EXPECT_EQ(flow->step(), ConnectStep(ConnectStep::Idle{}));
    opener->succeed(0, 41000);
    ASSERT_TRUE(processUntil([&] { return running->done(); }));
    EXPECT_EQ(flow->step(), ConnectStep(ConnectStep::Idle{}));
    EXPECT_EQ(flow->pathName(), std::nullopt);
    EXPECT_EQ(users(), 0);
    EXPECT_EQ(clock->pendingWork(), 1u);  // the grace period runs
}

TEST_F(FlowTest, AWrongHostPasswordThenTheRightOne) {
    saved.save(kHostId, "alice", QString("pw"));
    runFailing(flow->begin(hostRow({HostMode::session})), CoreError::BadPassword());
    EXPECT_EQ(flow->step(), ConnectStep(ConnectStep::HostPassword{false}));
    EXPECT_EQ(opener->call(0).hostPassword, std::nullopt);

    runFailing(flow->submitHostPassword("wrong"), CoreError::BadPassword());
    EXPECT_EQ(opener->call(1).hostPassword, QString("wrong"));
    EXPECT_EQ(flow->step(), ConnectStep(ConnectStep::HostPassword{true}));

    auto tunnel = std::make_shared<FakeTunnel>(41000);
    run(flow->submitHostPassword("right"), tunnel);
    EXPECT_EQ(opener->call(2).hostPassword, QString("right"));
    EXPECT_EQ(flow->step(), ConnectStep(ConnectStep::Session{targetFor(41000, "alice", "pw")}));

    // Later openings of this flow send it again.
    tunnel->drop();
    flow->sessionEnded(pelmora::RdpEnd::networkLost());
    run(flow->reconnect(), 41001);
    EXPECT_EQ(opener->call(3).hostPassword, QString("right"));
}

TEST_F(FlowTest, OtherFailuresAreShownAndARetryOpensAgain) {
    runFailing(flow->begin(hostRow({HostMode::session})), CoreError::Signaling("offline"));
    EXPECT_EQ(flow->step(), ConnectStep(ConnectStep::Failed{ConnectErrors::describe(-11)}));
    runFailing(flow->reconnect(), CoreError::Rejected("no"));
    EXPECT_EQ(flow->step(), ConnectStep(ConnectStep::Failed{ConnectErrors::describe(-6)}));
}

TEST_F(FlowTest, ARefusedSignInAsksAgainKeepsTheUserAndForgetsThePassword) {
    saved.save(kHostId, "alice", QString("old"));
    run(flow->begin(hostRow({HostMode::session})), 41000);
    ASSERT_TRUE(flow->step().is<ConnectStep::Session>());

    flow->sessionEnded(pelmora::RdpEnd::authFailed());
    EXPECT_EQ(flow->step(), ConnectStep(ConnectStep::WindowsSignIn{QString("alice"), true}));
    EXPECT_EQ(flow->signInReason(), pelmora::RdpEnd::authFailed());
    EXPECT_EQ(saved.load(kHostId), (CredentialStore::Saved{"alice", std::nullopt}));
    EXPECT_EQ(users(), 1);  // the lease stays held

    run(flow->submitSignIn("bob", "new", false));
    EXPECT_EQ(flow->step(), ConnectStep(ConnectStep::Session{targetFor(41000, "bob", "new")}));
    flow->sessionEnded(pelmora::RdpEnd::logonDenied());
    // The typed name wins over the saved one.
    EXPECT_EQ(flow->step(), ConnectStep(ConnectStep::WindowsSignIn{QString("bob"), true}));
    EXPECT_EQ(flow->signInReason(), pelmora::RdpEnd::logonDenied());

    // Cancelling keeps the reason; the next begin clears it.
    flow->cancel();
    EXPECT_EQ(flow->signInReason(), pelmora::RdpEnd::logonDenied());
    run(flow->begin(hostRow({HostMode::session})));  // the tunnel is reused: no opening
    EXPECT_EQ(flow->signInReason(), std::nullopt);
    EXPECT_EQ(opener->callCount(), 1u);
}

TEST_F(FlowTest, ARefusedSignInOnAShareEndsAndLeavesSavedSignInsAlone) {
    saved.save(kHostId, "alice", QString("pw"));
    run(flow->begin(hostRow({HostMode::share})), 41000);
    flow->sessionEnded(pelmora::RdpEnd::authFailed());
    EXPECT_EQ(flow->step(), ConnectStep(ConnectStep::Ended{pelmora::RdpEnd::authFailed()}));
    EXPECT_EQ(saved.load(kHostId), (CredentialStore::Saved{"alice", QString("pw")}));
}

TEST_F(FlowTest, TheEndsOfASession) {
    saved.save(kHostId, "alice", QString("pw"));
    run(flow->begin(hostRow({HostMode::session})), 41000);

    flow->sessionEnded(pelmora::RdpEnd::networkLost());
    EXPECT_EQ(flow->step(), ConnectStep(ConnectStep::Ended{pelmora::RdpEnd::networkLost()}));
    EXPECT_EQ(users(), 1);
    // The tunnel still lives: the same one, a fresh target.
    flow->setSize([] { return ConnectFlowModel::DesktopSize{1280, 720, 100}; });
    run(flow->reconnect());
    pelmora::RdpTarget resized = targetFor(41000, "alice", "pw");
    resized.width = 1280;
    resized.height = 720;
    resized.scalePercent = 100;
    EXPECT_EQ(flow->step(), ConnectStep(ConnectStep::Session{resized}));
    EXPECT_EQ(opener->callCount(), 1u);

    flow->sessionEnded(pelmora::RdpEnd::userStopped());
    EXPECT_EQ(flow->step(), ConnectStep(ConnectStep::Idle{}));
    EXPECT_EQ(users(), 0);
    EXPECT_EQ(flow->pathName(), std::nullopt);
}

TEST_F(FlowTest, BeginningAgainDropsTheEarlierResult) {
    const QString otherId = "otherhostaaaaaaaaaaaaaaaaa";
    saved.save(otherId, "alice", QString("pw"));
    int changes = 0;
    QObject::connect(flow.get(), &ConnectFlowModel::stepChanged, [&] { ++changes; });
    auto first = start(flow->begin(hostRow({HostMode::session})));
    auto second = start(flow->begin(hostRow({HostMode::session}, otherId)));
    ASSERT_EQ(opener->callCount(), 2u);
    opener->succeed(0, 41000);
    ASSERT_TRUE(processUntil([&] { return first->done(); }));
    EXPECT_EQ(flow->step(), ConnectStep(ConnectStep::Connecting{}));
    EXPECT_EQ(users(), 0);  // the stale lease went back at once
    opener->succeed(1, 42000);
    ASSERT_TRUE(processUntil([&] { return second->done(); }));
    EXPECT_EQ(flow->step(), ConnectStep(ConnectStep::Session{targetFor(42000, "alice", "pw")}));
    EXPECT_EQ(flow->host()->id, otherId);
    EXPECT_EQ(changes, 2);  // connecting, then the session
}

// A store that reads but refuses every write.
class RefusingStore final : public PelmoraKit::SecretStore {
public:
    PelmoraKit::SecretRead read(const QString& key) override { return items.read(key); }
    void set(const QString&, const std::optional<QByteArray>&) override {
        throw PelmoraKit::SecretStoreError("refused");
    }
    MemoryStore items;
};

TEST_F(FlowTest, StoreFailuresAreIgnored) {
    auto refusing = std::make_shared<RefusingStore>();
    CredentialStore(std::shared_ptr<MemoryStore>(refusing, &refusing->items))
        .save(kHostId, "alice", QString("pw"));
    flow = std::make_unique<ConnectFlowModel>(connector, CredentialStore(refusing), preferences(), [] {
        return ConnectFlowModel::DesktopSize{1920, 1080, 200};
    });
    run(flow->begin(hostRow({HostMode::session})), 41000);
    ASSERT_EQ(flow->step(), ConnectStep(ConnectStep::Session{targetFor(41000, "alice", "pw")}));
    flow->sessionEnded(pelmora::RdpEnd::authFailed());  // forgetting the password fails
    EXPECT_EQ(flow->step(), ConnectStep(ConnectStep::WindowsSignIn{QString("alice"), true}));
    run(flow->submitSignIn("bob", "pw2", true));  // saving fails
    EXPECT_EQ(flow->step(), ConnectStep(ConnectStep::Session{targetFor(41000, "bob", "pw2")}));
}

TEST_F(FlowTest, AFlowDestroyedWhileConnectingReleasesTheLateLease) {
    auto running = start(flow->begin(hostRow({HostMode::session})));
    flow.reset();
    opener->succeed(0, 41000);
    ASSERT_TRUE(processUntil([&] { return running->done(); }));
    EXPECT_EQ(users(), 0);
}

// Two windows on one tunnel that dropped: when one has reopened the host's tunnel, the other's
// reconnect must not take that as its own lease being alive and retry the dead port.
TEST_F(FlowTest, AReconnectAsksWhetherTheFlowsOwnLeaseIsAlive) {
    saved.save(kHostId, "alice", QString("pw"));
    auto other = makeFlow();
    auto first = std::make_shared<FakeTunnel>(41000);
    run(flow->begin(hostRow({HostMode::session})), first);
    run(other->begin(hostRow({HostMode::session})));
    ASSERT_EQ(users(), 2);

    first->drop();
    flow->sessionEnded(pelmora::RdpEnd::networkLost());
    other->sessionEnded(pelmora::RdpEnd::networkLost());
    run(flow->reconnect(), 42000);
    EXPECT_EQ(flow->step(), ConnectStep(ConnectStep::Session{targetFor(42000, "alice", "pw")}));

    run(other->reconnect());
    EXPECT_EQ(other->step(), ConnectStep(ConnectStep::Session{targetFor(42000, "alice", "pw")}));
    EXPECT_EQ(opener->callCount(), 2u);
    EXPECT_EQ(users(), 2);
}

// The tunnel died while the user typed the sign-in: the session starts on a new tunnel, not on
// the dead port.
TEST_F(FlowTest, ASignInAfterTheTunnelDiedReopensItFirst) {
    auto first = std::make_shared<FakeTunnel>(41000);
    run(flow->begin(hostRow({HostMode::session})), first);
    ASSERT_TRUE(flow->step().is<ConnectStep::WindowsSignIn>());
    first->drop();

    run(flow->submitSignIn("alice", "pw", false), 42000);
    EXPECT_EQ(flow->step(), ConnectStep(ConnectStep::Session{targetFor(42000, "alice", "pw")}));
    EXPECT_EQ(first->closeCalls(), 1);
    EXPECT_EQ(users(), 1);
}

}  // namespace
}  // namespace PelmoraKit
