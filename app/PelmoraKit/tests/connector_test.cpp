// The connector and its leases over tunnels the test controls and a clock the test moves:
// shared openings, reuse within the grace period, expiry, dropped leases, closeAll, failed
// openings, and the two waiters' checks when an opening ends (an opening is forgotten only by
// its own waiters; a tunnel closed meanwhile is not handed out).

#include <gtest/gtest.h>

#include <memory>
#include <variant>

#include "PelmoraCore/core_error.h"
#include "connector.h"
#include "support/block_on.h"
#include "support/controlled_opener.h"
#include "support/manual_scheduler.h"
#include "support/printers.h"
#include "support/running_task.h"

namespace PelmoraKit {
namespace {

using namespace std::chrono_literals;
using PelmoraCore::CoreError;
using PelmoraCore::testing::blockOn;
using test::ControlledOpener;
using test::FakeTunnel;
using test::processUntil;
using test::start;

// Drives a real Connector through acquire, release and expiry, with the test deciding when an
// opening ends and when time passes. An acquire either joins a living tunnel or an opening under
// way, or calls the opener; the answer reaches its waiters as a lease or a ConnectError. The
// fixture shares one clock between connector and tests, so a grace period runs out only when a
// test advances it. Later tests use TunnelLifetime alone to pin its user count and its single
// expiry.
DeviceRow hostRow(const QString& id = "hostaaaaaaaaaaaaaaaaaaaaaa") {
    return DeviceRow{.id = id,
                     .name = "Studio",
                     .platform = "windows",
                     .online = true,
                     .modes = {HostMode::session, HostMode::share},
                     .publicKey = "cHVibGlj"};
}

// Gives null when the result holds an error. The result keeps ownership, so the pointer is good
// only as long as the result lives and its lease is not moved out.
Lease* leaseOf(AcquireResult& result) {
    auto* lease = std::get_if<std::unique_ptr<Lease>>(&result);
    return lease != nullptr ? lease->get() : nullptr;
}

std::optional<ConnectError> errorOf(const AcquireResult& result) {
    const auto* error = std::get_if<ConnectError>(&result);
    return error != nullptr ? std::optional(*error) : std::nullopt;
}

// Members are initialized in the order they are declared, so clock and opener have to stay above
// the connector that is built from them.
class ConnectorTest : public ::testing::Test {
protected:
    std::shared_ptr<test::ManualScheduler> clock = std::make_shared<test::ManualScheduler>();
    std::shared_ptr<ControlledOpener> opener = std::make_shared<ControlledOpener>();
    std::shared_ptr<Connector> connector = Connector::make(opener, clock, 30s);
    DeviceRow host = hostRow();

