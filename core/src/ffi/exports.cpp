// Every function the core exports through its C ABI, each mapped to the one operation it
// calls. The declarations, and the table the checksums come from, are pelmora_core.h's.

#include "pelmora_core.h"

#include <span>

#include "ffi/call_status.h"
#include "ffi/core_buffer.h"
#include "ffi/event_listener.h"
#include "ffi/export_call.h"
#include "ffi/future.h"
#include "ffi/object_handles.h"
#include "identity.h"
#include "pelmora_core_contract.h"
#include "util/secret_bytes.h"

using pelmora::SecretBytes;
using pelmora::ffi::FutureKind;
using pelmora::ffi::ObjectKind;
using pelmora::ffi::OwnedBuffer;
using pelmora::ffi::sync_export;

namespace {

uint64_t clone_handle(uint64_t handle, ObjectKind kind, CallStatus* status) {
    return sync_export(status, [&] {
        auto cloned = pelmora::ffi::HandleTable::instance().clone(handle, kind);
        if (!cloned) throw pelmora::ffi::BoundaryFault(cloned.error().text());
        return *cloned;
    });
}

void free_handle(uint64_t handle, ObjectKind kind, CallStatus* status) {
    sync_export(status, [&] {
        auto released = pelmora::ffi::HandleTable::instance().release(handle, kind);
        if (!released) throw pelmora::ffi::BoundaryFault(released.error().text());
    });
}

}  // namespace

extern "C" {

// ---- Contract ----

uint32_t pelmora_core_contract_version(void) { return pelmora::contract::kContractVersion; }

#define PELMORA_CORE_DEFINE_CHECKSUM(name, result, parameters, wire)                \
    uint16_t pelmora_core_checksum_##name(void) {                                   \
        static constexpr uint16_t checksum = pelmora::contract::signature_checksum( \
            PELMORA_CORE_SIGNATURE(name, result, parameters, wire));                \
        return checksum;                                                            \
    }
PELMORA_CORE_FUNCTION_EXPORTS(PELMORA_CORE_DEFINE_CHECKSUM)
#undef PELMORA_CORE_DEFINE_CHECKSUM

// ---- Buffers ----

CoreBuffer pelmora_core_buffer_from_bytes(ByteView bytes, CallStatus* status) {
    return sync_export(status, [&] {
        if (bytes.length < 0) {
            throw pelmora::ffi::BoundaryFault("byte view with a negative length " +
                                              std::to_string(bytes.length));
        }
        if (bytes.length > 0 && bytes.data == nullptr) {
            throw pelmora::ffi::BoundaryFault("byte view with a null data pointer and length " +
                                              std::to_string(bytes.length));
        }
        if (bytes.length == 0) return pelmora::ffi::empty_buffer();
        return pelmora::ffi::copy_to_buffer(
            std::span(bytes.data, static_cast<size_t>(bytes.length)));
    });
}

void pelmora_core_buffer_free(CoreBuffer buffer, CallStatus* status) {
    sync_export(status, [&] {
        if (auto valid = pelmora::ffi::check_buffer(buffer); !valid) {
            throw pelmora::ffi::BoundaryFault(valid.error().text());
        }
        pelmora::ffi::release_buffer(buffer);
    });
}

// ---- Futures ----

void pelmora_core_future_poll_buffer(uint64_t future, CoreFutureCallback callback, uint64_t data) {
    pelmora::ffi::poll_future(FutureKind::Buffer, future, callback, data);
}
void pelmora_core_future_poll_u64(uint64_t future, CoreFutureCallback callback, uint64_t data) {
    pelmora::ffi::poll_future(FutureKind::U64, future, callback, data);
}
void pelmora_core_future_poll_void(uint64_t future, CoreFutureCallback callback, uint64_t data) {
    pelmora::ffi::poll_future(FutureKind::Void, future, callback, data);
}

