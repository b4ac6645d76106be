/*
 * Runs asynchronous operations for a caller that can only poll, and finds them again by number.
 * The first poll of a pending future hands its coroutine to the runtime; when that ends, the
 * outcome is stored, the waiting callback is called, and a completion export takes the outcome
 * out. The state under the future's mutex settles how polling, ending, taking and freeing meet,
 * while the cancellation signal stays on the runtime's thread. A handle stays in the table until
 * it is freed, even after its outcome was taken.
 */
#include "ffi/future.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

#include <span>

#include "ffi/call_status.h"
#include "runtime/runtime.h"

namespace pelmora::ffi {

std::string_view future_kind_name(FutureKind kind) {
    switch (kind) {
        case FutureKind::Buffer: return "buffer";
        case FutureKind::U64: return "u64";
        case FutureKind::Void: return "void";
    }
    return "?";
}

FutureOutcome FutureOutcome::value(OwnedBuffer result) {
    FutureOutcome outcome;
    outcome.payload = std::move(result);
    return outcome;
}

// The object becomes a handle only in complete_u64_future, so a result nobody takes never enters
// the handle table.
FutureOutcome FutureOutcome::value(ObjectRef result) {
    FutureOutcome outcome;
    outcome.object = std::move(result);
    return outcome;
}

FutureOutcome FutureOutcome::error(const CoreError& error) {
    FutureOutcome outcome;
    outcome.code = PELMORA_CORE_CALL_ERROR;
    outcome.payload = OwnedBuffer::copy_of(error.lower());
    return outcome;
}

// Copies the bytes, so the message need only live for the call.
FutureOutcome FutureOutcome::internal(std::string_view message) {
    FutureOutcome outcome;
    outcome.code = PELMORA_CORE_CALL_INTERNAL;
    outcome.payload =
        OwnedBuffer::copy_of(std::span(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
    return outcome;
}

// ---- Future ----

// The running operation's cancellation, touched only on the runtime's thread.
struct Future::Run {
    boost::asio::cancellation_signal signal;
    bool ended = false;  // once ended the signal's handlers are gone with the operation
};

Future::Future(FutureKind kind, State state) : kind_(kind), state_(state) {}

Future::~Future() = default;

// Only stores the coroutine: an awaitable is lazy, so none of its body has run, and freeing an
// unpolled future just destroys the frame.
std::shared_ptr<Future> Future::pending(FutureKind kind, Operation operation) {
    std::shared_ptr<Future> future(new Future(kind, State::NotStarted));
    future->operation_.emplace(std::move(operation));
    return future;
}

std::shared_ptr<Future> Future::ready(FutureKind kind, FutureOutcome outcome) {
    std::shared_ptr<Future> future(new Future(kind, State::Finished));
    future->outcome_.emplace(std::move(outcome));
    return future;
}

// Decides under the lock and acts after it, so a callback may poll or free this same future
// without deadlock. For example, a first poll with data 7 starts the operation and stores 7; a
// second with data 8 calls 7 with "poll again" and stores 8; the end of the operation then calls
// 8.
void Future::poll(CoreFutureCallback callback, uint64_t data) {
    const Waker waker{callback, data};
    std::optional<Operation> to_start;
    std::optional<Waker> replaced;
    bool ready = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        switch (state_) {
            // Taken and Dropped answer ready too, so a late poll does not wait for an end that has
            // already passed.
            case State::Finished:
            case State::Taken:
            case State::Dropped: ready = true; break;
            case State::NotStarted:
                to_start = std::move(operation_);
                // Moving from an optional leaves it engaged, so it has to be reset as well.
                operation_.reset();
                run_ = std::make_shared<Run>();
                state_ = State::Running;
                // The starting poll stores its waker too, before start is called; otherwise an
                // operation that ended quickly would find nobody to call.
                [[fallthrough]];
            case State::Running:
                replaced = std::move(waker_);
                waker_ = waker;
                break;
        }
    }
    if (ready) {
        waker.call(PELMORA_CORE_POLL_READY);
        return;
    }
    if (replaced) replaced->call(PELMORA_CORE_POLL_AGAIN);
    if (to_start) start(std::move(*to_start));
}

void Future::start(Operation operation) {
    std::shared_ptr<Run> run;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        run = run_;
    }
    // The handlers share ownership of the future and its Run, so both outlive a free that comes
    // while the operation runs.
    post_to_runtime([self = shared_from_this(), run, operation = std::move(operation)]() mutable {
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            // Freed before it began: the operation never runs and goes with this handler.
            if (self->state_ == State::Dropped) return;
        }
        // The slot is bound here. A cancel from drop that runs before this handler finds nothing
        // bound and has no effect, but the state check above then stops the start; one that runs
        // later reaches the coroutine.
        boost::asio::co_spawn(
            runtime_executor(), std::move(operation),
            boost::asio::bind_cancellation_slot(run->signal.slot(),
                                                [self, run](std::exception_ptr error, FutureOutcome outcome) {
                                                    // Set before finish, so a cancel that drop has
                                                    // already posted sees the run is over and does not
                                                    // emit.
                                                    run->ended = true;
                                                    self->finish(error, std::move(outcome));
                                                }));
    });
}

// The state is Running or Dropped here, because an operation starts once and nothing else leaves
// Running. An exception that escapes the operation becomes an internal failure.
void Future::finish(std::exception_ptr error, FutureOutcome outcome) {
    if (error) outcome = FutureOutcome::internal(abort_message(error));
    std::optional<Waker> waker;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ == State::Dropped) {
            // Nobody takes it; `outcome` is released after the lock.
        } else {
            outcome_.emplace(std::move(outcome));
            state_ = State::Finished;
            waker = std::move(waker_);
            waker_.reset();
        }
    }
    // The outcome is already stored, so a callback that polls at once gets ready.
    if (waker) waker->call(PELMORA_CORE_POLL_AGAIN);
}

