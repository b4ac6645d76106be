#pragma once
// Object handles of the call boundary: every core object the application holds is named by
// the 64-bit address of the object, and every handle value the application holds stands for
// one counted reference. The table of live handles records each object's kind and type, so a
// handle that is not live, or names an object of another kind, is refused by name instead of
// being used as an address.
//
// A type crosses the boundary once it names its kind:
//   template <> struct ObjectTraits<Tunnel> { static constexpr ObjectKind kind =
//   ObjectKind::Tunnel; };

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"

namespace pelmora::ffi {

enum class ObjectKind : uint8_t {
    Account,
    Core,
    Tunnel,
    EventListener,  // a listener object of the core
};

[[nodiscard]] std::string_view object_kind_name(ObjectKind kind);

template <typename T>
struct ObjectTraits;

namespace detail {

// One address per type, to tell two types of one kind apart.
template <typename T>
const void* type_tag() {
    static const char tag = 0;
    return &tag;
}

}  // namespace detail

// A reference to an object on its way out through the boundary, not yet named by a handle.
struct ObjectRef {
    ObjectKind kind;
    const void* type;
    std::shared_ptr<void> object;

    template <typename T>
    static ObjectRef of(std::shared_ptr<T> object) {
        return ObjectRef{ObjectTraits<T>::kind, detail::type_tag<T>(),
                         std::shared_ptr<void>(std::move(object))};
    }
};

// The process-wide table of live handles. Objects are released outside its lock, so a
// destructor may call back into the application or the table.
class HandleTable {
public:
    static HandleTable& instance();

    // Names the object by a handle carrying one new reference.
    [[nodiscard]] uint64_t insert(ObjectRef ref);
    // One more reference to the object the handle names; the same value.
    [[nodiscard]] Result<uint64_t> clone(uint64_t handle, ObjectKind kind);
    // Drops one reference; the last one destroys the object unless someone else holds it.
    [[nodiscard]] Result<void> release(uint64_t handle, ObjectKind kind);
    // Consumes one reference and hands over the object it named.
    [[nodiscard]] Result<std::shared_ptr<void>> take(uint64_t handle, ObjectKind kind, const void* type);

    // Handles currently live, for tests.
    [[nodiscard]] size_t size();

private:
    struct Entry {
        ObjectKind kind;
        const void* type;
        std::shared_ptr<void> object;
        uint64_t references = 0;
    };

    HandleTable() = default;
    // The entry of a live handle of this kind, or the fault; call with the lock held.
    Result<Entry*> find_locked(uint64_t handle, ObjectKind kind);

    std::mutex mutex_;
    std::unordered_map<uint64_t, Entry> entries_;  // guarded by mutex_
};

// Consumes one reference through `handle`, which must name a live T.
template <typename T>
[[nodiscard]] Result<std::shared_ptr<T>> take_object(uint64_t handle) {
    auto object = HandleTable::instance().take(handle, ObjectTraits<T>::kind, detail::type_tag<T>());
    if (!object) return std::move(object).error();
    return std::static_pointer_cast<T>(std::move(object).value());
}

}  // namespace pelmora::ffi
