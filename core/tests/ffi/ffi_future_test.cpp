// The futures of asynchronous exports, driven through the future exports as the application
// drives them: poll, callback, complete, free.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ffi/export_call.h"
#include "ffi/object_handles.h"
#include "ffi/records.h"
#include "pelmora_core.h"
#include "runtime/async_queue.h"
#include "runtime/runtime.h"
#include "support/async_test.h"

namespace pelmora::ffi {

// A stand-in result object of kind Tunnel.
struct FutureProbe {
    explicit FutureProbe(std::atomic<int>* destroyed) : destroyed(destroyed) {}
    ~FutureProbe() { ++*destroyed; }
    // The counter belongs to the test, so it must outlive the last reference to the probe,
    // including one held by an operation on the runtime's thread. This is why tests wait for the
    // count before they return.
    std::atomic<int>* destroyed;
};
template <>
struct ObjectTraits<FutureProbe> {
    // Sharing the Tunnel kind lets the tunnel clone and free exports work on a probe's handle, and
    // it is why refusals in these tests speak of a Tunnel.
    static constexpr ObjectKind kind = ObjectKind::Tunnel;
};

namespace {

using namespace std::chrono_literals;
using Gate = AsyncQueue<int>;

// Code 0 with an empty error buffer. Tests that go on with a status after a failed call zero it
// again first, so a later check cannot read the earlier outcome.
CallStatus zeroed() { return CallStatus{0, CoreBuffer{0, 0, nullptr}}; }

// Consumes the buffer: the bytes are copied out by length before the release, and the caller must
// not use or free the buffer afterwards.
std::string take_text(CoreBuffer buffer) {
    std::string text(reinterpret_cast<const char*>(buffer.data), buffer.length);
    CallStatus status = zeroed();
    pelmora_core_buffer_free(buffer, &status);
    EXPECT_EQ(status.code, 0);
    return text;
}

// Consumes the buffer in the same way, for error payloads that are encoded bytes and not text.
std::vector<uint8_t> take_bytes(CoreBuffer buffer) {
    std::vector<uint8_t> bytes(buffer.data, buffer.data + buffer.length);
    CallStatus status = zeroed();
    pelmora_core_buffer_free(buffer, &status);
    return bytes;
}

// Every callback the futures make, with the thread it came on.
struct Call {
    // The token given to poll, handed back unchanged; it is how a call is matched to its test.
    uint64_t data;
    int8_t code;
    // Has to be sampled inside the callback, since the thread cannot be told afterwards.
    bool on_runtime;
};

// One log serves all tests and is not cleared between them. Calls add up under their token, so a
// test that polls twice with one token finds the answers at index 0 and 1.
class CallbackLog {
public:
    static CallbackLog& instance() {
        // Never destroyed: a callback may still come on the runtime's thread, which outlives
        // main, while the process exits.
        static CallbackLog* log = new CallbackLog();
        return *log;
    }
    // Static because the exports take a plain function pointer; the token is the only context that
    // comes along. It runs on the polling thread or on the runtime's thread, hence the lock.
    static void record(uint64_t data, int8_t code) {
        auto& log = instance();
        {
            std::lock_guard<std::mutex> lock(log.mutex_);
            log.calls_.push_back(Call{data, code, on_runtime_thread()});
        }
        // Notifies after the lock is released, so a woken waiter can take the mutex at once.
        log.changed_.notify_all();
    }
    // The calls made with `data` once there are `count` of them, or what there is after the
    // patience ran out.
    std::vector<Call> wait_for(uint64_t data, size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The wait wakes for calls of other tokens too, so the predicate counts again each time. A
        // timeout is not reported: callers must check the size before they index the result.
        changed_.wait_for(lock, test::kPatience, [&] { return of_locked(data).size() >= count; });
        return of_locked(data);
    }
    std::vector<Call> of(uint64_t data) {
        std::lock_guard<std::mutex> lock(mutex_);
        return of_locked(data);
    }

private:
    // The caller must hold mutex_. The result is a copy in order of arrival, so it stays valid
    // once the lock is gone.
    std::vector<Call> of_locked(uint64_t data) {
        std::vector<Call> out;
        for (const auto& call : calls_) {
            if (call.data == data) out.push_back(call);
        }
        return out;
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
};

// A fresh callback token per use, so tests never see each other's calls.
uint64_t next_token() {
    // The atomic increment returns the old value, so the first token is 1 and no two callers get
    // the same one.
    static std::atomic<uint64_t> token = 1;
    return token++;
}

// Lets everything already queued on the runtime run.
void settle_runtime() {
    // Each round blocks until a coroutine that yields once has finished on the runtime. Tests use
    // this before checking that something did not happen, where there is no event to wait for.
    for (int i = 0; i < 3; ++i) block_on(test::yield_once());
}

// Waits, bounded, until `done` holds.
template <typename Predicate>
bool eventually(Predicate done) {
    // The predicate runs on the test's thread while the runtime works, so it may read only atomics
    // or state behind a lock. It is tried before the deadline is looked at, so a condition that
    // already holds returns without sleeping.
    const auto deadline = std::chrono::steady_clock::now() + test::kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Marks `*flag` when the frame that holds it goes away.
struct FrameGuard {
    explicit FrameGuard(std::atomic<bool>* flag) : flag(flag) {}
    // Moving empties the source. The guard is moved from the call's temporary into the coroutine
    // frame, and without this the temporary's destructor would set the flag while the frame still
    // lives.
    FrameGuard(FrameGuard&& other) noexcept : flag(std::exchange(other.flag, nullptr)) {}
    ~FrameGuard() {
        if (flag) *flag = true;
    }
    std::atomic<bool>* flag;
};

// The parameters are taken by value so that they live in the coroutine frame. Destroying the frame
// closes the gate's receiving end and sets the guard's flag, which is how tests see the operation
// go.
boost::asio::awaitable<Result<std::string>> text_after_gate(Gate::Receiver gate, std::atomic<bool>* started,
                                                            [[maybe_unused]] FrameGuard guard) {
    *started = true;
    // The operation stays suspended here until the test sends a number, so the test decides when
    // it ends. Sending 5 gives "gate 5"; a failed receive becomes the operation's own error.
    auto opened = co_await gate.recv();
    if (!opened) co_return opened.error();
    co_return "gate " + std::to_string(*opened);
}

// Waits for nothing, so a "poll again" seen with it comes from running on the runtime, not from
// the operation itself.
boost::asio::awaitable<Result<std::string>> text_at_once(std::atomic<bool>* started) {
    *started = true;
    co_return std::string("done");
}

boost::asio::awaitable<Result<void>> fails_with(CoreError error) { co_return error; }

boost::asio::awaitable<Result<void>> throws_runtime_error() {
    throw std::runtime_error("boom");
    // Not reached, but the co_return is what makes this function a coroutine. Without it the
    // exception would leave the call itself, before there was an operation to run.
    co_return success();
}

boost::asio::awaitable<Result<std::shared_ptr<FutureProbe>>> makes_probe(std::atomic<int>* destroyed) {
    co_return std::make_shared<FutureProbe>(destroyed);
}

// The body does not use self. As a parameter it sits in the frame, so the probe lives at least as
// long as the operation does.
boost::asio::awaitable<Result<void>> holds_until_gate([[maybe_unused]] std::shared_ptr<FutureProbe> self,
                                                      Gate::Receiver gate) {
    auto opened = co_await gate.recv();
    if (!opened) co_return opened.error();
    co_return success();
}

TEST(FfiFutureTest, NothingRunsBeforeTheFirstPoll) {
    std::atomic<bool> started = false;
    const uint64_t future = async_export<FutureKind::Buffer>([&] { return text_at_once(&started); });
    // Without this, the flag could be false just because the runtime had not got round to the
    // operation yet.
    settle_runtime();
    EXPECT_FALSE(started);

    const uint64_t token = next_token();
    pelmora_core_future_poll_buffer(future, &CallbackLog::record, token);
    // The operation ends on the runtime, which asks for another poll from its own thread.
    auto calls = CallbackLog::instance().wait_for(token, 1);
    // An assertion that ends the test, because the next lines index the vector and a timeout would
    // leave it empty.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].code, PELMORA_CORE_POLL_AGAIN);
    EXPECT_TRUE(calls[0].on_runtime);
    EXPECT_TRUE(started);

    pelmora_core_future_poll_buffer(future, &CallbackLog::record, token);
    calls = CallbackLog::instance().of(token);  // answered inside the poll
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].code, PELMORA_CORE_POLL_READY);
    // The ready answer came on the test's own thread, which is why the log could be read without
    // waiting.
    EXPECT_FALSE(calls[1].on_runtime);