std::optional<FutureOutcome> Future::take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::Finished) return std::nullopt;
    // The change of state under the lock gives the outcome to one caller; a second gets nothing,
    // even from another thread.
    state_ = State::Taken;
    std::optional<FutureOutcome> outcome = std::move(outcome_);
    outcome_.reset();
    return outcome;
}

// The locals outside the lock's block receive what the future holds, so the coroutine frame and
// the outcome are destroyed after the lock is released.
void Future::drop() {
    std::optional<Waker> waker;
    std::optional<Operation> never_started;
    std::optional<FutureOutcome> untaken;
    std::shared_ptr<Run> run;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ == State::Running) run = run_;
        state_ = State::Dropped;
        waker = std::move(waker_);
        waker_.reset();
        never_started = std::move(operation_);
        operation_.reset();
        untaken = std::move(outcome_);
        outcome_.reset();
    }
    if (waker) waker->call(PELMORA_CORE_POLL_READY);
    if (run) {
        // A cancellation signal has no locking of its own, so the emit is posted to the thread
        // that runs the operation. Terminal is the type a spawned coroutine responds to by
        // default.
        post_to_runtime([run] {
            if (!run->ended) run->signal.emit(boost::asio::cancellation_type::terminal);
        });
    }
}

// ---- FutureTable ----

FutureTable& FutureTable::instance() {
    // Never destroyed: futures may still be freed while the process exits.
    static FutureTable* const table = new FutureTable;
    return *table;
}

uint64_t FutureTable::insert(std::shared_ptr<Future> future) {
    const auto handle = reinterpret_cast<uint64_t>(future.get());
    std::lock_guard<std::mutex> lock(mutex_);
    // The table's reference keeps the address in use until remove, so an entry already there
    // breaks the rule that an address names one future.
    if (!futures_.try_emplace(handle, std::move(future)).second) {
        fatal("two live futures at one address");
    }
    return handle;
}

std::shared_ptr<Future> FutureTable::find(uint64_t handle, FutureKind kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = futures_.find(handle);
    if (it == futures_.end() || it->second->kind() != kind) return nullptr;
    // The caller gets its own reference, so a free on another thread cannot destroy the future
    // while it is in use.
    return it->second;
}

std::shared_ptr<Future> FutureTable::remove(uint64_t handle, FutureKind kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = futures_.find(handle);
    if (it == futures_.end() || it->second->kind() != kind) return nullptr;
    // Moved out before the erase, so the future is not destroyed under the table's lock.
    std::shared_ptr<Future> future = std::move(it->second);
    futures_.erase(it);
    return future;
}

size_t FutureTable::size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return futures_.size();
}

// ---- The future exports ----

namespace {

std::string no_such_future(uint64_t handle, FutureKind kind) {
    return "future handle " + std::to_string(handle) + " is not a live " +
           std::string(future_kind_name(kind)) + " future";
}

// The outcome to hand back, or nothing with the status written.
std::optional<FutureOutcome> take_outcome(FutureKind kind, uint64_t handle, CallStatus* status) {
    require_status(status);
    std::shared_ptr<Future> future = FutureTable::instance().find(handle, kind);
    if (!future) {
        report_internal(status, no_such_future(handle, kind));
        return std::nullopt;
    }
    std::optional<FutureOutcome> outcome = future->take();
    if (!outcome) {
        // The future is still running, was already taken from, or was freed after the lookup.
        report_cancelled(status);
        return std::nullopt;
    }
    if (outcome->code != PELMORA_CORE_CALL_SUCCESS) {
        report(status, outcome->code, outcome->payload.release());
        return std::nullopt;
    }
    return outcome;
}

}  // namespace

void poll_future(FutureKind kind, uint64_t handle, CoreFutureCallback callback, uint64_t data) {
    std::shared_ptr<Future> future = FutureTable::instance().find(handle, kind);
    if (!future) {
        // Nothing to drive: the completion reports the stale handle.
        if (callback != nullptr) callback(data, PELMORA_CORE_POLL_READY);
        return;
    }
    future->poll(callback, data);
}

CoreBuffer complete_buffer_future(uint64_t handle, CallStatus* status) {
    std::optional<FutureOutcome> outcome = take_outcome(FutureKind::Buffer, handle, status);
    // The empty buffer only fills the return value; the status tells the failure.
    if (!outcome) return CoreBuffer{0, 0, nullptr};
    return outcome->payload.release();
}

uint64_t complete_u64_future(uint64_t handle, CallStatus* status) {
    std::optional<FutureOutcome> outcome = take_outcome(FutureKind::U64, handle, status);
    if (!outcome) return 0;
    if (!outcome->object) {
        report_internal(status, "the operation of a u64 future ended without an object");
        return 0;
    }
    // The caller now owns one counted reference. Insert refuses address 0, so the 0 returned on
    // failure is never a handle.
    return HandleTable::instance().insert(std::move(*outcome->object));
}

void complete_void_future(uint64_t handle, CallStatus* status) {
    (void)take_outcome(FutureKind::Void, handle, status);
}

void free_future(FutureKind kind, uint64_t handle) {
    // Removed before it is dropped, so later calls no longer find it and a second free does
    // nothing.
    std::shared_ptr<Future> future = FutureTable::instance().remove(handle, kind);
    if (future) future->drop();
}

}  // namespace pelmora::ffi
