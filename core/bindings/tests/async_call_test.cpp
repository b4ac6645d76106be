// Futures becoming QCoro tasks, against a scripted stand-in of the core's futures: each poll
// is answered as its script says, inside the poll or later from a thread of the stand-in's
// own, and completions hand back real core buffers. The calls must resume on the thread that
// made them, complete once and free once whatever the outcome.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "PelmoraCore/async_call.h"
#include "PelmoraCore/wire.h"
#include "support/block_on.h"
#include "support/boundary_bytes.h"

namespace PelmoraCore {
namespace {

using detail::Throws;
using testing::blockOn;
using testing::Bytes;
using namespace std::chrono_literals;

// How one poll is answered.
enum class Answer {
    readyInPoll,  // the callback with 0 before the poll returns
    againInPoll,  // the callback with 1 before the poll returns
    againLater,   // the callback with 1 from the stand-in's thread, after the poll returned
    readyLater,   // the operation ends on the stand-in's thread: the callback with 0 from there
};

// Calls callbacks from a thread of its own, a little after they were asked for.
class LaterThread {
public:
    LaterThread() : thread_([this] { run(); }) {}
    ~LaterThread() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    void post(CoreFutureCallback callback, uint64_t data, int8_t code) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back({callback, data, code});
        }
        wake_.notify_all();
    }

private:
    struct Call {
        CoreFutureCallback callback;
        uint64_t data;
        int8_t code;
    };

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            const Call call = queue_.front();
            queue_.pop_front();
            lock.unlock();
            // Long enough for the poll to have returned and the call to be suspended.
            std::this_thread::sleep_for(2ms);
            call.callback(call.data, call.code);
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Call> queue_;  // guarded by mutex_
    bool stopping_ = false;   // guarded by mutex_
    std::thread thread_;
};

// The stand-in's futures, by handle.
struct ScriptedFuture {
    std::deque<Answer> answers = {};
    int8_t code = PELMORA_CORE_CALL_SUCCESS;  // of the completion
    Bytes payload = {};                       // the result or error buffer's bytes
    uint64_t handle = 0;                      // the result of a u64 future
    int polls = 0;
    int completions = 0;
    int frees = 0;
};

class ScriptedCore {
public:
    static ScriptedCore& instance() {
        static ScriptedCore core;
        return core;
    }

    uint64_t add(ScriptedFuture future) {
        std::lock_guard<std::mutex> lock(mutex_);
        const uint64_t handle = next_ += 2;
        futures_[handle] = std::move(future);
        return handle;
    }

    ScriptedFuture snapshot(uint64_t handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        return futures_.at(handle);
    }

    static void poll(uint64_t handle, CoreFutureCallback callback, uint64_t data) {
        auto& core = instance();
        Answer answer;
        {
            std::lock_guard<std::mutex> lock(core.mutex_);
            auto& future = core.futures_.at(handle);
            ++future.polls;
            // Once the script is done the future stays ready.
            answer = future.answers.empty() ? Answer::readyInPoll : future.answers.front();
            if (!future.answers.empty()) future.answers.pop_front();
        }
        switch (answer) {
            case Answer::readyInPoll: callback(data, PELMORA_CORE_POLL_READY); break;
            case Answer::againInPoll: callback(data, PELMORA_CORE_POLL_AGAIN); break;
            case Answer::againLater: core.later_.post(callback, data, PELMORA_CORE_POLL_AGAIN); break;
            case Answer::readyLater: core.later_.post(callback, data, PELMORA_CORE_POLL_READY); break;
        }
    }

    // Writes the stored outcome into `status` on the first completion, status 3 after it.
    static const ScriptedFuture* complete(uint64_t handle, CallStatus* status) {
        auto& core = instance();
        std::lock_guard<std::mutex> lock(core.mutex_);
        auto& future = core.futures_.at(handle);
        if (++future.completions > 1) {
            status->code = PELMORA_CORE_CALL_CANCELLED;
            return nullptr;
        }
        status->code = future.code;
        if (future.code != PELMORA_CORE_CALL_SUCCESS) {
            status->error = testing::coreBuffer(future.payload);
            return nullptr;
        }
        return &future;
    }

    static CoreBuffer completeBuffer(uint64_t handle, CallStatus* status) {
        const ScriptedFuture* future = complete(handle, status);
        return future ? testing::coreBuffer(future->payload) : CoreBuffer{0, 0, nullptr};
    }
    static uint64_t completeU64(uint64_t handle, CallStatus* status) {
        const ScriptedFuture* future = complete(handle, status);
        return future ? future->handle : 0;
    }
    static void completeVoid(uint64_t handle, CallStatus* status) { (void)complete(handle, status); }

