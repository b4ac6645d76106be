// The application's scheduler on the real event loop: delayed work runs once its time has
// passed, cancelled work never, posts run after the current work and never inline, and a
// cancel from inside the work's own run is harmless.

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <atomic>
#include <thread>

#include "qt_scheduler.h"
#include "support/running_task.h"

namespace PelmoraKit {
namespace {

using namespace std::chrono_literals;
using test::processUntil;
using test::settle;

TEST(QtSchedulerTest, DelayedWorkRunsAfterItsDelayUnlessCancelled) {
    QtScheduler scheduler;
    QElapsedTimer elapsed;
    elapsed.start();
    qint64 ranAfter = -1;
    bool cancelledRan = false;
    auto kept = scheduler.after(30ms, [&] { ranAfter = elapsed.elapsed(); });
    auto cancelled = scheduler.after(10ms, [&] { cancelledRan = true; });
    cancelled->cancel();
    cancelled->cancel();
    ASSERT_TRUE(processUntil([&] { return ranAfter >= 0; }));
    EXPECT_GE(ranAfter, 30) << "never before its time";
    settle();
    EXPECT_FALSE(cancelledRan);
    kept->cancel();  // after it ran: nothing
}

TEST(QtSchedulerTest, CancellingFromInsideTheWorkIsHarmless) {
    QtScheduler scheduler;
    std::shared_ptr<ScheduledWork> work;
    int runs = 0;
    work = scheduler.after(1ms, [&] {
        ++runs;
        work->cancel();
    });
    ASSERT_TRUE(processUntil([&] { return runs == 1; }));
    settle();
    EXPECT_EQ(runs, 1);
}

TEST(QtSchedulerTest, PostsRunLaterOnTheMainThreadInOrder) {
    QtScheduler scheduler;
    std::vector<int> order;
    scheduler.post([&] { order.push_back(1); });
    scheduler.post([&] { order.push_back(2); });
    EXPECT_TRUE(order.empty());

    std::atomic<bool> offMain{false};
    const auto main = std::this_thread::get_id();
    std::thread([&] {
        scheduler.post([&] {
            offMain = std::this_thread::get_id() != main;
            order.push_back(3);
        });
    }).join();
    ASSERT_TRUE(processUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(offMain);
}

TEST(QtSchedulerTest, WorkPendingWhenTheSchedulerGoesNeverRuns) {
    bool ran = false;
    {
        QtScheduler scheduler;
        scheduler.after(1ms, [&] { ran = true; });
        scheduler.post([&] { ran = true; });
    }
    std::this_thread::sleep_for(5ms);
    settle();
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace PelmoraKit