    CallStatus status = zeroed();
    // Completing hands the result buffer to the caller, who must release it. The future is a
    // separate thing and still has to be freed afterwards.
    EXPECT_EQ(take_text(pelmora_core_future_complete_buffer(future, &status)), "done");
    EXPECT_EQ(status.code, 0);
    pelmora_core_future_free_buffer(future);
}

TEST(FfiFutureTest, AnUnreadableArgumentGivesAFutureReadyAtItsFirstPoll) {
    std::atomic<bool> started = false;
    // The argument is a four-byte big-endian number, here 3, a value that the expected message
    // below reports as no valid Mode.
    const uint8_t mode_three[] = {0, 0, 0, 3};
    CallStatus made = zeroed();
    OwnedBuffer mode_arg(pelmora_core_buffer_from_bytes(ByteView{4, mode_three}, &made));
    const uint64_t future = async_export<FutureKind::Buffer>([&] {
        // The failure leaves the lambda at this line, so text_at_once is not called and started is
        // still false at the end.
        const Mode mode = lift_arg<Mode>(mode_arg, "mode");
        (void)mode;
        return text_at_once(&started);
    });

    const uint64_t token = next_token();
    pelmora_core_future_poll_buffer(future, &CallbackLog::record, token);
    // Read without waiting on purpose: a callback that came later from the runtime would make this
    // check fail.
    auto calls = CallbackLog::instance().of(token);
    ASSERT_EQ(calls.size(), 1u);  // before poll returned
    EXPECT_EQ(calls[0].code, PELMORA_CORE_POLL_READY);

    CallStatus status = zeroed();
    const CoreBuffer result = pelmora_core_future_complete_buffer(future, &status);
    EXPECT_EQ(result.length, 0u);
    ASSERT_EQ(status.code, PELMORA_CORE_CALL_INTERNAL);
    // The error buffer also belongs to the caller, and take_text releases it.
    EXPECT_EQ(take_text(status.error), "argument mode: Invalid Mode enum value: 3");

    // A second completion has nothing to take; a second poll still reports ready.
    status = zeroed();
    (void)pelmora_core_future_complete_buffer(future, &status);
    // The failure can be taken once. After that the status is "cancelled" with no message, which
    // differs from the internal error given for a handle that is not live.
    EXPECT_EQ(status.code, PELMORA_CORE_CALL_CANCELLED);
    EXPECT_EQ(status.error.length, 0u);
    pelmora_core_future_poll_buffer(future, &CallbackLog::record, token);
    calls = CallbackLog::instance().of(token);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].code, PELMORA_CORE_POLL_READY);