    static void free(uint64_t handle) {
        auto& core = instance();
        std::lock_guard<std::mutex> lock(core.mutex_);
        ++core.futures_.at(handle).frees;
    }

private:
    std::mutex mutex_;
    uint64_t next_ = 0;                           // guarded by mutex_
    std::map<uint64_t, ScriptedFuture> futures_;  // guarded by mutex_
    LaterThread later_;
};

constexpr detail::FutureExports<CoreBuffer> kScriptedBuffer{
    &ScriptedCore::poll, &ScriptedCore::completeBuffer, &ScriptedCore::free};
constexpr detail::FutureExports<uint64_t> kScriptedU64{&ScriptedCore::poll, &ScriptedCore::completeU64,
                                                       &ScriptedCore::free};
constexpr detail::FutureExports<void> kScriptedVoid{&ScriptedCore::poll, &ScriptedCore::completeVoid,
                                                    &ScriptedCore::free};

// A text call, and the thread it went on on after its future was ready.
QCoro::Task<std::pair<QString, QThread*>> textCall(uint64_t future) {
    QString text = co_await detail::awaitBufferFuture<QString>(future, Throws::coreError, &detail::liftText,
                                                               kScriptedBuffer);
    co_return std::pair(text, QThread::currentThread());
}

TEST(AsyncCallTest, EveryWayOfAnsweringPollsEndsOnTheCallingThread) {
    struct Case {
        const char* what;
        std::deque<Answer> answers = {};
    };
    const Case cases[] = {
        {"ready in the first poll", {Answer::readyInPoll}},
        {"again, then ready, both in the poll", {Answer::againInPoll, Answer::readyInPoll}},
        {"woken later, then ready in the poll", {Answer::againLater, Answer::readyInPoll}},
        {"ready later", {Answer::readyLater}},
        {"a mix", {Answer::againLater, Answer::againInPoll, Answer::againLater, Answer::readyLater}},
    };
    for (const auto& c : cases) {
        const uint64_t future =
            ScriptedCore::instance().add({.answers = c.answers, .payload = testing::ascii("ok lan 3")});
        const auto [text, thread] = blockOn(textCall(future));
        EXPECT_EQ(text, QString("ok lan 3")) << c.what;
        EXPECT_EQ(thread, QCoreApplication::instance()->thread()) << c.what;
        const ScriptedFuture after = ScriptedCore::instance().snapshot(future);
        EXPECT_EQ(after.polls, static_cast<int>(c.answers.size())) << c.what;
        EXPECT_EQ(after.completions, 1) << c.what;
        EXPECT_EQ(after.frees, 1) << c.what;
    }
    EXPECT_EQ(detail::ContinuationTable::instance().size(), 0u);
}

