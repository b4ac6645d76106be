#ifndef PELMORA_CORE_H
#define PELMORA_CORE_H
/*
 * The core library's C ABI (C11): the only door between the application and the core.
 *
 * What crosses: plain scalars, 64-bit handles (of core objects, of pending calls, of the
 * application's event listeners) and byte buffers of serialised values.
 *
 * Handles. An object handle names one counted reference to an `Account`, `Core`, `Tunnel` or
 * core listener object; its value is the object's address, so it is never 0 and always even.
 * `pelmora_core_fn_clone_<object>` adds a reference and returns the same value,
 * `pelmora_core_fn_free_<object>` drops one. Every method export consumes the handle it is
 * given (a synchronous method drops it before returning, an asynchronous one moves it into its
 * future), so callers clone before each call. A handle that is not live, or names an object of
 * another kind, is refused with status 2; it is never used as an address.
 *
 * Buffers. Only the core allocates and releases buffers. Argument buffers are made with
 * `pelmora_core_buffer_from_bytes` and taken over by the export they are passed to; result and
 * error buffers are released by the application with `pelmora_core_buffer_free`.
 *
 * Values inside buffers, all integers big-endian:
 *   text          signed 32-bit byte count, UTF-8 bytes (refused when not valid UTF-8)
 *   bytes         signed 32-bit count, the bytes
 *   optional      signed 8-bit tag, 0 absent, 1 present followed by the value
 *   list          signed 32-bit element count, the elements in order
 *   record        the fields in declaration order, nothing between them
 *   enumeration   signed 32-bit case number counted from 1 (Mode: 1 session, 2 share;
 *                 PathKind: 1 lan, 2 direct, 3 relay)
 *   Boolean       signed 8-bit, written 1 or 0, read as true when not 0
 *   CoreError     signed 32-bit case number 1 to 11, then the text of the five text cases
 * A text at the top level (a whole argument or result) is a buffer of its bare UTF-8 bytes;
 * any other top-level buffer holds exactly one value in the form above, nothing left over.
 *
 * Calls. A synchronous export takes a pointer to a zeroed `CallStatus` last and writes it:
 *   0 success (status untouched), 1 the declared `CoreError` (serialised in `error`),
 *   2 internal failure (`error` holds the message as bare UTF-8, possibly empty),
 *   3 cancelled: a future completed while it held no result (empty `error`).
 * An asynchronous export returns a future handle: poll it until the callback reports 0, then
 * complete it once and free it once, all with the exports of its result kind. Nothing of the
 * operation runs before the first poll; freeing the future drops the operation.
 */

#include <stdint.h>

#if defined(__GNUC__)
#define PELMORA_CORE_API __attribute__((visibility("default")))
#else
#define PELMORA_CORE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Both halves are built with this number; a difference means they must be rebuilt together. */
#define PELMORA_CORE_CONTRACT_VERSION 1u

/* A byte buffer of the boundary, passed by value. `data` may be null only when `capacity` and
 * `length` are both 0; an empty buffer made by the core has a placeholder pointer instead,
 * which must not be read. */
typedef struct CoreBuffer {
    uint64_t capacity; /* size of the allocation in bytes */
    uint64_t length;   /* bytes in use, never above capacity */
    uint8_t* data;
} CoreBuffer;

/* Bytes of the application to copy into a new buffer; not taken over. */
typedef struct ByteView {
    int32_t length;
    const uint8_t* data;
} ByteView;

/* The outcome of a call; see the codes above. */
typedef struct CallStatus {
    int8_t code;
    CoreBuffer error;
} CallStatus;

#define PELMORA_CORE_CALL_SUCCESS ((int8_t)0)
#define PELMORA_CORE_CALL_ERROR ((int8_t)1)
#define PELMORA_CORE_CALL_INTERNAL ((int8_t)2)
#define PELMORA_CORE_CALL_CANCELLED ((int8_t)3)

/* Poll codes handed to a future's callback. */
#define PELMORA_CORE_POLL_READY ((int8_t)0)
#define PELMORA_CORE_POLL_AGAIN ((int8_t)1)

