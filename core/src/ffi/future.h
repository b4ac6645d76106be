#pragma once
// The core's future of one asynchronous boundary call, as the application drives it: poll
// until the callback reports ready, complete once, free once.
//
// - Nothing of the operation runs before the first poll. The first poll starts it on the
//   core's runtime, where it runs to its end; when it ends the runtime's thread calls the
//   waiting callback with "poll again".
// - A poll of a finished future calls its callback with "ready" before returning. A poll of a
//   running one stores its callback, which is then called exactly once: with "poll again"
//   when the operation ends, when a later poll replaces it, or with "ready" when the future
//   is freed.
// - Complete takes the outcome once; completing before the end or a second time has nothing
//   to take (status 3).
// - Free drops the operation where it stands: it is cancelled on the runtime (its waits end
//   with operation_aborted) and its frame, with the object references and arguments it holds,
//   is destroyed; a result not taken goes with it.
// - No callback is called while the future's lock is held.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "ffi/core_buffer.h"
#include "ffi/object_handles.h"
#include "pelmora_core.h"

namespace pelmora::ffi {

// What a future's completion hands back.
enum class FutureKind : uint8_t {
    Buffer,  // a result carried in a buffer
    U64,     // an object handle
    Void,    // no result
};

[[nodiscard]] std::string_view future_kind_name(FutureKind kind);

// The stored end of an operation, as complete reports it.
struct FutureOutcome {
    int8_t code = PELMORA_CORE_CALL_SUCCESS;
    OwnedBuffer payload;              // code 0: the result buffer; 1: the CoreError; 2: the message
    std::optional<ObjectRef> object;  // code 0 of a u64 future: the object its handle will name

    static FutureOutcome success() { return {}; }
    static FutureOutcome value(OwnedBuffer result);
    static FutureOutcome value(ObjectRef result);
    static FutureOutcome error(const CoreError& error);
    static FutureOutcome internal(std::string_view message);
};

class Future : public std::enable_shared_from_this<Future> {
public:
    using Operation = boost::asio::awaitable<FutureOutcome>;

    // A future whose operation starts at its first poll.
    [[nodiscard]] static std::shared_ptr<Future> pending(FutureKind kind, Operation operation);
    // A future that is finished from the start (an argument that could not be read).
    [[nodiscard]] static std::shared_ptr<Future> ready(FutureKind kind, FutureOutcome outcome);

    ~Future();
    Future(const Future&) = delete;
    Future& operator=(const Future&) = delete;

    [[nodiscard]] FutureKind kind() const { return kind_; }

    void poll(CoreFutureCallback callback, uint64_t data);
    // The outcome, once; nothing before the operation has ended or after it was taken.
    [[nodiscard]] std::optional<FutureOutcome> take();
    // Ends the future (the free export).
    void drop();

private:
    enum class State { NotStarted, Running, Finished, Taken, Dropped };

    struct Waker {
        CoreFutureCallback callback;
        uint64_t data;
        void call(int8_t code) const {
            if (callback != nullptr) callback(data, code);
        }
    };

    Future(FutureKind kind, State state);
    void start(Operation operation);
    // On the runtime's thread, when the operation has ended.
    void finish(std::exception_ptr error, FutureOutcome outcome);

    struct Run;

    const FutureKind kind_;
    std::mutex mutex_;
    State state_;                           // guarded by mutex_
    std::optional<Operation> operation_;    // guarded by mutex_; until it starts
    std::optional<FutureOutcome> outcome_;  // guarded by mutex_
    std::optional<Waker> waker_;            // guarded by mutex_
    std::shared_ptr<Run> run_;              // guarded by mutex_; made when the operation starts
};

// The live futures, by handle (the future's address). A handle that is not in the table, or
// is used with the exports of another result kind, is answered without touching memory: a
// poll reports ready, a completion reports an internal failure, a free does nothing.
class FutureTable {
public:
    static FutureTable& instance();

    [[nodiscard]] uint64_t insert(std::shared_ptr<Future> future);
    [[nodiscard]] std::shared_ptr<Future> find(uint64_t handle, FutureKind kind);
    [[nodiscard]] std::shared_ptr<Future> remove(uint64_t handle, FutureKind kind);

    // Futures currently live, for tests.
    [[nodiscard]] size_t size();

private:
    FutureTable() = default;

    std::mutex mutex_;
    std::unordered_map<uint64_t, std::shared_ptr<Future>> futures_;  // guarded by mutex_
};

// The bodies of the future exports.
void poll_future(FutureKind kind, uint64_t handle, CoreFutureCallback callback, uint64_t data);
[[nodiscard]] CoreBuffer complete_buffer_future(uint64_t handle, CallStatus* status);
[[nodiscard]] uint64_t complete_u64_future(uint64_t handle, CallStatus* status);
void complete_void_future(uint64_t handle, CallStatus* status);
void free_future(FutureKind kind, uint64_t handle);

}  // namespace pelmora::ffi
