#pragma once
// Makes the file-permission checks of the kernel apply to the calling thread, for tests that
// need a file or directory the process really cannot read. Tests run as root, and root passes
// every permission check through its capabilities CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH;
// this drops both from the calling thread's effective set (Linux keeps capabilities per
// thread) and raises them again when it goes away. Without those capabilities it does nothing.

#include <cstdint>

namespace PelmoraKit::testing {

class PermissionChecksApply {
public:
    PermissionChecksApply();
    PermissionChecksApply(const PermissionChecksApply&) = delete;
    PermissionChecksApply& operator=(const PermissionChecksApply&) = delete;
    ~PermissionChecksApply();

    // Whether the thread now meets the permission bits (false only when capset failed).
    [[nodiscard]] bool active() const { return active_; }

private:
    uint32_t savedEffective_[2] = {0, 0};
    bool changed_ = false;
    bool active_ = false;
};

}  // namespace PelmoraKit::testing
