/*
 * Connects core events with application listeners. passListener gives the core a number for a
 * listener; the core then clones, calls and frees it by that number through the callback functions
 * near the end, and ListenerTable maps the number back to the object. QueuedEventListener posts
 * the event on to its receiver, and CoreEventListenerImpl forwards events to a listener the core
 * holds.
 */
#include "PelmoraCore/event_listener.h"

#include <QMetaObject>

#include "PelmoraCore/boundary_call.h"
#include "PelmoraCore/contract_check.h"
#include "PelmoraCore/core_exports.h"

namespace PelmoraCore {

// ---- CoreEventListenerImpl ----

CoreEventListenerImpl::~CoreEventListenerImpl() {
    detail::freeHandleWith(handle_, &pelmora_core_fn_free_coreeventlistener, "CoreEventListenerImpl.free");
}

uint64_t CoreEventListenerImpl::cloneHandle() {
    return detail::cloneHandleWith(handle_, &pelmora_core_fn_clone_coreeventlistener,
                                   "CoreEventListenerImpl.cloneHandle");
}

void CoreEventListenerImpl::onEvent(const QString& json) {
    detail::noThrow("CoreEventListenerImpl.onEvent", [&] {
        detail::ensureInitialized();
        auto* call = PELMORA_CORE_EXPORT(method_coreeventlistener_on_event);
        auto jsonArg = detail::lowerText(json);
        const uint64_t self = cloneHandle();
        detail::callExport(detail::Throws::nothing,
                           [&](CallStatus* status) { call(self, jsonArg.release(), status); });
    });
}

// ---- QueuedEventListener ----

QueuedEventListener::QueuedEventListener(QObject* receiver, Handler handler)
    : target_(std::make_shared<Target>()) {
    // The target is shared by this listener, the destroyed handler and each posted call, so it
    // outlives whichever of them goes first.
    target_->receiver = receiver;
    target_->handler = std::move(handler);
    // Direct: runs inside the receiver's destruction, before its posted calls are discarded.
    QObject::connect(receiver, &QObject::destroyed, [target = target_] {
        // Waits for an onEvent that is posting right now; events after this find no receiver and
        // are dropped.
        std::lock_guard<std::mutex> lock(target->mutex);
        target->receiver = nullptr;
    });
}

void QueuedEventListener::onEvent(const QString& json) {
    // Held across the posting, so the receiver cannot finish being destroyed between the null test
    // and invokeMethod. The handler itself runs later, without this lock.
    std::lock_guard<std::mutex> lock(target_->mutex);
    if (target_->receiver == nullptr) return;
    // Queued calls to one receiver run in the order they were posted.
    QMetaObject::invokeMethod(
        target_->receiver, [target = target_, json] { target->handler(json); }, Qt::QueuedConnection);
}

namespace detail {

// ---- Listener table ----

ListenerTable& ListenerTable::instance() {
    // Never deleted, so a callback that arrives while the process exits still finds a live table.
    static ListenerTable* const table = new ListenerTable;
    return *table;
}

uint64_t ListenerTable::insert(std::shared_ptr<CoreEventListener> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t handle = next_;
    // insert and clone draw from this one counter, so their numbers do not collide; after 7 comes
    // 9, which keeps the parity next_ started with.
    next_ += 2;
    listeners_.emplace(handle, std::move(listener));
    return handle;
}

std::optional<uint64_t> ListenerTable::clone(uint64_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = listeners_.find(handle);
    if (found == listeners_.end()) return std::nullopt;
    const uint64_t copy = next_;
    next_ += 2;
    // The copy shares the listener but is a separate entry: with handles 7 and 9 on one listener,
    // removing 7 leaves it alive through 9.
    auto listener = found->second;
    listeners_.emplace(copy, std::move(listener));
    return copy;
}

std::shared_ptr<CoreEventListener> ListenerTable::find(uint64_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = listeners_.find(handle);
    // The caller gets its own reference, so the listener stays alive during a call even if its
    // handle is removed meanwhile.
    return found == listeners_.end() ? nullptr : found->second;
}

bool ListenerTable::remove(uint64_t handle) {
    // Locals are destroyed in reverse order, so the lock goes first. A listener whose destructor
    // used this table would otherwise block on the mutex.
    std::shared_ptr<CoreEventListener> removed;  // destroyed after the lock
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = listeners_.find(handle);
    if (found == listeners_.end()) return false;
    removed = std::move(found->second);
    listeners_.erase(found);
    return true;
}

size_t ListenerTable::size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return listeners_.size();
}

uint64_t passListener(const std::shared_ptr<CoreEventListener>& listener) {
    // A listener that wraps a core handle goes back as a clone of that handle, without an entry in
    // the table.
    if (auto* core = dynamic_cast<CoreEventListenerImpl*>(listener.get())) {
        return core->cloneHandle();
    }
    return ListenerTable::instance().insert(listener);
}

QString staleListenerText(uint64_t handle) {
    return QStringLiteral("listener handle %1 is not in the listener table").arg(handle);
}

// ---- Callback table ----

namespace {

// Status 2 with `message`; the status keeps its empty buffer when no buffer can be made.
void failDelivery(CallStatus* status, const QString& message) noexcept {
    if (status == nullptr) return;
    status->code = PELMORA_CORE_CALL_INTERNAL;
    try {
        status->error = bufferFromBytes(message.toUtf8()).release();
    } catch (...) {}
}

// Freeing a handle that is not in the table is ignored, while cloning one stops the process.
void listenerFree(uint64_t handle) { (void)ListenerTable::instance().remove(handle); }

uint64_t listenerClone(uint64_t handle) {
    const auto copy = ListenerTable::instance().clone(handle);
    if (!copy) {
        stopProcess(
            QStringLiteral("PelmoraCore: the core cloned a listener: %1").arg(staleListenerText(handle)));
    }
    return *copy;
}

void listenerOnEvent(uint64_t handle, CoreBuffer json, void*, CallStatus* status) {
    try {
        // Owns the buffer before the lookup, so the early return and the exceptions below free it
        // too.
        OwnedCoreBuffer owned(json);
        const auto listener = ListenerTable::instance().find(handle);
        if (!listener) {
            failDelivery(status, staleListenerText(handle));
            return;
        }
        // liftText takes the owner, so the buffer is already freed when the listener runs.
        const QString text = liftText(std::move(owned));
        listener->onEvent(text);
    } catch (const std::exception& failure) {
        failDelivery(status,
                     QStringLiteral("delivering an event failed: %1").arg(QString::fromUtf8(failure.what())));
    } catch (...) {
        failDelivery(status, QStringLiteral("delivering an event failed"));
    }
}

}  // namespace

const CoreEventListenerCallbacks& listenerCallbacks() {
    // Static storage keeps the address registered with the core valid after initializationResult()
    // has returned.
    static const CoreEventListenerCallbacks callbacks{&listenerFree, &listenerClone, &listenerOnEvent};
    return callbacks;
}

}  // namespace detail
}  // namespace PelmoraCore
