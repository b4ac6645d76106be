/*
 * Drops the capabilities that bypass file permissions by rewriting the calling thread's effective
 * set through raw system calls. The constructor saves that set, and the destructor restores it
 * only if the constructor changed it, so both have to run on the same thread.
 */
#include "file_access.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace PelmoraKit::testing {
namespace {

bool getCapabilities(__user_cap_data_struct (&data)[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &header, data) == 0;
}

bool setCapabilities(__user_cap_data_struct (&data)[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capset, &header, data) == 0;
}

// Both capability numbers are below 32, so their bits lie in data[0].
constexpr uint32_t fileOverrides = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

}  // namespace

PermissionChecksApply::PermissionChecksApply() {
    __user_cap_data_struct data[2] = {};
    if (!getCapabilities(data)) return;
    savedEffective_[0] = data[0].effective;
    savedEffective_[1] = data[1].effective;
    if ((data[0].effective & fileOverrides) == 0) {
        active_ = true;
        return;
    }
    // The permitted set keeps both bits, which is what lets the destructor raise them again.
    data[0].effective &= ~fileOverrides;
    changed_ = setCapabilities(data);
    active_ = changed_;
}

PermissionChecksApply::~PermissionChecksApply() {
    if (!changed_) return;
    __user_cap_data_struct data[2] = {};
    if (!getCapabilities(data)) return;
    data[0].effective = savedEffective_[0];
    data[1].effective = savedEffective_[1];
    setCapabilities(data);
}

}  // namespace PelmoraKit::testing
