#pragma once
// Event listeners across the call boundary. The core's event watch reports to a
// `CoreEventListener`; the application's listeners are named by odd handles and reached
// through the callback table it registers, listener objects of the core by even object
// handles.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ffi/object_handles.h"
#include "pelmora_core.h"

namespace pelmora {

// Receives the event texts of a `Core`'s event watch, one at a time, on the runtime's thread.
class CoreEventListener {
public:
    virtual ~CoreEventListener() = default;
    // Delivers one event text. A failure (its text says why) ends the watch that delivered it.
    [[nodiscard]] virtual Result<void> on_event(const std::string& json) = 0;
};

namespace ffi {

template <>
struct ObjectTraits<CoreEventListener> {
    static constexpr ObjectKind kind = ObjectKind::EventListener;
};

// Stores a copy of the application's callback table for every later call; a null pointer
// leaves the table unset.
void register_listener_callbacks(const CoreEventListenerCallbacks* callbacks);

// An application listener: owns one odd handle and gives it back through the table's `free`
// exactly once, when the last holder lets go.
class ForeignEventListener final : public CoreEventListener {
public:
    explicit ForeignEventListener(uint64_t handle) : handle_(handle) {}
    ~ForeignEventListener() override;
    ForeignEventListener(const ForeignEventListener&) = delete;
    ForeignEventListener& operator=(const ForeignEventListener&) = delete;

    [[nodiscard]] uint64_t handle() const { return handle_; }

    // The text goes to the application's `on_event` in a buffer it then owns; a status other
    // than 0 comes back as the failure, carrying the application's message.
    [[nodiscard]] Result<void> on_event(const std::string& json) override;

private:
    const uint64_t handle_;
};

// The listener a listener handle names, taking over the reference it carries: an odd handle
// is wrapped, an even one must be a live listener object of the core.
[[nodiscard]] Result<std::shared_ptr<CoreEventListener>> listener_from_handle(uint64_t handle);

}  // namespace ffi
}  // namespace pelmora