    pelmora_core_future_free_buffer(future);
    EXPECT_FALSE(started);
}

TEST(FfiFutureTest, AWaitingPollIsCalledBackOnceWhenTheOperationEnds) {
    // The test keeps the sending end and the operation gets the receiving end, so nothing passes
    // the gate until the test sends.
    auto [open, gate] = Gate::unbounded();
    std::atomic<bool> started = false;
    std::atomic<bool> frame_gone = false;
    const uint64_t future = async_export<FutureKind::Buffer>(
        [&] { return text_after_gate(std::move(gate), &started, FrameGuard(&frame_gone)); });

    // Two tokens tell the replaced callback apart from the one that takes its place.
    const uint64_t first = next_token();
    const uint64_t second = next_token();
    pelmora_core_future_poll_buffer(future, &CallbackLog::record, first);
    // From here on the operation has begun but cannot get past the gate, so the steps below meet a
    // future that is running and not finished.
    ASSERT_TRUE(eventually([&] { return started.load(); }));

    // Completing before the end has nothing to take.
    CallStatus early = zeroed();
    (void)pelmora_core_future_complete_buffer(future, &early);
    EXPECT_EQ(early.code, PELMORA_CORE_CALL_CANCELLED);

    // A second poll replaces the waiting callback, which is told to poll again.
    pelmora_core_future_poll_buffer(future, &CallbackLog::record, second);
    // The replaced callback is answered inside the second poll, so there is nothing to wait for.
    auto first_calls = CallbackLog::instance().of(first);
    ASSERT_EQ(first_calls.size(), 1u);
    EXPECT_EQ(first_calls[0].code, PELMORA_CORE_POLL_AGAIN);
    settle_runtime();
    // The gate is still shut, so the second callback has to be waiting; the settling gives a stray
    // call time to show up.
    EXPECT_TRUE(CallbackLog::instance().of(second).empty());

    ASSERT_EQ(open.try_send(5), TrySend::Sent);
    auto second_calls = CallbackLog::instance().wait_for(second, 1);
    ASSERT_EQ(second_calls.size(), 1u);
    EXPECT_EQ(second_calls[0].code, PELMORA_CORE_POLL_AGAIN);
    EXPECT_TRUE(second_calls[0].on_runtime);

    pelmora_core_future_poll_buffer(future, &CallbackLog::record, second);
    CallStatus status = zeroed();
    // The early completion above did no harm to the future: the result is still there to take once
    // the operation has ended.
    EXPECT_EQ(take_text(pelmora_core_future_complete_buffer(future, &status)), "gate 5");
    EXPECT_EQ(status.code, 0);
    // The frame may outlast the taken result for a moment, so its end is waited for and not
    // checked at once.
    EXPECT_TRUE(eventually([&] { return frame_gone.load(); }));
    pelmora_core_future_free_buffer(future);

    settle_runtime();
    // Neither the completion nor the free may call back again. The first token keeps its one call
    // from being replaced; the second has two, one for the end of the operation and one for the
    // last poll.
    EXPECT_EQ(CallbackLog::instance().of(first).size(), 1u);
    EXPECT_EQ(CallbackLog::instance().of(second).size(), 2u);
}

