// Core through PelmoraCore: its constructor's and connect's argument errors as CoreError
// exceptions, its event watch delivering texts on the main thread in order and ending with
// the Core, and the in-process self-check. Skipped while the library lacks the exports.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QRegularExpression>
#include <QThread>

#include <chrono>
#include <vector>

#include "PelmoraCore/pelmora_core_bindings.h"
#include "support/block_on.h"
#include "support/missing_exports.h"
#include "support/scripted_http_server.h"

namespace PelmoraCore {
namespace {

using testing::blockOn;
using namespace std::chrono_literals;

// Consecutive bytes starting at `first`: seed(32) holds 0 to 31 and seed(32, 1) holds 1 to 32,
// which gives two different devices.
QByteArray seed(int size, int first = 0) {
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i) bytes[i] = static_cast<char>(first + i);
    return bytes;
}

TEST(CoreTest, ASecretOfAnotherLengthThrowsProtocol) {
    PELMORA_SKIP_UNLESS_EXPORTED("pelmora_core_fn_constructor_core_new");
    // Lengths one below and one above 32 catch a check that tests only a minimum or a maximum.
    for (int size : {16, 31, 33}) {
        try {
            Core core(seed(size), "ws://127.0.0.1:9/v1/ws", "tok");
            ADD_FAILURE() << size << " bytes made a Core";
        } catch (const CoreError& error) {
            EXPECT_EQ(error, CoreError::Protocol("device secret must be 32 bytes")) << size;
        }
    }
}

TEST(CoreTest, ConnectArgumentErrorsSurfaceAsTheirCoreErrors) {
    PELMORA_SKIP_UNLESS_EXPORTED("pelmora_core_fn_constructor_core_new",
                                 "pelmora_core_fn_method_core_connect_at");
    testing::RefusingPort closed;
    // The calling device uses bytes 1 to 32, so it is not the host it tries to reach.
    auto core =
        std::make_shared<Core>(seed(32, 1), QString("ws://127.0.0.1:%1/v1/ws").arg(closed.port()), "tok");
    // The host below: the device of the counting seed.
    const QString hostKey = devicePublicB64(seed(32));
    // Id and key come from the same secret and so belong together. Each case below can then spoil
    // a single argument and leave the rest valid.
    const QString hostId = deviceId(seed(32));
    struct Case {
        const char* what;
        QString peerId;
        QString key;
        QString bindIp;
        std::function<void(const CoreError&)> check;
    };
    // The expected error is copied into the returned lambda, which outlives the parameter of this
    // one.
    const auto is = [](CoreError expected) {
        return [expected](const CoreError& error) { EXPECT_EQ(error, expected); };
    };
    // The last case pairs a well-formed key with an id that does not belong to it, which must fail
    // as PeerAuth: the id is checked against the key, not taken on its own.
    const Case cases[] = {
        {"a host name to bind", hostId, hostKey, "localhost",
         is(CoreError::Protocol("bad bind address localhost"))},
        {"not loopback", hostId, hostKey, "0.0.0.0",
         is(CoreError::Protocol("0.0.0.0 is not a loopback address"))},
        {"not a key", hostId, "abc", "127.0.0.1",
         [](const CoreError& error) {
             // Only the kind and the prefix are fixed, as the rest of the text describes what was
             // wrong with the key.
             EXPECT_EQ(error.kind(), CoreError::Kind::Protocol);
             EXPECT_TRUE(error.text().startsWith("public key: ")) << error.what();
         }},
        {"another device's key", "aaaaaaaaaaaaaaaaaaaaaaaaaa", hostKey, "127.0.0.1",
         is(CoreError::PeerAuth())},
    };
    for (const auto& c : cases) {
        try {
            (void)blockOn(core->connectAt(c.peerId, c.key, Mode::session, std::nullopt, c.bindIp));
            ADD_FAILURE() << c.what << ": connected";
        } catch (const CoreError& error) {
            // The checks run inside a shared lambda, so the trace is what names the case in a
            // failure.
            SCOPED_TRACE(c.what);
            c.check(error);
        }
    }
}

TEST(CoreTest, WatchEventsDeliversOnTheMainThreadInOrderUntilTheCoreGoes) {
    PELMORA_SKIP_UNLESS_EXPORTED("pelmora_core_fn_constructor_core_new",
                                 "pelmora_core_fn_method_core_watch_events");
    testing::RefusingPort closed;
    auto core =
        std::make_unique<Core>(seed(32), QString("ws://127.0.0.1:%1/v1/ws").arg(closed.port()), "tok");
    QObject receiver;
    std::vector<QString> events;
    bool offMain = false;
    auto listener = std::make_shared<QueuedEventListener>(&receiver, [&](const QString& json) {
        // Once set, the flag stays set, so a single delivery on another thread fails the test.
        offMain |= QThread::currentThread() != QCoreApplication::instance()->thread();
        events.push_back(json);
    });
    // Taken before the move below empties `listener`. From then on the test holds no owning
    // reference, so expiry shows that the watch has let go.
    std::weak_ptr<CoreEventListener> held = listener;
    blockOn(core->watchEvents(std::move(listener)));

    // Nothing listens: each connect attempt fails and is announced with a doubling pause.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    // The texts are delivered through the main thread's event queue, so they arrive only while
    // this loop processes events. The second one follows the first pause of 1000 ms, well within
    // the deadline.
    while (events.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    ASSERT_GE(events.size(), 2u);
    // The whole text is compared, so the order of the keys counts too.
    EXPECT_EQ(events[0], QString(R"({"retryInMs":1000,"type":"offline"})"));
    EXPECT_EQ(events[1], QString(R"({"retryInMs":2000,"type":"offline"})"));
    EXPECT_FALSE(offMain);

    // The last reference to the Core ends its watch, which lets go of the listener.
    core.reset();
    // The release need not have happened by the time reset() returns, so it is awaited while
    // events are still processed.
    const auto released = std::chrono::steady_clock::now() + 10s;
    while (!held.expired() && std::chrono::steady_clock::now() < released) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    EXPECT_TRUE(held.expired());
}

TEST(CoreTest, SelfCheckReportsThePathAndTheRoundTrip) {
    PELMORA_SKIP_UNLESS_EXPORTED("pelmora_core_fn_func_self_check");
    const QString report = blockOn(selfCheck(), 60s);
    // The anchors demand the whole report: "ok lan 3" passes, while another path name or text
    // after the number fails.
    EXPECT_TRUE(QRegularExpression("^ok lan [0-9]+$").match(report).hasMatch()) << report.toStdString();
}

}  // namespace
}  // namespace PelmoraCore