/* Called exactly once per poll, inside the poll or later on a core thread. */
typedef void (*CoreFutureCallback)(uint64_t data, int8_t poll_code);

/* The table through which the core calls the application's event listeners, named by odd
 * listener handles. `on_event` owns the buffer it is given and leaves `status` untouched on
 * success; `out_return` is not written (the operation returns nothing). */
typedef struct CoreEventListenerCallbacks {
    void (*free)(uint64_t handle);
    uint64_t (*clone)(uint64_t handle);
    void (*on_event)(uint64_t handle, CoreBuffer json, void* out_return, CallStatus* status);
} CoreEventListenerCallbacks;

/*
 * Wire descriptions of the records and enumerations the function exports carry. They take part
 * in the checksums below, so a change of any field changes the checksum of every export that
 * carries the record.
 */
#define PELMORA_CORE_WIRE_MODE "Mode{1 session, 2 share}"
#define PELMORA_CORE_WIRE_PATH_KIND "PathKind{1 lan, 2 direct, 3 relay}"
#define PELMORA_CORE_WIRE_CORE_ERROR                                                             \
    "CoreError{1 IceTimeout, 2 Ice text, 3 PeerAuth, 4 BadPassword, 5 Locked, 6 Rejected text, " \
    "7 Signaling text, 8 Io text, 9 Protocol text, 10 Closed, 11 HostBusy}"
#define PELMORA_CORE_WIRE_SIGNED_IN "SignedIn{token text, accountId text, deviceId text}"
#define PELMORA_CORE_WIRE_DEVICE_INFO                                                       \
    "DeviceInfo{id text, publicKey text, name text, platform text, edition optional text, " \
    "modes list " PELMORA_CORE_WIRE_MODE ", online bool, lastSeenAt optional i64}"
#define PELMORA_CORE_WIRE_TUNNEL_STATS "TunnelStats{bytesUp u64, bytesDown u64, rttMs u32}"

/*
 * The function exports, one row each: X(name, result, parameters, wire).
 *   name        the export is pelmora_core_fn_<name>, its checksum pelmora_core_checksum_<name>
 *   result      the C result type
 *   parameters  the C parameter list
 *   wire        how the call is made and what its buffers carry
 * Both the core's checksum exports and the application's expected checksums come from this
 * one table (see pelmora_core_contract.h).
 */