TEST(FfiFutureTest, FreeDropsTheRunningOperationAndReleasesWhatItHeld) {
    auto [open, gate] = Gate::unbounded();
    std::atomic<bool> started = false;
    std::atomic<bool> frame_gone = false;
    const uint64_t future = async_export<FutureKind::Buffer>(
        [&] { return text_after_gate(std::move(gate), &started, FrameGuard(&frame_gone)); });
    const uint64_t token = next_token();
    pelmora_core_future_poll_buffer(future, &CallbackLog::record, token);
    // Makes sure the free meets an operation that has begun; the case where it has not is tested
    // separately below.
    ASSERT_TRUE(eventually([&] { return started.load(); }));

    pelmora_core_future_free_buffer(future);
    // The waiting callback is told "ready" at once, and the operation goes at its wait.
    auto calls = CallbackLog::instance().of(token);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].code, PELMORA_CORE_POLL_READY);
    // Its gate goes with it (the frame's parameters go one after the other): nothing receives
    // any more.
    EXPECT_TRUE(eventually([&] { return frame_gone.load() && open.closed(); }));
    EXPECT_EQ(open.try_send(1), TrySend::Closed);
    settle_runtime();
    // The dropped operation must not call back a second time when it unwinds on the runtime.
    EXPECT_EQ(CallbackLog::instance().of(token).size(), 1u);

    // The handle is gone: a completion reports it, a poll answers ready.
    CallStatus status = zeroed();
    (void)pelmora_core_future_complete_buffer(future, &status);
    ASSERT_EQ(status.code, PELMORA_CORE_CALL_INTERNAL);
    EXPECT_EQ(take_text(status.error),
              "future handle " + std::to_string(future) + " is not a live buffer future");
}

TEST(FfiFutureTest, FreeBeforeTheFirstPollNeverRunsTheOperation) {
    auto [open, gate] = Gate::unbounded();
    std::atomic<bool> started = false;
    std::atomic<bool> frame_gone = false;
    const uint64_t future = async_export<FutureKind::Buffer>(
        [&] { return text_after_gate(std::move(gate), &started, FrameGuard(&frame_gone)); });
    pelmora_core_future_free_buffer(future);
    EXPECT_TRUE(frame_gone);  // released by the free itself
    // Gives an operation queued by mistake the chance to run before the flag is checked.
    settle_runtime();
    EXPECT_FALSE(started);
}

