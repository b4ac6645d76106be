// Every function the core exports through its C ABI, each mapped to the one operation it
// calls. The declarations, and the table the checksums come from, are pelmora_core.h's.
//
// A method export takes its object first with take_arg<T>(self, "self") (ObjectTraits<T>
// names the object's kind), then its arguments in order; a synchronous one runs in
// sync_export, an asynchronous one returns async_export<kind>(body) whose body ends in the
// operation's awaitable. See ffi/export_call.h.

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

using namespace pelmora::ffi;
using pelmora::SecretBytes;

namespace {

uint64_t clone_handle(uint64_t handle, ObjectKind kind, CallStatus* status) {
    return sync_export(status,
                       [&] { return checked(HandleTable::instance().clone(handle, kind)); });
}

void free_handle(uint64_t handle, ObjectKind kind, CallStatus* status) {
    sync_export(status, [&] { checked(HandleTable::instance().release(handle, kind)); });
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
            throw BoundaryFault("byte view with a negative length " + std::to_string(bytes.length));
        }
        if (bytes.length > 0 && bytes.data == nullptr) {
            throw BoundaryFault("byte view with a null data pointer and length " +
                                std::to_string(bytes.length));
        }
        if (bytes.length == 0) return empty_buffer();
        return copy_to_buffer(std::span(bytes.data, static_cast<size_t>(bytes.length)));
    });
}

void pelmora_core_buffer_free(CoreBuffer buffer, CallStatus* status) {
    sync_export(status, [&] {
        checked(check_buffer(buffer));
        release_buffer(buffer);
    });
}

// ---- Futures ----

void pelmora_core_future_poll_buffer(uint64_t future, CoreFutureCallback callback, uint64_t data) {
    poll_future(FutureKind::Buffer, future, callback, data);
}
void pelmora_core_future_poll_u64(uint64_t future, CoreFutureCallback callback, uint64_t data) {
    poll_future(FutureKind::U64, future, callback, data);
}
void pelmora_core_future_poll_void(uint64_t future, CoreFutureCallback callback, uint64_t data) {
    poll_future(FutureKind::Void, future, callback, data);
}

CoreBuffer pelmora_core_future_complete_buffer(uint64_t future, CallStatus* status) {
    return complete_buffer_future(future, status);
}
uint64_t pelmora_core_future_complete_u64(uint64_t future, CallStatus* status) {
    return complete_u64_future(future, status);
}
void pelmora_core_future_complete_void(uint64_t future, CallStatus* status) {
    complete_void_future(future, status);
}

void pelmora_core_future_free_buffer(uint64_t future) { free_future(FutureKind::Buffer, future); }
void pelmora_core_future_free_u64(uint64_t future) { free_future(FutureKind::U64, future); }
void pelmora_core_future_free_void(uint64_t future) { free_future(FutureKind::Void, future); }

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
    register_listener_callbacks(callbacks);
}

void pelmora_core_fn_method_coreeventlistener_on_event(uint64_t self, CoreBuffer json,
                                                       CallStatus* status) {
    OwnedBuffer json_arg(json);
    sync_export(status, [&] {
        auto listener = take_listener_arg(self, "self");
        const auto text = lift_arg<std::string>(json_arg, "json");
        // The operation declares no error: a failed delivery is an internal failure.
        checked(listener->on_event(text));
    });
}

// ---- Free functions ----

CoreBuffer pelmora_core_fn_func_device_key_generate(CallStatus* status) {
    return sync_export(status, [] { return pelmora::device_key_generate(); });
}

CoreBuffer pelmora_core_fn_func_device_id(CoreBuffer secret_bytes, CallStatus* status) {
    OwnedBuffer secret_arg(secret_bytes);
    return sync_export(status, [&] {
        const auto secret = lift_arg<SecretBytes>(secret_arg, "secret_bytes");
        return pelmora::device_id(secret.span());
    });
}

CoreBuffer pelmora_core_fn_func_device_public_b64(CoreBuffer secret_bytes, CallStatus* status) {
    OwnedBuffer secret_arg(secret_bytes);
    return sync_export(status, [&] {
        const auto secret = lift_arg<SecretBytes>(secret_arg, "secret_bytes");
        return pelmora::device_public_b64(secret.span());
    });
}

}  // extern "C"