#define PELMORA_CORE_FUNCTION_EXPORTS(X)                                                                     \
    /* Constructors */                                                                                       \
    X(constructor_account_new, uint64_t, (CoreBuffer service_base, CallStatus * status),                     \
      "sync (serviceBase text) -> Account")                                                                  \
    X(constructor_core_new, uint64_t,                                                                        \
      (CoreBuffer secret_bytes, CoreBuffer service_url, CoreBuffer token, CallStatus * status),              \
      "sync (secretBytes bytes, serviceUrl text, token text) -> Core "                                       \
      "throws " PELMORA_CORE_WIRE_CORE_ERROR)                                                                \
    /* Account */                                                                                            \
    X(method_account_enroll_with_token, uint64_t,                                                            \
      (uint64_t self, CoreBuffer token, CoreBuffer account_id, CoreBuffer secret, CoreBuffer name,           \
       CoreBuffer platform, CoreBuffer edition, CoreBuffer modes),                                           \
      "async buffer Account (token text, accountId text, secret bytes, name text, "                          \
      "platform text, edition optional text, modes list " PELMORA_CORE_WIRE_MODE                             \
      ") -> " PELMORA_CORE_WIRE_SIGNED_IN " throws " PELMORA_CORE_WIRE_CORE_ERROR)                           \
    X(method_account_list_devices, uint64_t, (uint64_t self, CoreBuffer token),                              \
      "async buffer Account (token text) -> list " PELMORA_CORE_WIRE_DEVICE_INFO                             \
      " throws " PELMORA_CORE_WIRE_CORE_ERROR)                                                               \
    X(method_account_remove_device, uint64_t, (uint64_t self, CoreBuffer token, CoreBuffer device_id),       \
      "async void Account (token text, deviceId text) throws " PELMORA_CORE_WIRE_CORE_ERROR)                 \
    X(method_account_sign_in_start, uint64_t, (uint64_t self, CoreBuffer email),                             \
      "async void Account (email text) throws " PELMORA_CORE_WIRE_CORE_ERROR)                                \
    X(method_account_sign_in_verify, uint64_t,                                                               \
      (uint64_t self, CoreBuffer email, CoreBuffer code, CoreBuffer secret, CoreBuffer name,                 \
       CoreBuffer platform, CoreBuffer edition, CoreBuffer modes),                                           \
      "async buffer Account (email text, code text, secret bytes, name text, platform text, "                \
      "edition optional text, modes list " PELMORA_CORE_WIRE_MODE ") -> " PELMORA_CORE_WIRE_SIGNED_IN        \
      " throws " PELMORA_CORE_WIRE_CORE_ERROR)                                                               \
    X(method_account_update_self, uint64_t,                                                                  \
      (uint64_t self, CoreBuffer token, CoreBuffer name, CoreBuffer modes),                                  \
      "async void Account (token text, name optional text, modes optional list " PELMORA_CORE_WIRE_MODE      \
      ") throws " PELMORA_CORE_WIRE_CORE_ERROR)                                                              \
    X(method_account_ws_url, CoreBuffer, (uint64_t self, CallStatus * status), "sync Account () -> text")    \
    /* Core */                                                                                               \
    X(method_core_connect, uint64_t,                                                                         \
      (uint64_t self, CoreBuffer peer_id, CoreBuffer peer_public_b64, CoreBuffer mode, CoreBuffer password), \
      "async u64 Core (peerId text, peerPublicB64 text, mode " PELMORA_CORE_WIRE_MODE                        \
      ", password optional text) -> Tunnel throws " PELMORA_CORE_WIRE_CORE_ERROR)                            \
    X(method_core_connect_at, uint64_t,                                                                      \
      (uint64_t self, CoreBuffer peer_id, CoreBuffer peer_public_b64, CoreBuffer mode, CoreBuffer password,  \
       CoreBuffer bind_ip),                                                                                  \
      "async u64 Core (peerId text, peerPublicB64 text, mode " PELMORA_CORE_WIRE_MODE                        \
      ", password optional text, bindIp text) -> Tunnel throws " PELMORA_CORE_WIRE_CORE_ERROR)               \
    X(method_core_watch_events, uint64_t, (uint64_t self, uint64_t listener),                                \
      "async void Core (listener CoreEventListener)")                                                        \
    /* Tunnel */                                                                                             \
    X(method_tunnel_disconnect, void, (uint64_t self, CallStatus * status), "sync Tunnel ()")                \
    X(method_tunnel_is_closed, int8_t, (uint64_t self, CallStatus * status), "sync Tunnel () -> bool")       \
    X(method_tunnel_local_port, uint16_t, (uint64_t self, CallStatus * status), "sync Tunnel () -> u16")     \
    X(method_tunnel_path, CoreBuffer, (uint64_t self, CallStatus * status),                                  \
      "sync Tunnel () -> " PELMORA_CORE_WIRE_PATH_KIND)                                                      \
    X(method_tunnel_rdp_user, CoreBuffer, (uint64_t self, CallStatus * status),                              \
      "sync Tunnel () -> optional text")                                                                     \
    X(method_tunnel_rdp_pass, CoreBuffer, (uint64_t self, CallStatus * status),                              \
      "sync Tunnel () -> optional text")                                                                     \
    X(method_tunnel_stats, CoreBuffer, (uint64_t self, CallStatus * status),                                 \
      "sync Tunnel () -> " PELMORA_CORE_WIRE_TUNNEL_STATS)                                                   \
    /* Listener objects of the core */                                                                       \
    X(method_coreeventlistener_on_event, void, (uint64_t self, CoreBuffer json, CallStatus * status),        \
      "sync CoreEventListener (json text)")                                                                  \
    /* Free functions */                                                                                     \
    X(func_device_key_generate, CoreBuffer, (CallStatus * status), "sync () -> bytes")                       \
    X(func_device_id, CoreBuffer, (CoreBuffer secret_bytes, CallStatus * status),                            \
      "sync (secretBytes bytes) -> text throws " PELMORA_CORE_WIRE_CORE_ERROR)                               \
    X(func_device_public_b64, CoreBuffer, (CoreBuffer secret_bytes, CallStatus * status),                    \
      "sync (secretBytes bytes) -> text throws " PELMORA_CORE_WIRE_CORE_ERROR)                               \
    X(func_self_check, uint64_t, (void), "async buffer () -> text throws " PELMORA_CORE_WIRE_CORE_ERROR)

