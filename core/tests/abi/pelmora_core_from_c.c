/* The C ABI as a C11 program sees it: the layout of its records and one call, for
 * ffi_abi_test to compare with what C++ sees. */

#include <stddef.h>

#include "pelmora_core.h"

size_t c_layout[] = {
    sizeof(CoreBuffer),
    offsetof(CoreBuffer, capacity),
    offsetof(CoreBuffer, length),
    offsetof(CoreBuffer, data),
    sizeof(ByteView),
    offsetof(ByteView, length),
    offsetof(ByteView, data),
    sizeof(CallStatus),
    offsetof(CallStatus, code),
    offsetof(CallStatus, error),
    sizeof(CoreEventListenerCallbacks),
    offsetof(CoreEventListenerCallbacks, free),
    offsetof(CoreEventListenerCallbacks, clone),
    offsetof(CoreEventListenerCallbacks, on_event),
};

size_t c_layout_count = sizeof(c_layout) / sizeof(c_layout[0]);

uint32_t contract_version_from_c(void) { return pelmora_core_contract_version(); }
