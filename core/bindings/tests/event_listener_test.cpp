// Application listeners through the core's listener export: the core wraps the odd handle,
// calls back through the registered table and frees the handle; texts reach the receiver's
// thread in order; stale handles and failing listeners come back as failed deliveries.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "PelmoraCore/boundary_call.h"
#include "PelmoraCore/contract_check.h"
#include "PelmoraCore/event_listener.h"
#include "support/boundary_bytes.h"

namespace PelmoraCore {
namespace {

using detail::ListenerTable;
using namespace std::chrono_literals;

// Delivers `json` to the listener named by `handle` through the core, as its event watch
// does; gives the status code and the failure's text.
std::pair<int8_t, std::string> deliverThroughCore(uint64_t handle, const std::string& json) {
    detail::ensureInitialized();
    CallStatus status = detail::zeroStatus();
    pelmora_core_fn_method_coreeventlistener_on_event(handle, testing::coreBuffer(testing::ascii(json)),
                                                      &status);
    std::string text;
    if (status.code != 0) {
        const auto bytes = testing::takeBytes(status.error);
        text.assign(bytes.begin(), bytes.end());
    }
    return {status.code, text};
}

// Runs the main thread's event loop until `done` holds or ten seconds have passed.
template <typename Done>
bool spinUntil(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return done();
}

TEST(EventListenerTest, TextsFromACoreThreadReachTheReceiverInOrder) {
    QObject receiver;
    std::vector<QString> seen;
    bool offMainThread = false;
    auto listener = std::make_shared<QueuedEventListener>(&receiver, [&](const QString& json) {
        offMainThread |= QThread::currentThread() != QCoreApplication::instance()->thread();
        seen.push_back(json);
    });
    const size_t before = ListenerTable::instance().size();
    constexpr int kEvents = 40;
    // One table entry per delivery: each delivery's proxy frees the handle it was given, as
    // the core's clones of one listener do.
    std::vector<uint64_t> handles{ListenerTable::instance().insert(listener)};
    for (int i = 1; i < kEvents; ++i) {
        handles.push_back(*ListenerTable::instance().clone(handles.front()));
    }
    for (uint64_t handle : handles) EXPECT_EQ(handle % 2, 1u);

    std::vector<std::pair<int8_t, std::string>> statuses;
    std::thread coreThread([&] {
        for (int i = 0; i < kEvents; ++i) {
            statuses.push_back(deliverThroughCore(
                handles[i], R"({"online":[")" + std::to_string(i) + R"("],"type":"presence"})"));
        }
    });
    coreThread.join();
    for (const auto& [code, text] : statuses) EXPECT_EQ(code, 0) << text;

    ASSERT_TRUE(spinUntil([&] { return seen.size() == kEvents; })) << seen.size();
    for (int i = 0; i < kEvents; ++i) {
        EXPECT_EQ(seen[i], QString(R"({"online":["%1"],"type":"presence"})").arg(i));
    }
    EXPECT_FALSE(offMainThread);
    // Every handle the core was given has been freed through the table.
    EXPECT_EQ(ListenerTable::instance().size(), before);
    for (uint64_t handle : handles) EXPECT_FALSE(ListenerTable::instance().find(handle));
}

TEST(EventListenerTest, TextsForAReceiverThatIsGoneAreDropped) {
    auto receiver = std::make_unique<QObject>();
    int seen = 0;
    auto listener = std::make_shared<QueuedEventListener>(receiver.get(), [&](const QString&) { ++seen; });
    listener->onEvent(R"({"type":"online"})");  // queued, then its receiver goes
    receiver.reset();
    listener->onEvent(R"({"type":"online"})");
    QCoreApplication::processEvents();
    EXPECT_EQ(seen, 0);
}

class ThrowingListener final : public CoreEventListener {
public:
    void onEvent(const QString&) override { throw std::runtime_error("no room"); }
};

TEST(EventListenerTest, FailedDeliveriesComeBackAsInternalFailures) {
    const uint64_t stale = ListenerTable::instance().insert(std::make_shared<ThrowingListener>());
    ASSERT_TRUE(ListenerTable::instance().remove(stale));
    const auto [staleCode, staleText] = deliverThroughCore(stale, R"({"type":"online"})");
    EXPECT_EQ(staleCode, PELMORA_CORE_CALL_INTERNAL);
    EXPECT_NE(staleText.find(detail::staleListenerText(stale).toStdString()), std::string::npos) << staleText;

    const uint64_t throwing = ListenerTable::instance().insert(std::make_shared<ThrowingListener>());
    const auto [code, text] = deliverThroughCore(throwing, R"({"type":"online"})");
    EXPECT_EQ(code, PELMORA_CORE_CALL_INTERNAL);
    EXPECT_NE(text.find("delivering an event failed: no room"), std::string::npos) << text;
    EXPECT_FALSE(ListenerTable::instance().find(throwing));
}

TEST(EventListenerTest, TheTableGivesFreshOddHandlesAndForgetsUnknownOnes) {
    const auto& callbacks = detail::listenerCallbacks();
    auto listener = std::make_shared<ThrowingListener>();
    const uint64_t first = ListenerTable::instance().insert(listener);
    const uint64_t second = callbacks.clone(first);
    EXPECT_NE(second, first);
    EXPECT_EQ(second % 2, 1u);
    EXPECT_EQ(ListenerTable::instance().find(second), listener);
    callbacks.free(first);
    callbacks.free(first);  // a second free of one handle is ignored
    EXPECT_FALSE(ListenerTable::instance().find(first));
    EXPECT_EQ(ListenerTable::instance().find(second), listener);
    callbacks.free(second);
    EXPECT_FALSE(ListenerTable::instance().find(second));
}

TEST(EventListenerDeathTest, CloningAHandleNotInTheTableStopsTheProcess) {
    EXPECT_DEATH((void)detail::listenerCallbacks().clone(0x7777), "not in the listener table");
}

}  // namespace
}  // namespace PelmoraCore