CoreBuffer pelmora_core_future_complete_buffer(uint64_t future, CallStatus* status) {
    return pelmora::ffi::complete_buffer_future(future, status);
}
uint64_t pelmora_core_future_complete_u64(uint64_t future, CallStatus* status) {
    return pelmora::ffi::complete_u64_future(future, status);
}
void pelmora_core_future_complete_void(uint64_t future, CallStatus* status) {
    pelmora::ffi::complete_void_future(future, status);
}

void pelmora_core_future_free_buffer(uint64_t future) {
    pelmora::ffi::free_future(FutureKind::Buffer, future);
}
void pelmora_core_future_free_u64(uint64_t future) {
    pelmora::ffi::free_future(FutureKind::U64, future);
}
void pelmora_core_future_free_void(uint64_t future) {
    pelmora::ffi::free_future(FutureKind::Void, future);
}

// ---- Object handles ----

uint64_t pelmora_core_fn_clone_account(uint64_t handle, CallStatus* status) {
    return clone_handle(handle, ObjectKind::Account, status);
}
uint64_t pelmora_core_fn_clone_core(uint64_t handle, CallStatus* status) {
    return clone_handle(handle, ObjectKind::Core, status);
}
uint64_t pelmora_core_fn_clone_tunnel(uint64_t handle, CallStatus* status) {
    return clone_handle(handle, ObjectKind::Tunnel, status);
}
uint64_t pelmora_core_fn_clone_coreeventlistener(uint64_t handle, CallStatus* status) {
    return clone_handle(handle, ObjectKind::EventListener, status);
}

void pelmora_core_fn_free_account(uint64_t handle, CallStatus* status) {
    free_handle(handle, ObjectKind::Account, status);
}
void pelmora_core_fn_free_core(uint64_t handle, CallStatus* status) {
    free_handle(handle, ObjectKind::Core, status);
}
void pelmora_core_fn_free_tunnel(uint64_t handle, CallStatus* status) {
    free_handle(handle, ObjectKind::Tunnel, status);
}
void pelmora_core_fn_free_coreeventlistener(uint64_t handle, CallStatus* status) {
    free_handle(handle, ObjectKind::EventListener, status);
}

// ---- Listeners ----

void pelmora_core_fn_init_callback_vtable_coreeventlistener(
    const CoreEventListenerCallbacks* callbacks) {
    pelmora::ffi::register_listener_callbacks(callbacks);
}

void pelmora_core_fn_method_coreeventlistener_on_event(uint64_t self, CoreBuffer json,
                                                       CallStatus* status) {
    OwnedBuffer json_arg(json);
    sync_export(status, [&] {
        auto listener = pelmora::ffi::take_listener_arg(self, "self");
        const auto text = pelmora::ffi::lift_arg<std::string>(json_arg, "json");
        // The operation declares no error: a failed delivery is an internal failure.
        if (auto delivered = listener->on_event(text); !delivered) {
            throw pelmora::ffi::BoundaryFault(delivered.error().text());
        }
    });
}

// ---- Free functions ----

CoreBuffer pelmora_core_fn_func_device_key_generate(CallStatus* status) {
    return sync_export(status, [] { return pelmora::device_key_generate(); });
}

CoreBuffer pelmora_core_fn_func_device_id(CoreBuffer secret_bytes, CallStatus* status) {
    OwnedBuffer secret_arg(secret_bytes);
    return sync_export(status, [&] {
        const auto secret = pelmora::ffi::lift_arg<SecretBytes>(secret_arg, "secret_bytes");
        return pelmora::device_id(secret.span());
    });
}

CoreBuffer pelmora_core_fn_func_device_public_b64(CoreBuffer secret_bytes, CallStatus* status) {
    OwnedBuffer secret_arg(secret_bytes);
    return sync_export(status, [&] {
        const auto secret = pelmora::ffi::lift_arg<SecretBytes>(secret_arg, "secret_bytes");
        return pelmora::device_public_b64(secret.span());
    });
}

}  // extern "C"