// Polls until ready (bounded), then completes a void future and returns its status.
CallStatus run_void(uint64_t future) {
    const uint64_t token = next_token();
    // The log adds up per token, so after poll n there should be n calls. If the first poll logs
    // "again" and the second "ready", the loop ends at polls = 2. The limit of 100 keeps a future
    // that is never ready from hanging the test.
    for (size_t polls = 1; polls <= 100; ++polls) {
        pelmora_core_future_poll_void(future, &CallbackLog::record, token);
        auto calls = CallbackLog::instance().wait_for(token, polls);
        // Fewer calls than polls means the wait ran out; the status from the completion then shows
        // the test what went wrong.
        if (calls.size() < polls || calls.back().code == PELMORA_CORE_POLL_READY) break;
    }
    CallStatus status = zeroed();
    pelmora_core_future_complete_void(future, &status);
    pelmora_core_future_free_void(future);
    // Any error buffer goes out with the status and becomes the caller's to release.
    return status;
}

TEST(FfiFutureTest, OutcomesBecomeStatuses) {
    CallStatus locked =
        run_void(async_export<FutureKind::Void>([] { return fails_with(CoreError::locked()); }));
    ASSERT_EQ(locked.code, PELMORA_CORE_CALL_ERROR);
    EXPECT_EQ(take_bytes(locked.error), (std::vector<uint8_t>{0, 0, 0, 5}));

    CallStatus io = run_void(async_export<FutureKind::Void>([] { return fails_with(CoreError::io("x")); }));
    ASSERT_EQ(io.code, PELMORA_CORE_CALL_ERROR);
    // The error's number comes first in four bytes, then the text as a four-byte length of 1 and
    // the byte 0x78, which is "x". The locked error above carries no text, so it ends after its
    // number.
    EXPECT_EQ(take_bytes(io.error), (std::vector<uint8_t>{0, 0, 0, 8, 0, 0, 0, 1, 0x78}));

    CallStatus aborted = run_void(async_export<FutureKind::Void>([] { return throws_runtime_error(); }));
    // An exception is reported as an internal failure with its plain message, while an error
    // returned by the operation keeps its encoded form and the code for errors.
    ASSERT_EQ(aborted.code, PELMORA_CORE_CALL_INTERNAL);
    EXPECT_EQ(take_text(aborted.error), "boom");
}

TEST(FfiFutureTest, AnObjectResultBecomesAHandleAtCompletion) {
    std::atomic<int> destroyed = 0;
    // The handle table is shared by the whole process, so the test compares with the size it found
    // and does not expect zero.
    const size_t live_before = HandleTable::instance().size();
    const uint64_t future = async_export<FutureKind::U64>([&] { return makes_probe(&destroyed); });
    const uint64_t token = next_token();
    pelmora_core_future_poll_u64(future, &CallbackLog::record, token);
    ASSERT_EQ(CallbackLog::instance().wait_for(token, 1).size(), 1u);
    // Not named by a handle until it is taken.
    EXPECT_EQ(HandleTable::instance().size(), live_before);
    pelmora_core_future_poll_u64(future, &CallbackLog::record, token);

    CallStatus status = zeroed();
    const uint64_t handle = pelmora_core_future_complete_u64(future, &status);
    ASSERT_EQ(status.code, 0);
    pelmora_core_future_free_u64(future);
    // With the future gone, the new handle's reference alone keeps the probe alive.
    EXPECT_EQ(destroyed, 0);
    // A clone gives back the same value and adds a reference. There are now two, so it takes both
    // frees below to destroy the probe.
    EXPECT_EQ(pelmora_core_fn_clone_tunnel(handle, &status), handle);
    pelmora_core_fn_free_tunnel(handle, &status);
    pelmora_core_fn_free_tunnel(handle, &status);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(destroyed, 1);
}

TEST(FfiFutureTest, AnObjectNotTakenGoesWithTheFuture) {
    std::atomic<int> destroyed = 0;
    const uint64_t future = async_export<FutureKind::U64>([&] { return makes_probe(&destroyed); });
    const uint64_t token = next_token();
    pelmora_core_future_poll_u64(future, &CallbackLog::record, token);
    // The operation must have ended before the free, or there might be no probe yet and the count
    // could stay at 0.
    ASSERT_EQ(CallbackLog::instance().wait_for(token, 1).size(), 1u);
    pelmora_core_future_free_u64(future);
    EXPECT_TRUE(eventually([&] { return destroyed.load() == 1; }));
}

