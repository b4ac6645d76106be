#pragma once
// Event listeners: how the core reports the events of a `Core`'s event watch.
//
// The core calls `onEvent` with one event text at a time, synchronously, on a thread of its
// own; it must not block for long. QueuedEventListener hands each text on to a receiver's
// thread, in the order the core delivered them.
//
// An application listener passed to the core is kept in the listener table under an odd
// handle until the core calls `free` of the callback table for it; the core's `clone` adds
// one more entry for the same listener. CoreEventListenerImpl stands for a listener object of
// the core itself (an even handle).

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "PelmoraCore/object_handle.h"
#include "pelmora_core.h"

namespace PelmoraCore {

class CoreEventListener {
public:
    virtual ~CoreEventListener() = default;
    // One event text; called on a core thread.
    virtual void onEvent(const QString& json) = 0;
};

// A listener object that lives in the core.
class CoreEventListenerImpl : public CoreEventListener {
public:
    CoreEventListenerImpl(UnsafeFromHandle, uint64_t handle) : handle_(handle) {}
    explicit CoreEventListenerImpl(NoHandle) {}
    ~CoreEventListenerImpl() override;
    CoreEventListenerImpl(const CoreEventListenerImpl&) = delete;
    CoreEventListenerImpl& operator=(const CoreEventListenerImpl&) = delete;

    [[nodiscard]] uint64_t handle() const { return handle_; }
    [[nodiscard]] virtual uint64_t cloneHandle();
    void onEvent(const QString& json) override;

private:
    const uint64_t handle_ = 0;
};

// Hands each event text to `handler` on the thread of `receiver`, in delivery order. Texts
// that arrive after `receiver` is destroyed are dropped.
class QueuedEventListener final : public CoreEventListener {
public:
    using Handler = std::function<void(const QString& json)>;

    QueuedEventListener(QObject* receiver, Handler handler);
    void onEvent(const QString& json) override;

private:
    struct Target {
        std::mutex mutex;
        QObject* receiver;  // guarded by mutex; null once the receiver is destroyed
        Handler handler;    // set once, called on the receiver's thread
    };
    std::shared_ptr<Target> target_;
};

namespace detail {

// The application listeners the core holds, by odd handle (the listener table).
class ListenerTable {
public:
    static ListenerTable& instance();

    [[nodiscard]] uint64_t insert(std::shared_ptr<CoreEventListener> listener);
    // The same listener under a fresh handle; nothing for a handle not in the table.
    [[nodiscard]] std::optional<uint64_t> clone(uint64_t handle);
    [[nodiscard]] std::shared_ptr<CoreEventListener> find(uint64_t handle);
    // False for a handle not in the table.
    bool remove(uint64_t handle);
    [[nodiscard]] size_t size();

private:
    ListenerTable() = default;

    std::mutex mutex_;
    uint64_t next_ = 1;                                                           // guarded by mutex_
    std::unordered_map<uint64_t, std::shared_ptr<CoreEventListener>> listeners_;  // guarded by mutex_
};

// The handle a listener crosses the boundary as: a clone of a core listener's own handle, or
// a new entry of the listener table.
[[nodiscard]] uint64_t passListener(const std::shared_ptr<CoreEventListener>& listener);

// The callback table registered with the core: free, clone and on_event over the listener
// table. Lives for the whole process.
[[nodiscard]] const CoreEventListenerCallbacks& listenerCallbacks();

// The broken-contract text for a listener handle that is not in the table.
[[nodiscard]] QString staleListenerText(uint64_t handle);

}  // namespace detail
}  // namespace PelmoraCore
