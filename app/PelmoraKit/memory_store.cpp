/*
 * Keeps secrets in a hash, with one mutex held across each read or write.
 */
#include "memory_store.h"

namespace PelmoraKit {

SecretRead MemoryStore::read(const QString& key) {
    const std::lock_guard guard(lock_);
    const auto item = items_.constFind(key);
    if (item == items_.constEnd()) return SecretRead::absent();
    return SecretRead::found(*item);
}

void MemoryStore::set(const QString& key, const std::optional<QByteArray>& value) {
    const std::lock_guard guard(lock_);
    // An empty byte array is still a value and is stored; only none removes the key.
    if (value)
        items_.insert(key, *value);
    else
        items_.remove(key);
}

}  // namespace PelmoraKit
