// PelmoraCore against the fake account service and a real host, on a QCoreApplication: a
// sign-in by e-mail code and the device list, a refused code as its CoreError, the event
// watch's texts on the main thread in order, and a tunnel opened through Core::connect. The
// program runs in a network namespace of its own, where the core's default ICE gathering
// finds loopback only.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "PelmoraCore/pelmora_core_bindings.h"
#include "base/secret_bytes.h"
#include "protocol/identity.h"
#include "support/async_test.h"
#include "support/block_on.h"
#include "support/fake_service.h"
#include "support/private_network.h"
#include "support/tcp_peers.h"
#include "support/tunnel_host.h"

namespace PelmoraCore {
namespace {

using testing::blockOn;
using namespace std::chrono_literals;
namespace test = pelmora::test;

// Gives the key's secret as a byte array of its own: this QByteArray constructor copies the bytes,
// so the result stays usable after `seed` is gone.
QByteArray secretOf(const pelmora::DeviceKey& key) {
    // Named rather than used as a temporary, because the span below points into it and has to stay
    // valid until the copy is made.
    const pelmora::SecretBytes seed = key.secret();
    return QByteArray(reinterpret_cast<const char*>(seed.span().data()),
                      static_cast<qsizetype>(seed.span().size()));
}

QString q(const std::string& text) { return QString::fromStdString(text); }

// Runs the main thread's events until `done` holds or `limit` passes.
template <typename F>
bool processUntil(F done, std::chrono::milliseconds limit = 10s) {
    // The limit is measured on the steady clock, so a change of the system time neither shortens
    // nor stretches the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        // The 20 ms cap limits one round of event handling, so a steady stream of events cannot
        // keep the loop from looking at `done` and the deadline again.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // Asked once more after the loop, so that a condition met during the last round still counts
    // when the deadline has passed by then.
    return done();
}

// Gives each test a fake service of its own, so accounts and devices enrolled by one test are not
// seen by the next.
class ServiceSession : public ::testing::Test {
protected:
    // A skip or fatal failure in SetUp keeps the test body from running, so the bodies use
    // `service` without asking whether it is null.
    void SetUp() override {
        if (std::string why = test::enter_private_network(); !why.empty()) {
            GTEST_SKIP() << "no network namespace of our own: " << why;
        }
        service = test::FakeService::start();
        pelmora::IceServers none;  // announced, but no server at all
        // Set before a test makes its first client, so none of them can be told of another server
        // list.
        service->set_ice_servers(none);
    }

    // Works only after SetUp has started the service, since the port is read from it at each call.
    QString wsUrl() const { return QString("ws://127.0.0.1:%1/v1/ws").arg(service->port()); }