TEST(FfiFutureTest, AMethodMovesItsHandleReferenceIntoTheFuture) {
    std::atomic<int> destroyed = 0;
    CallStatus status = zeroed();
    const uint64_t own =
        HandleTable::instance().insert(ObjectRef::of(std::make_shared<FutureProbe>(&destroyed)));
    // own and clone are the same number, standing for two references to one object.
    const uint64_t clone = pelmora_core_fn_clone_tunnel(own, &status);

    auto [open, gate] = Gate::unbounded();
    const uint64_t future = async_export<FutureKind::Void>([&] {
        // Takes over the clone's reference, so the operation's frame holds the probe without
        // needing the handle any more.
        auto self = take_arg<FutureProbe>(clone, "self");
        return holds_until_gate(std::move(self), std::move(gate));
    });
    const uint64_t token = next_token();
    pelmora_core_future_poll_void(future, &CallbackLog::record, token);

    // The application lets go of its own handle; the running call keeps the object.
    pelmora_core_fn_free_tunnel(own, &status);
    ASSERT_EQ(status.code, 0);
    settle_runtime();
    // One reference was freed and the other moved into the frame, which still waits at its gate,
    // so the probe must be alive.
    EXPECT_EQ(destroyed, 0);

    pelmora_core_future_free_void(future);
    // The frame goes on the runtime's thread, its parameters one after the other.
    EXPECT_TRUE(eventually([&] { return destroyed.load() == 1 && open.closed(); }));
    EXPECT_EQ(open.try_send(1), TrySend::Closed);
}

TEST(FfiFutureTest, AMethodOnAHandleThatIsNotLiveGivesAReadyFailure) {
    const uint64_t future = async_export<FutureKind::Void>([&] {
        // Fails before the gate is made or the operation is called, so the future holds a failure
        // from the start and its first poll answers at once.
        auto self = take_arg<FutureProbe>(24, "self");
        auto [open, gate] = Gate::unbounded();
        return holds_until_gate(std::move(self), std::move(gate));
    });
    const uint64_t token = next_token();
    pelmora_core_future_poll_void(future, &CallbackLog::record, token);
    ASSERT_EQ(CallbackLog::instance().of(token).size(), 1u);
    CallStatus status = zeroed();
    pelmora_core_future_complete_void(future, &status);
    pelmora_core_future_free_void(future);
    ASSERT_EQ(status.code, PELMORA_CORE_CALL_INTERNAL);
    EXPECT_EQ(take_text(status.error), "argument self: handle 24 is not a live Tunnel");
}

TEST(FfiFutureTest, HandlesOfAnotherKindOrNotLiveTouchNothing) {
    std::atomic<bool> started = false;
    const uint64_t future = async_export<FutureKind::Buffer>([&] { return text_at_once(&started); });
    const uint64_t token = next_token();

    // The buffer future used as a u64 and a void future, and a made-up handle.
    pelmora_core_future_poll_u64(future, &CallbackLog::record, token);
    pelmora_core_future_poll_void(0x1234, &CallbackLog::record, token);
    auto calls = CallbackLog::instance().of(token);
    // Both answers came inside the polls. Saying "ready" lets the application go on to complete,
    // where it gets the error, and not wait for a call that would not come.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].code, PELMORA_CORE_POLL_READY);
    EXPECT_EQ(calls[1].code, PELMORA_CORE_POLL_READY);

    CallStatus status = zeroed();
    pelmora_core_future_complete_void(future, &status);
    ASSERT_EQ(status.code, PELMORA_CORE_CALL_INTERNAL);
    EXPECT_EQ(take_text(status.error),
              "future handle " + std::to_string(future) + " is not a live void future");
    pelmora_core_future_free_u64(future);  // ignored
    pelmora_core_future_free_void(0x1234);

    settle_runtime();
    // Polling with the wrong kind must not count as the first poll, which would have started the
    // operation.
    EXPECT_FALSE(started);
    // Still a live buffer future.
    pelmora_core_future_poll_buffer(future, &CallbackLog::record, token);
    // Two calls are already logged under this token, so the third is the one made when the
    // operation ends.
    EXPECT_EQ(CallbackLog::instance().wait_for(token, 3).size(), 3u);
    pelmora_core_future_poll_buffer(future, &CallbackLog::record, token);
    status = zeroed();
    EXPECT_EQ(take_text(pelmora_core_future_complete_buffer(future, &status)), "done");
    pelmora_core_future_free_buffer(future);
}

}  // namespace
}  // namespace pelmora::ffi
