#include "runtime/async_watch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/async_queue.h"
#include "runtime/with_timeout.h"
#include "support/async_test.h"

namespace pelmora {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using test::kPatience;
using Watch = AsyncWatch<std::string>;

awaitable<void> versions_and_changes() {
    auto [tx, rx] = Watch::make("first");
    Watch::Snapshot start = rx.latest();
    EXPECT_EQ(start.value, "first");
    EXPECT_EQ(start.version, 0u);

    // Nothing has changed since version 0: the wait runs into its limit, and the
    // watch is unharmed by the cancelled wait.
    std::optional<Result<Watch::Snapshot>> none = co_await with_timeout(20ms, rx.changed(0));
    EXPECT_FALSE(none.has_value());

    tx.set("second");
    tx.set("second");  // equal, and still a change
    EXPECT_EQ(rx.version(), 2u);

    // A change since an older version is there at once, as the latest value.
    Result<Watch::Snapshot> seen = co_await rx.changed(0);
    EXPECT_TRUE(seen.ok() && seen->value == "second" && seen->version == 2u);
    none = co_await with_timeout(20ms, rx.changed(2));
    EXPECT_FALSE(none.has_value());
}

TEST(AsyncWatchTest, EverySetIsANewVersion) { ASSERT_TRUE(test::run_for(kPatience, versions_and_changes())); }

awaitable<void> wait_for_change(Watch::Receiver rx, uint64_t since, AsyncQueue<std::string>::Sender seen) {
    Result<Watch::Snapshot> next = co_await rx.changed(since);
    EXPECT_EQ(seen.try_send(next ? next->value : "closed"), TrySend::Sent);
}

awaitable<void> start_waiting(Watch::Receiver rx, AsyncQueue<std::string>::Sender seen) {
    spawn_on_runtime(wait_for_change(rx, 0, seen));
    co_await test::yield_once();  // the new task is now waiting
}

TEST(AsyncWatchTest, OneSetFromAnotherThreadWakesEveryWaitingReceiver) {
    auto [tx, rx] = Watch::make("idle");
    auto [seen_tx, seen_rx] = AsyncQueue<std::string>::unbounded();
    std::vector<Watch::Receiver> receivers = {rx, tx.subscribe(), rx};
    for (const Watch::Receiver& r : receivers) {
        block_on(start_waiting(r, seen_tx));
    }
    tx.set("busy");  // on the test's thread
    for (size_t i = 0; i < receivers.size(); ++i) {
        std::optional<Result<std::string>> got = test::run_for(kPatience, seen_rx.recv());
        ASSERT_TRUE(got.has_value() && got->ok());
        EXPECT_EQ(**got, "busy");
    }
}

struct EndCase {
    const char* name;
    bool drop;  // else close()
};

awaitable<void> end_while_waiting(EndCase c) {
    auto [tx, rx] = Watch::make("online");
    std::optional<Watch::Sender> sender(std::move(tx));
    sender->set("last");  // version 1
    auto [seen_tx, seen_rx] = AsyncQueue<std::string>::unbounded();
    spawn_on_runtime(wait_for_change(rx, 1, seen_tx));
    co_await test::yield_once();

    if (c.drop) {
        sender.reset();
    } else {
        sender->close();
        sender->set("after close");  // ignored
    }
    Result<std::string> woke = co_await seen_rx.recv();
    EXPECT_TRUE(woke.ok() && *woke == "closed") << "the waiting receiver learnt of the end";
    EXPECT_TRUE(rx.closed());

    // The last value stays readable, and a change not yet seen is still reported
    // before the end.
    Watch::Snapshot last = rx.latest();
    EXPECT_EQ(last.value, "last");
    EXPECT_EQ(last.version, 1u);
    Result<Watch::Snapshot> unseen = co_await rx.changed(0);
    EXPECT_TRUE(unseen.ok() && unseen->value == "last");
    EXPECT_EQ((co_await rx.changed(1)).error(), CoreError::closed());
}

TEST(AsyncWatchTest, ReceiversSeeTheEndEvenWhileWaiting) {
    const EndCase cases[] = {{"drop", true}, {"close", false}};
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(test::run_for(kPatience, end_while_waiting(c)));
    }
}

}  // namespace
}  // namespace pelmora