TEST(AsyncCallTest, OutcomesAreLiftedOrRaisedAndTheFutureIsFreedOnceAfterwards) {
    const Bytes stats(20, 0);
    Bytes tooLong = stats;
    tooLong.push_back(0);
    struct Case {
        const char* what;
        int8_t code;
        Bytes payload;
        std::function<void(const std::exception_ptr&)> check;
    };
    const auto coreError = [](CoreError expected) {
        return [expected](const std::exception_ptr& error) {
            try {
                std::rethrow_exception(error);
            } catch (const CoreError& thrown) {
                EXPECT_EQ(thrown, expected);
            } catch (...) {
                ADD_FAILURE() << "not a CoreError";
            }
        };
    };
    const auto bindingError = [](std::string expected) {
        return [expected](const std::exception_ptr& error) {
            try {
                std::rethrow_exception(error);
            } catch (const BindingInternalError& thrown) {
                EXPECT_EQ(std::string(thrown.what()), expected);
            } catch (...) {
                ADD_FAILURE() << "not a BindingInternalError";
            }
        };
    };
    const Case cases[] = {
        {"stats", PELMORA_CORE_CALL_SUCCESS, stats,
         [](const std::exception_ptr& error) { EXPECT_FALSE(error); }},
        {"a CoreError", PELMORA_CORE_CALL_ERROR, testing::toBytes(detail::lowerValue(CoreError::Locked())),
         coreError(CoreError::Locked())},
        {"an internal failure", PELMORA_CORE_CALL_INTERNAL, testing::ascii("argument mode: no such case"),
         bindingError("argument mode: no such case")},
        {"a byte too many", PELMORA_CORE_CALL_SUCCESS, tooLong,
         bindingError("1 bytes left over after the value")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t future = ScriptedCore::instance().add(
            {.answers = {Answer::againLater, Answer::readyInPoll}, .code = c.code, .payload = c.payload});
        std::exception_ptr error;
        try {
            const TunnelStats value = blockOn(detail::awaitBufferFuture<TunnelStats>(
                future, Throws::coreError, &detail::liftResult<TunnelStats>, kScriptedBuffer));
            EXPECT_EQ(value, TunnelStats{});
        } catch (const testing::TimedOut&) {
            throw;
        } catch (...) {
            error = std::current_exception();
        }
        c.check(error);
        const ScriptedFuture after = ScriptedCore::instance().snapshot(future);
        EXPECT_EQ(after.completions, 1);
        EXPECT_EQ(after.frees, 1);
    }
}

TEST(AsyncCallTest, HandleAndVoidResults) {
    const uint64_t objectFuture =
        ScriptedCore::instance().add({.answers = {Answer::readyLater}, .handle = 0x7f00'1234'5670});
    EXPECT_EQ(blockOn(detail::awaitU64Future(objectFuture, Throws::coreError, kScriptedU64)),
              0x7f00'1234'5670u);

    const uint64_t voidFuture =
        ScriptedCore::instance().add({.answers = {Answer::againLater, Answer::readyLater}});
    blockOn(detail::awaitVoidFuture(voidFuture, Throws::coreError, kScriptedVoid));

    const uint64_t failing = ScriptedCore::instance().add(
        {.answers = {Answer::readyLater},
         .code = PELMORA_CORE_CALL_ERROR,
         .payload = testing::toBytes(detail::lowerValue(CoreError::Rejected("offline")))});
    EXPECT_THROW(blockOn(detail::awaitVoidFuture(failing, Throws::coreError, kScriptedVoid)), CoreError);
    for (uint64_t future : {objectFuture, voidFuture, failing}) {
        EXPECT_EQ(ScriptedCore::instance().snapshot(future).frees, 1);
    }
}

TEST(AsyncCallTest, ACallStartedOnAWorkerThreadResumesThere) {
    QThread worker;
    // The worker has made its event dispatcher when it says it started; waiting for that here
    // (through a promise, which ThreadSanitizer sees, unlike Qt's own locks) orders the
    // dispatcher's making before this thread wakes it.
    std::promise<void> started;
    QObject::connect(
        &worker, &QThread::started, &worker, [&started] { started.set_value(); }, Qt::DirectConnection);
    worker.start();
    ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
    QObject context;
    context.moveToThread(&worker);

    const uint64_t future = ScriptedCore::instance().add(
        {.answers = {Answer::againLater, Answer::againInPoll, Answer::readyLater},
         .payload = testing::ascii("on the worker")});
    std::promise<std::tuple<QThread*, QString, QThread*>> seen;
    auto outcome = seen.get_future();
    QMetaObject::invokeMethod(
        &context,
        [future, &seen] {
            // Started here; the task lives on in its frame after this lambda returns.
            [](uint64_t f, std::promise<std::tuple<QThread*, QString, QThread*>>* p) -> QCoro::Task<> {
                QThread* before = QThread::currentThread();
                auto [text, after] = co_await textCall(f);
                p->set_value({before, text, after});
                // The worker ends itself: no other thread wakes its event loop after this.
                QThread::currentThread()->quit();
            }(future, &seen);
        },
        Qt::QueuedConnection);
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    const auto [before, text, after] = outcome.get();
    EXPECT_EQ(before, &worker);
    EXPECT_EQ(after, &worker);
    EXPECT_EQ(text, QString("on the worker"));
    ASSERT_TRUE(worker.wait(10000));
    EXPECT_EQ(ScriptedCore::instance().snapshot(future).frees, 1);
}

TEST(AsyncCallTest, DroppingTheTaskLetsTheCallRunToItsEnd) {
    const uint64_t future = ScriptedCore::instance().add(
        {.answers = {Answer::againLater, Answer::readyLater}, .payload = testing::ascii("x")});
    { auto dropped = textCall(future); }
    EXPECT_EQ(ScriptedCore::instance().snapshot(future).frees, 0);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (ScriptedCore::instance().snapshot(future).frees == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    const ScriptedFuture after = ScriptedCore::instance().snapshot(future);
    EXPECT_EQ(after.completions, 1);
    EXPECT_EQ(after.frees, 1);
}

TEST(AsyncCallTest, AWakeUpForAHandleNotWaitingIsIgnored) {
    const size_t before = detail::ContinuationTable::instance().size();
    detail::futureContinuationCallback(0x10001, PELMORA_CORE_POLL_READY);
    EXPECT_EQ(detail::ContinuationTable::instance().size(), before);
}

}  // namespace
}  // namespace PelmoraCore