    // The task runs up to its first wait before this returns, which is why tests can check the
    // opener's call count right after it.
    auto acquire(HostMode mode = HostMode::session, std::optional<QString> password = std::nullopt) {
        return start(connector->acquire(host, mode, std::move(password)));
    }
    // An acquire whose opening the test answers at once with a tunnel on `port`.
    std::pair<std::unique_ptr<Lease>, std::shared_ptr<FakeTunnel>> open(uint16_t port,
                                                                        HostMode mode = HostMode::session) {
        auto running = acquire(mode);
        // Fits only an acquire that needs a new tunnel: a reused one leaves no opening to answer,
        // and the index on the next line would then point at an earlier call.
        EXPECT_EQ(opener->inFlight(), 1);
        auto tunnel = opener->succeed(opener->callCount() - 1, port);
        EXPECT_TRUE(processUntil([&] { return running->done(); }));
        // std::get throws if the acquire ended in an error. The lease is moved out to the caller,
        // so dropping the running task afterwards does not drop the lease.
        return {std::move(std::get<std::unique_ptr<Lease>>(*running->result)), tunnel};
    }
    // Returns -1 when no lifetime is listed for the key, which keeps that case apart from 0, a
    // listed tunnel that nobody uses.
    int users(HostMode mode = HostMode::session) const {
        const auto life = connector->lifetimeOf(host.id, mode);
        return life ? life->users() : -1;
    }
};

TEST_F(ConnectorTest, TwoAcquiresAtOnceShareOneOpeningAndOneTunnel) {
    auto first = acquire();
    auto second = acquire();
    // The second acquire came before any answer, so it has to wait on the first one's opening.
    ASSERT_EQ(opener->callCount(), 1u);
    EXPECT_EQ(connector->openingCount(), 1u);
    opener->succeed(0, std::make_shared<FakeTunnel>(41000, "one-time", "secret", "direct"));
    ASSERT_TRUE(processUntil([&] { return first->done() && second->done(); }));

    Lease* a = leaseOf(*first->result);
    Lease* b = leaseOf(*second->result);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->port(), 41000);
    EXPECT_EQ(b->port(), 41000);
    EXPECT_EQ(a->oneTimeUser(), QString("one-time"));
    EXPECT_EQ(b->oneTimePass(), QString("secret"));
    EXPECT_EQ(a->pathName(), QString("direct"));
    // One tunnel but two leases: each waiter attaches for itself and counts as a user.
    EXPECT_EQ(users(), 2);
    EXPECT_EQ(connector->openingCount(), 0u);
    EXPECT_EQ(opener->callCount(), 1u);
}

TEST_F(ConnectorTest, TheOtherModeGetsATunnelOfItsOwn) {
    auto [session, sessionTunnel] = open(41000, HostMode::session);
    auto [share, shareTunnel] = open(42000, HostMode::share);
    EXPECT_EQ(opener->callCount(), 2u);
    EXPECT_EQ(opener->call(0).mode, HostMode::session);
    EXPECT_EQ(opener->call(1).mode, HostMode::share);
    EXPECT_EQ(session->port(), 41000);
    EXPECT_EQ(share->port(), 42000);
    // The mode is part of the key, so one host can have a session tunnel and a share tunnel side
    // by side.
    EXPECT_EQ(Connector::keyOf(host.id, HostMode::share), host.id + "/share");
    // A share tunnel whose host handed over no credentials.
    EXPECT_EQ(share->oneTimeUser(), std::nullopt);
    EXPECT_EQ(share->oneTimePass(), std::nullopt);
}

TEST_F(ConnectorTest, AnAcquireWithinTheGraceReusesTheTunnelAndCancelsItsExpiry) {
    auto [lease, tunnel] = open(41000);
    lease->release();
    EXPECT_EQ(users(), 0);
    // The one pending item is the expiry that the last release scheduled, 30 seconds ahead.
    EXPECT_EQ(clock->pendingWork(), 1u);
    clock->advance(29s);
    EXPECT_FALSE(tunnel->isClosed());

    // Blocking works here because the tunnel is reused: no opening waits for an answer from the
    // test.
    AcquireResult again = blockOn(connector->acquire(host, HostMode::session, std::nullopt));
    ASSERT_TRUE(leaseOf(again));
    EXPECT_EQ(leaseOf(again)->port(), 41000);
    EXPECT_EQ(opener->callCount(), 1u);
    EXPECT_EQ(clock->pendingWork(), 0u);
    // Far beyond the 30 seconds, so an expiry that had survived the reuse would close the tunnel
    // under its new user.
    clock->advance(5min);
    EXPECT_FALSE(tunnel->isClosed());
    EXPECT_TRUE(connector->isAlive(host.id, HostMode::session));
}

TEST_F(ConnectorTest, AfterTheGraceTheTunnelIsClosedAndTheNextAcquireOpensAgain) {
    auto [lease, tunnel] = open(41000);
    lease->release();
    lease->release();  // a second release changes nothing
    EXPECT_EQ(users(), 0);
    // The release happened at the clock's present time, so exactly 30 seconds is already enough to
    // expire.
    clock->advance(30s);
    EXPECT_EQ(tunnel->closeCalls(), 1);
    EXPECT_FALSE(connector->isAlive(host.id, HostMode::session));
    // An expired tunnel leaves the list altogether, unlike one that dropped by itself, which stays
    // listed until it is replaced.
    EXPECT_EQ(connector->lifetimeOf(host.id, HostMode::session), nullptr);

    auto [next, nextTunnel] = open(41001);
    EXPECT_EQ(opener->callCount(), 2u);
    EXPECT_EQ(next->port(), 41001);
}

TEST_F(ConnectorTest, ADroppedLeaseDetachesOnceOnTheMainThread) {
    auto [kept, tunnel] = open(41000);
    AcquireResult second = blockOn(connector->acquire(host, HostMode::session, std::nullopt));
    ASSERT_EQ(users(), 2);

    // Destroys the lease without a release, so the destructor has to hand its user back.
    std::get<std::unique_ptr<Lease>>(second).reset();
    EXPECT_EQ(users(), 2);  // the detach is posted, not run inline
    EXPECT_EQ(clock->queuedPosts(), 1u);
    EXPECT_EQ(clock->runPosted(), 1u);
    EXPECT_EQ(users(), 1);
    // An empty queue shows that one dropped lease posts one detach; a second would take away the
    // user that the kept lease stands for.
    EXPECT_EQ(clock->runPosted(), 0u);

    kept->release();
    EXPECT_EQ(users(), 0);
    EXPECT_EQ(clock->pendingWork(), 1u);
    kept.reset();  // released already: nothing more is posted
    EXPECT_EQ(clock->queuedPosts(), 0u);
}

TEST_F(ConnectorTest, CloseAllClosesAtOnceAndThePendingExpiryNeverRuns) {
    auto [lease, tunnel] = open(41000);
    auto [other, otherTunnel] = open(42000, HostMode::share);
    // Leaves one tunnel idle in its grace period and the other in use, so closeAll meets both
    // states.
    lease->release();
    ASSERT_EQ(clock->pendingWork(), 1u);

    connector->closeAll();
    EXPECT_EQ(tunnel->closeCalls(), 1);
    EXPECT_EQ(otherTunnel->closeCalls(), 1);
    EXPECT_EQ(clock->pendingWork(), 0u);
    EXPECT_FALSE(connector->isAlive(host.id, HostMode::session));
    EXPECT_FALSE(other->isAlive());
    clock->advance(5min);
    // Still 1 after five minutes: the cancelled expiry did not close the tunnel a second time.
    EXPECT_EQ(tunnel->closeCalls(), 1);
    // The lease on a closed lifetime detaches into nothing.
    other->release();
    EXPECT_EQ(clock->pendingWork(), 0u);
}

TEST_F(ConnectorTest, AnOpeningInFlightDuringCloseAllIsHandedOutAsUsual) {
    auto running = acquire();
    // No tunnel is listed yet, so there is nothing to close, and the opening itself is not
    // cancelled.
    connector->closeAll();
    auto tunnel = opener->succeed(0, 41000);
    ASSERT_TRUE(processUntil([&] { return running->done(); }));
    Lease* lease = leaseOf(*running->result);
    ASSERT_TRUE(lease);
    EXPECT_TRUE(lease->isAlive());
    EXPECT_TRUE(connector->isAlive(host.id, HostMode::session));
    lease->release();
    // The late tunnel follows the usual rules, grace period included.
    clock->advance(30s);
    EXPECT_TRUE(tunnel->isClosed());
}

TEST_F(ConnectorTest, AFailedOpeningReachesEveryWaiterAndTheNextAcquireOpensAgain) {
    auto first = acquire(HostMode::session, QString("first"));
    // This caller joins the opening already under way, so its password never reaches the opener.
    auto second = acquire(HostMode::session, QString("second"));
    ASSERT_EQ(opener->callCount(), 1u);
    EXPECT_EQ(opener->call(0).hostPassword, QString("first"));  // only the first caller's
    opener->fail(0, std::make_exception_ptr(CoreError::BadPassword()));
    ASSERT_TRUE(processUntil([&] { return first->done() && second->done(); }));
    EXPECT_EQ(errorOf(*first->result), ConnectErrors::describe(-4));
    EXPECT_EQ(errorOf(*second->result), ConnectErrors::describe(-4));
    // A failure leaves neither a lifetime nor an opening behind; either one would keep the next
    // acquire from trying again.
    EXPECT_EQ(connector->lifetimeOf(host.id, HostMode::session), nullptr);
    EXPECT_EQ(connector->openingCount(), 0u);

    auto third = acquire(HostMode::session, QString("third"));
    ASSERT_EQ(opener->callCount(), 2u);
    EXPECT_EQ(opener->call(1).hostPassword, QString("third"));
    opener->fail(1, std::make_exception_ptr(std::runtime_error("not a core error")));
    ASSERT_TRUE(processUntil([&] { return third->done(); }));
    // An exception that is not a CoreError still arrives as a ConnectError, with the general code
    // -8.
    EXPECT_EQ(errorOf(*third->result), ConnectErrors::describe(-8));
}

TEST_F(ConnectorTest, ATunnelThatClosedByItselfIsReplaced) {
    auto [lease, tunnel] = open(41000);
    // The tunnel ends from its own side, without a close call from the connector.
    tunnel->drop();
    EXPECT_FALSE(connector->isAlive(host.id, HostMode::session));
    EXPECT_NE(connector->lifetimeOf(host.id, HostMode::session), nullptr);  // still listed
    EXPECT_FALSE(lease->isAlive());

    auto [next, nextTunnel] = open(41001);
    EXPECT_EQ(tunnel->closeCalls(), 1);  // closed by the connector on its way out
    EXPECT_EQ(next->port(), 41001);
    EXPECT_TRUE(next->isAlive());
    // The old lease's release no longer reaches the new tunnel.
    lease->release();
    // The 1 is the new lease. Had the old release been looked up by key, it would have detached
    // this user and left 0.
    EXPECT_EQ(users(), 1);
}

// A waiter that resumes late must not forget a newer opening of the same key: otherwise the
// next acquire starts a second opening while that one is still in flight.
TEST_F(ConnectorTest, ALateWaiterLeavesANewerOpeningAlone) {
    // Declared outside the callback so that the acquire started in there outlives it.
    std::shared_ptr<test::Running<AcquireResult>> third;
    auto first = start(connector->acquire(host, HostMode::session, std::nullopt), [&](AcquireResult&) {
        // Between the two waiters of the first opening: its tunnel goes, a new opening starts.
        connector->closeAll();
        third = acquire();
    });
    // Has to start before the answer below, so that the first opening has two waiters and the
    // callback runs between them.
    auto second = acquire();
    ASSERT_EQ(opener->callCount(), 1u);
    opener->succeed(0, 41000);
    ASSERT_TRUE(processUntil([&] { return second->done(); }));
    ASSERT_TRUE(third);
    ASSERT_EQ(opener->callCount(), 2u);

    auto fourth = acquire();
    // Still 2: the fourth acquire found the third's opening, so the late second waiter had not
    // removed it.
    EXPECT_EQ(opener->callCount(), 2u);
    EXPECT_EQ(opener->mostInFlight(), 1);
    opener->succeed(1, 42000);
    ASSERT_TRUE(processUntil([&] { return third->done() && fourth->done(); }));
    ASSERT_TRUE(leaseOf(*fourth->result));
    EXPECT_EQ(leaseOf(*fourth->result)->port(), 42000);
    // The two users are the third and fourth leases on the new tunnel; nothing of the first
    // opening is counted here.
    EXPECT_EQ(users(), 2);
}

// A waiter that resumes after closeAll() closed its tunnel gets the "closed" error instead of a
// lease on a dead port in a new live entry.
TEST_F(ConnectorTest, AWaiterAfterCloseAllGetsNoClosedTunnel) {
    // The callback runs once the first waiter has its result and before the second resumes, so the
    // tunnel closes between the two.
    auto first = start(connector->acquire(host, HostMode::session, std::nullopt),
                       [&](AcquireResult&) { connector->closeAll(); });
    auto second = acquire();
    auto tunnel = opener->succeed(0, 41000);
    ASSERT_TRUE(processUntil([&] { return first->done() && second->done(); }));
    // The first waiter keeps the lease it was given, though the tunnel beneath it is closed by
    // now.
    ASSERT_TRUE(leaseOf(*first->result));
    EXPECT_TRUE(tunnel->isClosed());
    EXPECT_EQ(errorOf(*second->result), ConnectErrors::describe(-10));
    EXPECT_EQ(connector->lifetimeOf(host.id, HostMode::session), nullptr);
    EXPECT_FALSE(connector->isAlive(host.id, HostMode::session));
}

TEST_F(ConnectorTest, ALeaseDroppedAfterTheSchedulerIsGoneDoesNothing) {
    auto [lease, tunnel] = open(41000);
    // The connector was built with the clock, so it goes first; the lease is then dropped last,
    // with no scheduler left to post its detach to.
    connector.reset();
    clock.reset();
    lease.reset();
    EXPECT_EQ(tunnel->closeCalls(), 0);
}

TEST(TunnelLifetimeTest, CountsUsersAndExpiresOnce) {
    auto clock = std::make_shared<test::ManualScheduler>();
    auto life = TunnelLifetime::make(10s, clock);
    int expiries = 0;
    life->setOnExpired([&] { ++expiries; });

    // Without the floor at 0 the count would go to -1, and the next attach would bring it to 0
    // with a user present.
    life->detach();  // no user: stays at 0, no expiry pending
    EXPECT_EQ(life->users(), 0);
    EXPECT_EQ(clock->pendingWork(), 0u);

    ASSERT_TRUE(life->tryAttach());
    ASSERT_TRUE(life->tryAttach());
    life->detach();
    // One of the two users remains, so the grace period must not start yet.
    EXPECT_EQ(clock->pendingWork(), 0u);
    life->detach();
    EXPECT_TRUE(life->hasPendingExpiry());
    clock->advance(9s);
    EXPECT_EQ(expiries, 0);
    clock->advance(1s);
    EXPECT_EQ(expiries, 1);
    EXPECT_TRUE(life->isExpired());
    EXPECT_FALSE(life->hasPendingExpiry());

    // Expiry is final: a lifetime whose tunnel is gone takes no new users, and the caller has to
    // open another.
    EXPECT_FALSE(life->tryAttach());
    life->detach();
    life->expireNow();
    EXPECT_EQ(life->users(), 0);
    // Neither the late detach nor expireNow ran the callback again.
    EXPECT_EQ(expiries, 1);
}

TEST(TunnelLifetimeTest, WithoutASchedulerTheLastDetachExpiresAtOnce) {
    // An empty weak_ptr locks to null, so the 10 seconds cannot be timed and the callback runs
    // within detach itself.
    auto life = TunnelLifetime::make(10s, std::weak_ptr<Scheduler>());
    int expiries = 0;
    life->setOnExpired([&] { ++expiries; });
    ASSERT_TRUE(life->tryAttach());
    life->detach();
    EXPECT_EQ(expiries, 1);
}

TEST(TunnelLifetimeTest, AGraceWorkItemOutlivedByNoLifetimeDoesNothing) {
    auto clock = std::make_shared<test::ManualScheduler>();
    // Lives outside the inner scope, because the callback refers to it and could run after the
    // lifetime is gone.
    int expiries = 0;
    {
        auto life = TunnelLifetime::make(10s, clock);
        life->setOnExpired([&] { ++expiries; });
        ASSERT_TRUE(life->tryAttach());
        // Schedules the expiry just before the last reference goes, so the work item is left
        // without its lifetime.
        life->detach();
    }
    clock->advance(1min);
    EXPECT_EQ(expiries, 0);
}

}  // namespace
}  // namespace PelmoraKit
