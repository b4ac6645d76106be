/*
 * Turns the core's poll callbacks into coroutine resumptions on the thread that started the call.
 * A poll stores a continuation in a shared table and passes its handle to the core; the callback
 * takes it out again and either lets the coroutine run on or queues it to its thread's event loop.
 * One atomic state decides between the two, whichever thread gets there first. The await functions
 * repeat this until the future is ready, then complete it and free it.
 */
#include "PelmoraCore/async_call.h"

#include <QMetaObject>
#include <QObject>

namespace PelmoraCore::detail {

// ---- Resume targets ----

namespace {

// The calling thread's context object, made in that thread and deleted there when it ends.
class ThreadContext {
public:
    ThreadContext() : context_(new QObject), target_(std::make_shared<ResumeTarget>(context_)) {}
    ~ThreadContext() {
        // Detach must come before the delete. It waits for a resume() that is posting right now
        // and makes later ones return early; the other way round, a core thread could post to a
        // deleted object.
        target_->detach();
        delete context_;
    }
    ThreadContext(const ThreadContext&) = delete;
    ThreadContext& operator=(const ThreadContext&) = delete;

    [[nodiscard]] const std::shared_ptr<ResumeTarget>& target() const { return target_; }

private:
    // Declared before target_, whose initializer reads it.
    QObject* context_;
    std::shared_ptr<ResumeTarget> target_;
};

}  // namespace

std::shared_ptr<ResumeTarget> ResumeTarget::current() {
    // One per thread. Continuations share ownership of the target, so it outlives the thread if a
    // call is still waiting.
    thread_local ThreadContext context;
    return context.target();
}

void ResumeTarget::resume(std::coroutine_handle<> coroutine) {
    std::lock_guard<std::mutex> lock(mutex_);
    // With its thread gone the call can never go on; its frame stays suspended.
    if (context_ == nullptr) return;
    // Posted with the lock held, so the context cannot be deleted midway. The queued connection
    // means the coroutine itself runs later from the event loop, outside the lock.
    QMetaObject::invokeMethod(
        context_, [coroutine] { coroutine.resume(); }, Qt::QueuedConnection);
}

void ResumeTarget::detach() {
    std::lock_guard<std::mutex> lock(mutex_);
    context_ = nullptr;
}

// ---- Continuation table ----

ContinuationTable& ContinuationTable::instance() {
    // Never deleted, so a callback that comes during static destruction still finds a table.
    static ContinuationTable* const table = new ContinuationTable;
    return *table;
}

uint64_t ContinuationTable::insert(std::shared_ptr<Continuation> continuation) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t handle = next_;
    // Starting at 1 and adding 2 gives 1, 3, 5 and so on, so handles stay odd.
    next_ += 2;
    waiting_.emplace(handle, std::move(continuation));
    return handle;
}

// Looking up and erasing under one lock means a handle yields its continuation once; a repeat gets
// null.
std::shared_ptr<Continuation> ContinuationTable::remove(uint64_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = waiting_.find(handle);
    if (found == waiting_.end()) return nullptr;
    auto continuation = std::move(found->second);
    waiting_.erase(found);
    return continuation;
}

size_t ContinuationTable::size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_.size();
}

void futureContinuationCallback(uint64_t handle, int8_t code) {
    const auto continuation = ContinuationTable::instance().remove(handle);
    if (!continuation) return;
    // Written before the state exchange, which publishes it to the awaiting thread.
    continuation->code = code;
    int expected = Continuation::polling;
    // Called back inside the poll: the awaiting call goes on without suspending.
    if (continuation->state.compare_exchange_strong(expected, Continuation::resumedInline)) {
        return;
    }
    // The exchange failed, so the state was already suspended and the coroutine needs waking.
    continuation->target->resume(continuation->coroutine);
}

// ---- Polling ----

bool PollOnce::await_suspend(std::coroutine_handle<> coroutine) {
    // Filled in completely before the poll, since the callback may run before poll_ returns. If it
    // does, even on another thread, it moves the state from polling to resumedInline, the exchange
    // below fails and the coroutine goes on. Otherwise the exchange sets suspended and the
    // callback queues the resumption.
    continuation_ = std::make_shared<Continuation>();
    continuation_->coroutine = coroutine;
    continuation_->target = ResumeTarget::current();
    const uint64_t handle = ContinuationTable::instance().insert(continuation_);
    poll_(future_, &futureContinuationCallback, handle);
    int expected = Continuation::polling;
    // False when the callback already came: the code is there, no need to suspend.
    return continuation_->state.compare_exchange_strong(expected, Continuation::suspended);
}

QCoro::Task<> pollUntilReady(uint64_t future, PollOnce::PollExport poll) {
    for (;;) {
        // A named awaiter: GCC 12 mishandles temporaries awaited inside a loop condition.
        PollOnce once(future, poll);
        // Any other code starts a new poll with a new continuation and handle.
        if (co_await once == PELMORA_CORE_POLL_READY) co_return;
    }
}

QCoro::Task<uint64_t> awaitU64Future(uint64_t future, Throws throws, FutureExports<uint64_t> exports) {
    // Declared first so that it is destroyed last: the future is freed after completion, also when
    // callExport throws.
    const FutureRelease release(future, exports.free);
    co_await pollUntilReady(future, exports.poll);
    co_return callExport(throws, [&](CallStatus* status) { return exports.complete(future, status); });
}

QCoro::Task<> awaitVoidFuture(uint64_t future, Throws throws, FutureExports<void> exports) {
    const FutureRelease release(future, exports.free);
    co_await pollUntilReady(future, exports.poll);
    // Completed even without a result, because the status is where a failure shows up.
    callExport(throws, [&](CallStatus* status) { exports.complete(future, status); });
}

}  // namespace PelmoraCore::detail
