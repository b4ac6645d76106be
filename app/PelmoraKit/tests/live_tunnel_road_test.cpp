// The connector on the real road: the core of this device, the fake account service and a host
// device in the process, all in a network namespace of this program's own where ICE finds
// loopback only. A lease's port accepts a TCP connection that reaches the host's target; a host
// that is not online comes back as a connect error.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "PelmoraCore/core.h"
#include "base/secret_bytes.h"
#include "connector.h"
#include "core_tunnel.h"
#include "identity.h"
#include "qt_scheduler.h"
#include "support/block_on.h"
#include "support/fake_service.h"
#include "support/private_network.h"
#include "support/running_task.h"
#include "support/tcp_peers.h"
#include "support/tunnel_host.h"

namespace PelmoraKit {
namespace {

using namespace std::chrono_literals;
using pelmora::DeviceKey;
using pelmora::SecretBytes;
using PelmoraCore::testing::blockOn;
namespace core_test = pelmora::test;

// The byte array copies the seed, so the result stays valid after the local secret is gone.
QByteArray secretOf(const DeviceKey& key) {
    const SecretBytes seed = key.secret();
    return QByteArray(reinterpret_cast<const char*>(seed.span().data()),
                      static_cast<qsizetype>(seed.span().size()));
}

QString q(const std::string& text) { return QString::fromStdString(text); }

// The row claims to be online whatever the service knows about the device. The test with an absent
// host relies on this: its error cannot come from the row's own flag.
DeviceRow rowOf(const DeviceKey& key) {
    return DeviceRow{.id = q(key.public_key().id()),
                     .name = "host",
                     .platform = "windows",
                     .online = true,
                     .modes = {HostMode::session},
                     .publicKey = q(key.public_key().to_b64url())};
}

// One account with this device enrolled as a client. Members are destroyed in reverse order, so
// the fixture gives up the connector and the core before the fake service they talk to.
class TunnelRoad : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here leaves the pointers below empty. The test body does not run then, but
        // TearDown does, hence its check for a connector.
        if (std::string why = core_test::enter_private_network(); !why.empty()) {
            GTEST_SKIP() << "no network namespace of our own: " << why;
        }
        // The order matters from here on: the URL needs the port of the running service, the core
        // needs the token from enrolling, and the connector needs the core.
        service = core_test::FakeService::start();
        service->set_ice_servers(pelmora::IceServers{});  // announced, but no server at all
        mine = service->enroll("road@example.test", client.public_key().to_b64url(), "client");
        core = std::make_shared<PelmoraCore::Core>(secretOf(client), wsUrl(), q(mine.token));
        connector = Connector::make(std::make_shared<CoreTunnelOpener>(core), scheduler);
    }
    void TearDown() override {
        if (connector) connector->closeAll();
    }

    QString wsUrl() const { return QString("ws://127.0.0.1:%1/v1/ws").arg(service->port()); }

    std::unique_ptr<core_test::FakeService> service;
    DeviceKey client = DeviceKey::generate();
    core_test::FakeService::Enrolled mine;
    std::shared_ptr<PelmoraCore::Core> core;
    std::shared_ptr<QtScheduler> scheduler = std::make_shared<QtScheduler>();
    std::shared_ptr<Connector> connector;
};

TEST_F(TunnelRoad, ALeasesPortReachesTheHostsTarget) {
    DeviceKey hostKey = DeviceKey::generate();
    const DeviceRow host = rowOf(hostKey);
    // The row and the enrolment both read the host's key, so they come before the key is moved
    // into the tunnel host.
    const auto theirs = service->enroll("road@example.test", hostKey.public_key().to_b64url(), "host");
    core_test::TcpTestServer echo(core_test::TcpTestServer::Behaviour::Echo);
    core_test::TunnelHost tunnelHost(wsUrl().toStdString(), theirs.token, std::move(hostKey),
                                     client.public_key(), echo.endpoint());
    // Connecting to a device the service does not yet see as online is an error, so the test waits
    // for the host first.
    ASSERT_TRUE(core_test::eventually([&] { return service->online(theirs.deviceId); }));

    AcquireResult result = blockOn(connector->acquire(host, HostMode::session, std::nullopt), 30s);
    // Points into the result, which therefore has to stay alive as long as the lease is used. The
    // error in the message below is read only if the check fails, when the variant does hold one.
    auto* lease = std::get_if<std::unique_ptr<Lease>>(&result);
    ASSERT_TRUE(lease != nullptr) << std::get<ConnectError>(result).describe();
    EXPECT_EQ((*lease)->pathName(), QString("lan"));
    EXPECT_EQ((*lease)->oneTimeUser(), std::nullopt);
    EXPECT_TRUE((*lease)->isAlive());

    auto peer = core_test::TcpTestClient::connect((*lease)->port());
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->send_all("through the lease"));
    // 17 is the length of "through the lease". The echo server sends back what it gets, so these
    // bytes have made the way in both directions.
    EXPECT_EQ(peer->read_exact(17), "through the lease");
    EXPECT_EQ(echo.accepted(), 1u);

    // A second window gets the same tunnel without a new connect.
    AcquireResult again = blockOn(connector->acquire(host, HostMode::session, std::nullopt), 30s);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Lease>>(again));
    // The equal port is the sign that both leases share one tunnel.
    EXPECT_EQ(std::get<std::unique_ptr<Lease>>(again)->port(), (*lease)->port());

    // The first lease is still held here. Closing must end it all the same, and the host must
    // learn of it with the reason "bye" and not merely lose the connection.
    connector->closeAll();
    EXPECT_TRUE(test::processUntil([&] { return !(*lease)->isAlive(); }));
    ASSERT_TRUE(core_test::eventually([&] { return tunnelHost.close_reason().has_value(); }));
    EXPECT_EQ(tunnelHost.close_reason()->reason, "bye");
}

TEST_F(TunnelRoad, AHostThatIsNotOnlineIsAConnectError) {
    const DeviceKey hostKey = DeviceKey::generate();
    // Enrolled, so the service knows the device, but no tunnel host is started for it and it never
    // comes online.
    service->enroll("road@example.test", hostKey.public_key().to_b64url(), "away");
    AcquireResult result = blockOn(connector->acquire(rowOf(hostKey), HostMode::session, std::nullopt), 30s);
    ASSERT_TRUE(std::holds_alternative<ConnectError>(result));
    EXPECT_EQ(std::get<ConnectError>(result), ConnectErrors::describe(-11));
    // A failed attempt must not leave an entry behind that counts as a live tunnel.
    EXPECT_FALSE(connector->isAlive(q(hostKey.public_key().id()), HostMode::session));
}

}  // namespace
}  // namespace PelmoraKit
