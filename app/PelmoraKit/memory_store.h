#pragma once
// Secrets kept in this process's memory only, for tests and tools; the application itself
// never builds one. Safe to share between threads.

#include <QHash>

#include <mutex>

#include "secret_store.h"

namespace PelmoraKit {

class MemoryStore final : public SecretStore {
public:
    MemoryStore() = default;

    // Never unavailable.
    [[nodiscard]] SecretRead read(const QString& key) override;
    // Never throws.
    void set(const QString& key, const std::optional<QByteArray>& value) override;

private:
    std::mutex lock_;
    QHash<QString, QByteArray> items_;  // guarded by lock_
};

}  // namespace PelmoraKit
