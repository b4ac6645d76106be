/*
 * Delivers the core's events to the application's listeners through one callback table for the
 * whole process. Registration copies the table into a locked cell, and a delivery or a release
 * takes its own copy first, so a callback runs without the lock held. Each event text leaves in a
 * fresh buffer, and the status that comes back decides between success and a failure with the
 * application's message.
 */
#include "ffi/event_listener.h"

#include <mutex>
#include <optional>
#include <span>

#include "ffi/core_buffer.h"

namespace pelmora {

namespace ffi {

namespace {

class CallbackCell {
public:
    void store(const CoreEventListenerCallbacks* callbacks) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (callbacks == nullptr) {
            table_.reset();
        } else {
            table_ = *callbacks;
        }
    }
    std::optional<CoreEventListenerCallbacks> load() {
        std::lock_guard<std::mutex> lock(mutex_);
        return table_;
    }

private:
    std::mutex mutex_;
    std::optional<CoreEventListenerCallbacks> table_;  // guarded by mutex_
};

CallbackCell& callback_cell() {
    // Never deleted, so a listener destroyed during process exit can still load the table.
    static CallbackCell* const cell = new CallbackCell;
    return *cell;
}

// The message the application left in a failed status; the buffer is released.
std::string status_message(CallStatus& status) {
    OwnedBuffer error(status.error);
    // The owner above now holds the buffer; clearing the field keeps it from being released twice.
    status.error = empty_buffer();
    auto bytes = error.bytes();
    std::string message = "the event listener failed (status " + std::to_string(status.code) + ")";
    if (!bytes) return message + ", with a broken message buffer: " + bytes.error().text();
    if (bytes->empty()) return message;
    return message + ": " + std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

}  // namespace

void register_listener_callbacks(const CoreEventListenerCallbacks* callbacks) {
    callback_cell().store(callbacks);
}

ForeignEventListener::~ForeignEventListener() {
    const auto table = callback_cell().load();
    if (table && table->free != nullptr) table->free(handle_);
}

Result<void> ForeignEventListener::on_event(const std::string& json) {
    const auto table = callback_cell().load();
    if (!table || table->on_event == nullptr) {
        return CoreError::protocol("the foreign callback table is not set");
    }
    // The callback owns this buffer from the call on, so no OwnedBuffer holds it here.
    CoreBuffer text = copy_to_buffer(std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
    CallStatus status{PELMORA_CORE_CALL_SUCCESS, empty_buffer()};
    uint8_t unused_return = 0;
    table->on_event(handle_, text, &unused_return, &status);
    if (status.code == PELMORA_CORE_CALL_SUCCESS) {
        // A buffer left there all the same would otherwise never be released.
        OwnedBuffer stray(status.error);
        return success();
    }
    return CoreError::protocol(status_message(status));
}

Result<std::shared_ptr<CoreEventListener>> listener_from_handle(uint64_t handle) {
    // Handle 7 is wrapped without a lookup; handle 8 is looked up as an object of the core.
    if (handle % 2 == 1) {
        return std::shared_ptr<CoreEventListener>(std::make_shared<ForeignEventListener>(handle));
    }
    return take_object<CoreEventListener>(handle);
}

}  // namespace ffi
}  // namespace pelmora
