/*
 * Counts the references the application holds on core objects and keeps each object alive while
 * its count is above zero. A handle is used only as a lookup key, checked against the recorded
 * kind before its entry is touched. Inserting or cloning adds a reference, releasing or taking
 * removes one, and the entry goes with the last.
 */
#include "ffi/object_handles.h"

namespace pelmora::ffi {

std::string_view object_kind_name(ObjectKind kind) {
    switch (kind) {
        case ObjectKind::Account: return "Account";
        case ObjectKind::Core: return "Core";
        case ObjectKind::Tunnel: return "Tunnel";
        case ObjectKind::EventListener: return "CoreEventListener";
    }
    return "object";
}

HandleTable& HandleTable::instance() {
    // Never destroyed: handles may still be freed while the process exits.
    static HandleTable* const table = new HandleTable;
    return *table;
}

// The returned pointer stays good when the map rehashes but not once the entry is erased, so it
// must not be used after the lock is released.
Result<HandleTable::Entry*> HandleTable::find_locked(uint64_t handle, ObjectKind kind) {
    auto it = entries_.find(handle);
    if (it == entries_.end()) {
        return CoreError::protocol("handle " + std::to_string(handle) + " is not a live " +
                                   std::string(object_kind_name(kind)));
    }
    if (it->second.kind != kind) {
        return CoreError::protocol("handle " + std::to_string(handle) + " is not a live " +
                                   std::string(object_kind_name(kind)) + " (it names a " +
                                   std::string(object_kind_name(it->second.kind)) + ")");
    }
    return &it->second;
}

uint64_t HandleTable::insert(ObjectRef ref) {
    const auto handle = reinterpret_cast<uint64_t>(ref.object.get());
    if (handle == 0 || handle % 2 != 0) fatal("object handle of a null or odd address");
    std::lock_guard<std::mutex> lock(mutex_);
    // The entry starts without an object and with a count of 0, and the increment below serves
    // both cases: a first insert gives 1, a second insert of the same object gives 2 under the
    // same handle, and two releases are then needed.
    auto [it, inserted] = entries_.try_emplace(handle, Entry{ref.kind, ref.type, nullptr, 0});
    if (inserted) {
        it->second.object = std::move(ref.object);
    } else if (it->second.kind != ref.kind || it->second.type != ref.type) {
        fatal("two live objects of different types at one address");
    }
    ++it->second.references;
    return handle;
}

Result<uint64_t> HandleTable::clone(uint64_t handle, ObjectKind kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto entry = find_locked(handle, kind);
    if (!entry) return std::move(entry).error();
    ++(*entry)->references;
    return handle;
}

Result<void> HandleTable::release(uint64_t handle, ObjectKind kind) {
    std::shared_ptr<void> last;  // destroyed after the lock is released
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto entry = find_locked(handle, kind);
        if (!entry) return std::move(entry).error();
        if (--(*entry)->references == 0) {
            // Moved out first, because the erase would otherwise run the object's destructor under
            // the lock.
            last = std::move((*entry)->object);
            entries_.erase(handle);
        }
    }
    return success();
}

Result<std::shared_ptr<void>> HandleTable::take(uint64_t handle, ObjectKind kind, const void* type) {
    std::shared_ptr<void> object;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto entry = find_locked(handle, kind);
        if (!entry) return std::move(entry).error();
        // Checked before the count changes, so a refused take costs the caller no reference.
        if ((*entry)->type != type) {
            return CoreError::protocol("handle " + std::to_string(handle) + " names another type of " +
                                       std::string(object_kind_name(kind)));
        }
        // Copied, not moved: other references may remain and still need the entry's object.
        object = (*entry)->object;
        if (--(*entry)->references == 0) entries_.erase(handle);
    }
    return object;
}

size_t HandleTable::size() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts objects, not references: one object with three references counts as 1.
    return entries_.size();
}

}  // namespace pelmora::ffi