/* The text a row's checksum is computed from. */
#define PELMORA_CORE_SIGNATURE(name, result, parameters, wire) #name " " #result " " #parameters " " wire

#define PELMORA_CORE_DECLARE_FUNCTION(name, result, parameters, wire) \
    PELMORA_CORE_API result pelmora_core_fn_##name parameters;
#define PELMORA_CORE_DECLARE_CHECKSUM(name, result, parameters, wire) \
    PELMORA_CORE_API uint16_t pelmora_core_checksum_##name(void);

PELMORA_CORE_FUNCTION_EXPORTS(PELMORA_CORE_DECLARE_FUNCTION)
PELMORA_CORE_FUNCTION_EXPORTS(PELMORA_CORE_DECLARE_CHECKSUM)

/* Contract */
PELMORA_CORE_API uint32_t pelmora_core_contract_version(void);

/* Buffers */
PELMORA_CORE_API CoreBuffer pelmora_core_buffer_from_bytes(ByteView bytes, CallStatus* status);
PELMORA_CORE_API void pelmora_core_buffer_free(CoreBuffer buffer, CallStatus* status);

/* Futures: poll drives the operation and calls `callback(data, code)` exactly once for this
 * poll; complete takes the result once (status 3 when there is none to take); free ends the
 * future, dropping an operation still running, and calls a callback still waiting with 0. */
PELMORA_CORE_API void pelmora_core_future_poll_buffer(uint64_t future, CoreFutureCallback callback,
                                                      uint64_t data);
PELMORA_CORE_API void pelmora_core_future_poll_u64(uint64_t future, CoreFutureCallback callback,
                                                   uint64_t data);
PELMORA_CORE_API void pelmora_core_future_poll_void(uint64_t future, CoreFutureCallback callback,
                                                    uint64_t data);
PELMORA_CORE_API CoreBuffer pelmora_core_future_complete_buffer(uint64_t future, CallStatus* status);
PELMORA_CORE_API uint64_t pelmora_core_future_complete_u64(uint64_t future, CallStatus* status);
PELMORA_CORE_API void pelmora_core_future_complete_void(uint64_t future, CallStatus* status);
PELMORA_CORE_API void pelmora_core_future_free_buffer(uint64_t future);
PELMORA_CORE_API void pelmora_core_future_free_u64(uint64_t future);
PELMORA_CORE_API void pelmora_core_future_free_void(uint64_t future);

/* Object handles */
PELMORA_CORE_API uint64_t pelmora_core_fn_clone_account(uint64_t handle, CallStatus* status);
PELMORA_CORE_API uint64_t pelmora_core_fn_clone_core(uint64_t handle, CallStatus* status);
PELMORA_CORE_API uint64_t pelmora_core_fn_clone_tunnel(uint64_t handle, CallStatus* status);
PELMORA_CORE_API uint64_t pelmora_core_fn_clone_coreeventlistener(uint64_t handle, CallStatus* status);
PELMORA_CORE_API void pelmora_core_fn_free_account(uint64_t handle, CallStatus* status);
PELMORA_CORE_API void pelmora_core_fn_free_core(uint64_t handle, CallStatus* status);
PELMORA_CORE_API void pelmora_core_fn_free_tunnel(uint64_t handle, CallStatus* status);
PELMORA_CORE_API void pelmora_core_fn_free_coreeventlistener(uint64_t handle, CallStatus* status);

/* Stores the listener callback table for every later call into the application; a second
 * registration replaces the first. */
PELMORA_CORE_API void pelmora_core_fn_init_callback_vtable_coreeventlistener(
    const CoreEventListenerCallbacks* callbacks);

#ifdef __cplusplus
}
#endif

#endif /* PELMORA_CORE_H */
