#pragma once
// Asynchronous calls, application side: a future handle from the core becomes a QCoro task
// that resumes on the thread that started it.
//
// One poll: the continuation is stored in the continuation table under a fresh odd handle and
// the future's poll export is called with futureContinuationCallback and that handle. The
// callback comes exactly once per poll, either inside the poll (the task then goes on without
// suspending) or later on a core thread, which queues the resumption to the calling thread's
// event loop. A ready code ends the polling; the future is then completed once and freed once,
// after its result has been lifted or its failure read.
//
// The calling thread must run a Qt event loop. Dropping the task does not stop the call: the
// coroutine runs on to the core's answer and frees the future.

#include <QCoroTask>

#include <QPointer>

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "PelmoraCore/boundary_call.h"
#include "pelmora_core.h"

class QObject;

namespace PelmoraCore::detail {

// The future exports of one result kind.
template <typename Result>
struct FutureExports {
    void (*poll)(uint64_t future, CoreFutureCallback callback, uint64_t data);
    Result (*complete)(uint64_t future, CallStatus* status);
    void (*free)(uint64_t future);
};

inline constexpr FutureExports<CoreBuffer> kBufferFuture{
    &pelmora_core_future_poll_buffer, &pelmora_core_future_complete_buffer, &pelmora_core_future_free_buffer};
inline constexpr FutureExports<uint64_t> kU64Future{
    &pelmora_core_future_poll_u64, &pelmora_core_future_complete_u64, &pelmora_core_future_free_u64};
inline constexpr FutureExports<void> kVoidFuture{
    &pelmora_core_future_poll_void, &pelmora_core_future_complete_void, &pelmora_core_future_free_void};

// Where a suspended call resumes: a context object of the thread that made the call. Posting
// to it is safe from any thread; once its thread has ended, a resumption is dropped.
class ResumeTarget {
public:
    // The target of the calling thread, made on its first use there.
    [[nodiscard]] static std::shared_ptr<ResumeTarget> current();

    // Queues `coroutine.resume()` to the target's thread.
    void resume(std::coroutine_handle<> coroutine);

    // Called on the target's thread when it ends.
    void detach();

    explicit ResumeTarget(QObject* context) : context_(context) {}

private:
    std::mutex mutex_;
    QObject* context_;  // guarded by mutex_; null once the thread has ended
};

// One suspended poll.
struct Continuation {
    enum State : int { polling, suspended, resumedInline };

    std::coroutine_handle<> coroutine;
    std::shared_ptr<ResumeTarget> target;
    std::atomic<int> state{polling};
    int8_t code = PELMORA_CORE_POLL_AGAIN;  // written by the callback before it resumes
};

// The calls waiting for a poll result, by odd handle (the continuation table).
class ContinuationTable {
public:
    static ContinuationTable& instance();

    [[nodiscard]] uint64_t insert(std::shared_ptr<Continuation> continuation);
    [[nodiscard]] std::shared_ptr<Continuation> remove(uint64_t handle);
    [[nodiscard]] size_t size();

private:
    ContinuationTable() = default;

    std::mutex mutex_;
    uint64_t next_ = 1;                                                    // guarded by mutex_
    std::unordered_map<uint64_t, std::shared_ptr<Continuation>> waiting_;  // guarded by mutex_
};

// The poll callback handed to the core: resumes the call stored under `handle`; a handle that
// is not in the table is ignored.
void futureContinuationCallback(uint64_t handle, int8_t code);

// Awaits the callback of one poll; gives its code.
class PollOnce {
public:
    using PollExport = void (*)(uint64_t, CoreFutureCallback, uint64_t);

    PollOnce(uint64_t future, PollExport poll) : future_(future), poll_(poll) {}

    [[nodiscard]] bool await_ready() const noexcept { return false; }
    [[nodiscard]] bool await_suspend(std::coroutine_handle<> coroutine);
    [[nodiscard]] int8_t await_resume() const noexcept { return continuation_->code; }

private:
    uint64_t future_;
    PollExport poll_;
    std::shared_ptr<Continuation> continuation_;
};

// Polls `future` until a poll reports ready.
QCoro::Task<> pollUntilReady(uint64_t future, PollOnce::PollExport poll);

// Frees a future when the call's scope ends, whatever the outcome.
class FutureRelease {
public:
    FutureRelease(uint64_t future, void (*free)(uint64_t)) : future_(future), free_(free) {}
    ~FutureRelease() { free_(future_); }
    FutureRelease(const FutureRelease&) = delete;
    FutureRelease& operator=(const FutureRelease&) = delete;

private:
    uint64_t future_;
    void (*free_)(uint64_t);
};

// A call whose result comes in a buffer, lifted with `lift(OwnedCoreBuffer)`.
template <typename Value, typename Lift>
QCoro::Task<Value> awaitBufferFuture(uint64_t future, Throws throws, Lift lift,
                                     FutureExports<CoreBuffer> exports = kBufferFuture) {
    const FutureRelease release(future, exports.free);
    co_await pollUntilReady(future, exports.poll);
    OwnedCoreBuffer result =
        callExport(throws, [&](CallStatus* status) { return exports.complete(future, status); });
    co_return lift(std::move(result));
}

// A call whose result is an object handle, carrying one new reference.
QCoro::Task<uint64_t> awaitU64Future(uint64_t future, Throws throws,
                                     FutureExports<uint64_t> exports = kU64Future);

// A call without a result.
QCoro::Task<> awaitVoidFuture(uint64_t future, Throws throws, FutureExports<void> exports = kVoidFuture);

}  // namespace PelmoraCore::detail