    std::unique_ptr<test::FakeService> service;
};

TEST_F(ServiceSession, SignInByCodeThenTheDeviceList) {
    // Only the secret half of the key is passed to the core. The device id and public key compared
    // below therefore show that the core derives the same public half from it.
    const auto key = pelmora::DeviceKey::generate();
    Account account(q(service->base_url()));
    blockOn(account.signInStart("me@example.test"));
    // Read after signInStart has finished, as it is that call which makes the service issue a code
    // for the address.
    const auto code = service->dev_code("me@example.test");
    ASSERT_TRUE(code.has_value());

    const SignedIn in = blockOn(account.signInVerify("me@example.test", q(*code), secretOf(key), "Laptop",
                                                     "linux", std::nullopt, {Mode::session}));
    EXPECT_EQ(in.deviceId, q(key.public_key().id()));
    EXPECT_FALSE(in.token.isEmpty());

    const QList<DeviceInfo> devices = blockOn(account.listDevices(in.token));
    // Fatal on a mismatch, because the lines below index the first device and an empty list has
    // none.
    ASSERT_EQ(devices.size(), 1);
    EXPECT_EQ(devices[0].id, in.deviceId);
    EXPECT_EQ(devices[0].publicKey, q(key.public_key().to_b64url()));
    EXPECT_EQ(devices[0].name, QString("Laptop"));
    EXPECT_EQ(devices[0].platform, QString("linux"));
    EXPECT_EQ(devices[0].modes, QList<Mode>{Mode::session});
}

TEST_F(ServiceSession, ARefusedCodeThrowsRejected) {
    const auto key = pelmora::DeviceKey::generate();
    Account account(q(service->base_url()));
    blockOn(account.signInStart("no@example.test"));
    const auto code = service->dev_code("no@example.test");
    ASSERT_TRUE(code.has_value());
    // Picks a code that is sure to differ from the real one: if that happens to be 000000 the test
    // sends 111111, otherwise 000000.
    const QString wrong = *code == "000000" ? "111111" : "000000";
    try {
        blockOn(account.signInVerify("no@example.test", wrong, secretOf(key), "Laptop", "linux", std::nullopt,
                                     {}));
        ADD_FAILURE() << "a wrong code signed in";
    } catch (const CoreError& error) {
        // Compares the kind and the text together, so a rejection for another reason fails the
        // test as well.
        EXPECT_EQ(error, CoreError::Rejected("invalid-code"));
    }
}

TEST_F(ServiceSession, WatchEventsArriveOnTheMainThreadInOrder) {
    const auto key = pelmora::DeviceKey::generate();
    // Enrolling at the service directly gives a token without the e-mail code, which this test is
    // not about.
    const auto mine = service->enroll("w@example.test", key.public_key().to_b64url(), "me");
    auto core = std::make_unique<Core>(secretOf(key), wsUrl(), q(mine.token));
    QObject receiver;
    std::vector<QString> events;
    bool offMain = false;
    // The callback writes to locals without a lock. That holds as long as it runs on the main
    // thread, which is what `offMain` records for each event.
    auto listener = std::make_shared<QueuedEventListener>(&receiver, [&](const QString& json) {
        offMain |= QThread::currentThread() != QCoreApplication::instance()->thread();
        events.push_back(json);
    });
    blockOn(core->watchEvents(std::move(listener)));
    // Waits for at least two events, since more may follow, and stops the test if they do not
    // come, as both are indexed next.
    ASSERT_TRUE(processUntil([&] { return events.size() >= 2; }));
    EXPECT_EQ(events[0], QString(R"({"type":"online"})"));
    EXPECT_EQ(events[1], q(R"({"online":[")" + mine.deviceId + R"("],"type":"presence"})"));
    EXPECT_FALSE(offMain);
    // Ends the core while the receiver and the captured locals still exist. Left to the end of the
    // scope it would go last, because it was declared before them.
    core.reset();
}

TEST_F(ServiceSession, ConnectOpensATunnelToTheHost) {
    const auto client = pelmora::DeviceKey::generate();
    // Not const like the client's key, because it is moved into the host below. Its id and public
    // text are taken before that move.
    auto host_key = pelmora::DeviceKey::generate();
    const auto mine = service->enroll("t@example.test", client.public_key().to_b64url(), "client");
    // Both devices are enrolled under the same e-mail address, so client and host belong to one
    // account.
    const auto theirs = service->enroll("t@example.test", host_key.public_key().to_b64url(), "host");
    const QString hostId = q(host_key.public_key().id());
    const QString hostB64 = q(host_key.public_key().to_b64url());
    test::TcpTestServer echo(test::TcpTestServer::Behaviour::Echo);
    test::TunnelHost host(wsUrl().toStdString(), theirs.token, std::move(host_key), client.public_key(),
                          echo.endpoint());
    // The host signs on in its own time. Connecting before the service counts it as online could
    // fail for that reason alone.
    ASSERT_TRUE(test::eventually([&] { return service->online(theirs.deviceId); }));

    auto core = std::make_shared<Core>(secretOf(client), wsUrl(), q(mine.token));
    std::shared_ptr<Tunnel> tunnel =
        blockOn(core->connect(hostId, hostB64, Mode::session, std::nullopt), 30s);
    ASSERT_TRUE(tunnel);
    EXPECT_FALSE(tunnel->isClosed());
    // No ICE server is announced and loopback is the one interface there is, so a direct path is
    // expected and not a relayed one.
    EXPECT_EQ(tunnel->path(), PathKind::lan);
    auto peer = test::TcpTestClient::connect(tunnel->localPort());
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->send_all("through"));
    // The seven bytes go in at the tunnel's local port, out at the host to the echo server and
    // back the same way, so both directions are covered.
    EXPECT_EQ(peer->read_exact(7), "through");

    // Closing is checked at both ends: the tunnel's own state while main-thread events run, then
    // the reason that reached the host.
    tunnel->disconnect();
    EXPECT_TRUE(processUntil([&] { return tunnel->isClosed(); }));
    ASSERT_TRUE(test::eventually([&] { return host.close_reason().has_value(); }));
    EXPECT_EQ(host.close_reason()->reason, "bye");
}

}  // namespace
}  // namespace PelmoraCore
