// Every function the core exports through its C ABI, each mapped to the one operation it
// calls. The declarations, and the table the checksums come from, are pelmora_core.h's.
//
// A method export takes its object first with take_arg<T>(self, "self") (ObjectTraits<T>
// names the object's kind), then its arguments in order; a synchronous one runs in
// sync_export, an asynchronous one returns async_export<kind>(body) whose body ends in the
// operation's awaitable. See ffi/export_call.h.

#include "pelmora_core.h"

#include <span>

#include "api/core.h"
#include "api/self_check.h"
#include "base/secret_bytes.h"
#include "ffi/call_status.h"
#include "ffi/core_buffer.h"
#include "ffi/event_listener.h"
#include "ffi/export_call.h"
#include "ffi/future.h"
#include "ffi/object_handles.h"
#include "ffi/records.h"
#include "link/tunnel.h"
#include "pelmora_core_contract.h"
#include "protocol/identity.h"
#include "service/account.h"

namespace pelmora::ffi {
// The kind must match the one the clone and free exports below pass for the same object. These
// specialisations stand before the exports because a template must be specialised before the first
// use that would instantiate it.
template <>
struct ObjectTraits<Account> {
    static constexpr ObjectKind kind = ObjectKind::Account;
};
template <>
struct ObjectTraits<Core> {
    static constexpr ObjectKind kind = ObjectKind::Core;
};
template <>
struct ObjectTraits<Tunnel> {
    static constexpr ObjectKind kind = ObjectKind::Tunnel;
};
}  // namespace pelmora::ffi

using namespace pelmora::ffi;
using pelmora::SecretBytes;

namespace {

namespace asio = boost::asio;
using pelmora::Result;

// Turns the core's record into the boundary's record of the same name. The fields are filled by
// position, so their order here must follow the wire record's: two swapped texts would still
// compile. The argument comes by value so its texts can be moved out.
SignedIn to_wire(pelmora::SignedIn in) {
    return SignedIn{std::move(in.token), std::move(in.accountId), std::move(in.deviceId)};
}

std::vector<DeviceInfo> to_wire(std::vector<pelmora::DeviceInfo> in) {
    std::vector<DeviceInfo> out;
    out.reserve(in.size());
    for (pelmora::DeviceInfo& d : in) {
        out.push_back(DeviceInfo{std::move(d.id), std::move(d.publicKey), std::move(d.name),
                                 std::move(d.platform), std::move(d.edition), std::move(d.modes), d.online,
                                 d.lastSeenAt});
    }
    return out;
}

// Maps by name rather than by a cast, so the two enums may number their members differently.
PathKind to_wire(pelmora::PathKind kind) {
    switch (kind) {
        case pelmora::PathKind::Lan: return PathKind::Lan;
        case pelmora::PathKind::Direct: return PathKind::Direct;
        case pelmora::PathKind::Relay: return PathKind::Relay;
    }
    // Reached only with a value that is none of the three members above; the function still has to
    // return something, and such a path is reported as Direct.
    return PathKind::Direct;
}

// Wraps the account's operation so that its value is in wire form by the time outcome_of lowers
// it; an error passes through. An asio awaitable starts suspended and has a single owner, so `op`
// comes by value and lives in this coroutine's frame until it is awaited.
asio::awaitable<Result<SignedIn>> signed_in(asio::awaitable<Result<pelmora::SignedIn>> op) {
    Result<pelmora::SignedIn> r = co_await std::move(op);
    if (!r) co_return std::move(r).error();
    co_return to_wire(std::move(r).value());
}

asio::awaitable<Result<std::vector<DeviceInfo>>> devices(
    asio::awaitable<Result<std::vector<pelmora::DeviceInfo>>> op) {
    Result<std::vector<pelmora::DeviceInfo>> r = co_await std::move(op);
    if (!r) co_return std::move(r).error();
    co_return to_wire(std::move(r).value());
}

// Both pointers come by value because the coroutine starts suspended: its frame keeps the core and
// the listener alive after the export has returned. The operation is finished once `watch`
// returns, not when the watch ends.
asio::awaitable<Result<void>> watch_started(std::shared_ptr<pelmora::Core> core,
                                            std::shared_ptr<pelmora::CoreEventListener> listener) {
    // The callback holds the listener from here on. Returning on_event's Result hands a failed
    // delivery back to the watch, which ends on it.
    core->watch(
        [listener = std::move(listener)](const std::string& json) { return listener->on_event(json); });
    co_return Result<void>{};
}

// A text argument with the name a failure reports.
struct NamedText {
    CoreBuffer buffer;
    const char* name;
};

// The device fields of enrolment and sign-in-verify, in argument order.
struct DeviceFields {
    CoreBuffer name;
    CoreBuffer platform;
    CoreBuffer edition;
    CoreBuffer modes;
};

// Enrolment and sign-in-verify take the same arguments after the account (two texts, the
// device's secret, then its name, platform, edition and modes) and both end signed in: `call`
// runs the account's operation on the values read.
template <typename Call>
uint64_t sign_in_export(uint64_t self, NamedText first, NamedText second, CoreBuffer secret,
                        DeviceFields device, Call call) {
    // All seven buffers are taken over before anything can fail, so a bad `self` still gets them
    // released. They go away when this function returns, while the operation may still be running,
    // so the operation has to work on the values lifted below, not on these buffers.
    OwnedBuffer first_arg(first.buffer), second_arg(second.buffer), secret_arg(secret), name_arg(device.name),
        platform_arg(device.platform), edition_arg(device.edition), modes_arg(device.modes);
    // The body captures by reference, which holds because async_export calls it before returning;
    // only the awaitable it gives back outlives this frame.
    return async_export<FutureKind::Buffer>([&] {
        auto account = take_arg<pelmora::Account>(self, "self");
        // One local per argument, in argument order: the first unreadable one is the one named.
        auto first_value = lift_arg<std::string>(first_arg, first.name);
        auto second_value = lift_arg<std::string>(second_arg, second.name);
        auto secret_value = lift_arg<SecretBytes>(secret_arg, "secret");
        auto device_name = lift_arg<std::string>(name_arg, "name");
        auto device_platform = lift_arg<std::string>(platform_arg, "platform");
        auto device_edition = lift_arg<std::optional<std::string>>(edition_arg, "edition");
        auto device_modes = lift_arg<std::vector<pelmora::Mode>>(modes_arg, "modes");
        auto op = call(*account, std::move(first_value), std::move(second_value), std::move(secret_value),
                       std::move(device_name), std::move(device_platform), std::move(device_edition),
                       std::move(device_modes));
        return signed_in(std::move(op));
    });
}

// `checked` turns a refused clone into a BoundaryFault, so the caller sees status 2 and handle 0;
// returning the Result itself would give status 1. Methods take over the reference their `self`
// handle carries, so a caller that wants to keep its object clones the handle first and passes the
// clone.
uint64_t clone_handle(uint64_t handle, ObjectKind kind, CallStatus* status) {
    return sync_export(status, [&] { return checked(HandleTable::instance().clone(handle, kind)); });
}

void free_handle(uint64_t handle, ObjectKind kind, CallStatus* status) {
    sync_export(status, [&] { checked(HandleTable::instance().release(handle, kind)); });
}

}  // namespace

extern "C" {

// ---- Contract ----

uint32_t pelmora_core_contract_version(void) { return pelmora::contract::kContractVersion; }

// Makes the checksum function for one row of the header's function table. Being static constexpr,
// the value is computed while compiling, from the row itself, so there is no separate number to
// keep in step with a signature.
#define PELMORA_CORE_DEFINE_CHECKSUM(name, result, parameters, wire)                                       \
    uint16_t pelmora_core_checksum_##name(void) {                                                          \
        static constexpr uint16_t checksum =                                                               \
            pelmora::contract::signature_checksum(PELMORA_CORE_SIGNATURE(name, result, parameters, wire)); \
        return checksum;                                                                                   \
    }
PELMORA_CORE_FUNCTION_EXPORTS(PELMORA_CORE_DEFINE_CHECKSUM)
#undef PELMORA_CORE_DEFINE_CHECKSUM

// ---- Buffers ----

CoreBuffer pelmora_core_buffer_from_bytes(ByteView bytes, CallStatus* status) {
    return sync_export(status, [&] {
        // Must come before the cast to size_t, where a length of -1 would turn into the largest
        // size there is.
        if (bytes.length < 0) {
            throw BoundaryFault("byte view with a negative length " + std::to_string(bytes.length));
        }
        if (bytes.length > 0 && bytes.data == nullptr) {
            throw BoundaryFault("byte view with a null data pointer and length " +
                                std::to_string(bytes.length));
        }
        // A zero length is accepted with any data pointer, null included, and the pointer is not
        // read.
        if (bytes.length == 0) return empty_buffer();
        return copy_to_buffer(std::span(bytes.data, static_cast<size_t>(bytes.length)));
    });
}

void pelmora_core_buffer_free(CoreBuffer buffer, CallStatus* status) {
    sync_export(status, [&] {
        // Throws before the release is reached, so a buffer with capacity 4 and length 5, or a
        // null one with capacity 4, is left untouched and reported as status 2.
        checked(check_buffer(buffer));
        release_buffer(buffer);
    });
}

// ---- Futures ----

void pelmora_core_future_poll_buffer(uint64_t future, CoreFutureCallback callback, uint64_t data) {
    // The poll, complete and free exports come in three families, one for each kind of future. The
    // export that made the future fixes its kind: `connect` makes a U64 one, `list_devices` a
    // Buffer one, `remove_device` a Void one. A future's handle stays with its family from the
    // first poll to the free.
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
    // Meant for the core's own listener objects, whose handles are even. The application's odd
    // handles go back through `free` in its callback table instead.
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

void pelmora_core_fn_init_callback_vtable_coreeventlistener(const CoreEventListenerCallbacks* callbacks) {
    // A null pointer is accepted and unsets the table; a delivery to an odd handle then fails
    // until a table is set again.
    register_listener_callbacks(callbacks);
}

void pelmora_core_fn_method_coreeventlistener_on_event(uint64_t self, CoreBuffer json, CallStatus* status) {
    OwnedBuffer json_arg(json);
    sync_export(status, [&] {
        // An odd `self` is reached through the callback table, an even one is looked up in the
        // core. The local pointer holds the reference the handle carried and drops it when the
        // body ends.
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
        // `secret` has to be a named local: span() only views its bytes, and the view must last
        // through the device_id call.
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

// An asynchronous export has no CallStatus; a failure, even one thrown while the body runs, is
// reported by the future.
uint64_t pelmora_core_fn_func_self_check(void) {
    return async_export<FutureKind::Buffer>([] { return pelmora::self_check(); });
}

// ---- Constructors ----

uint64_t pelmora_core_fn_constructor_account_new(CoreBuffer service_base, CallStatus* status) {
    OwnedBuffer base_arg(service_base);
    return sync_export(status, [&] {
        const auto base = lift_arg<std::string>(base_arg, "service_base");
        // On failure the handle is 0 and the status tells why. On success the new handle carries a
        // reference that the caller gives back, through the free export or by passing it to a
        // method.
        return pelmora::Account::create(base);
    });
}

uint64_t pelmora_core_fn_constructor_core_new(CoreBuffer secret_bytes, CoreBuffer service_url,
                                              CoreBuffer token, CallStatus* status) {
    OwnedBuffer secret_arg(secret_bytes);
    OwnedBuffer url_arg(service_url);
    OwnedBuffer token_arg(token);
    return sync_export(status, [&] {
        const auto secret = lift_arg<SecretBytes>(secret_arg, "secret_bytes");
        auto url = lift_arg<std::string>(url_arg, "service_url");
        auto tok = lift_arg<std::string>(token_arg, "token");
        return pelmora::Core::create(secret.span(), std::move(url), std::move(tok));
    });
}

// ---- Account ----

uint64_t pelmora_core_fn_method_account_enroll_with_token(uint64_t self, CoreBuffer token,
                                                          CoreBuffer account_id, CoreBuffer secret,
                                                          CoreBuffer name, CoreBuffer platform,
                                                          CoreBuffer edition, CoreBuffer modes) {
    // The names in quotes must be those of the parameters, since a fault message uses them. The
    // buffers all have one type, so the compiler would not notice two of them swapped.
    return sign_in_export(self, {token, "token"}, {account_id, "account_id"}, secret,
                          {name, platform, edition, modes}, [](pelmora::Account& account, auto&&... args) {
                              return account.enroll_with_token(std::forward<decltype(args)>(args)...);
                          });
}

uint64_t pelmora_core_fn_method_account_list_devices(uint64_t self, CoreBuffer token) {
    OwnedBuffer token_arg(token);
    return async_export<FutureKind::Buffer>([&] {
        auto account = take_arg<pelmora::Account>(self, "self");
        auto op = account->list_devices(lift_arg<std::string>(token_arg, "token"));
        return devices(std::move(op));
    });
}

uint64_t pelmora_core_fn_method_account_remove_device(uint64_t self, CoreBuffer token, CoreBuffer device_id) {
    OwnedBuffer token_arg(token), device_arg(device_id);
    return async_export<FutureKind::Void>([&] {
        auto account = take_arg<pelmora::Account>(self, "self");
        // Separate locals fix the order. C++ does not say which of two call arguments is evaluated
        // first, so with both lifts inside the call, the argument named when both are unreadable
        // could vary.
        auto tok = lift_arg<std::string>(token_arg, "token");
        auto id = lift_arg<std::string>(device_arg, "device_id");
        return account->remove_device(std::move(tok), std::move(id));
    });
}

uint64_t pelmora_core_fn_method_account_sign_in_start(uint64_t self, CoreBuffer email) {
    OwnedBuffer email_arg(email);
    return async_export<FutureKind::Void>([&] {
        auto account = take_arg<pelmora::Account>(self, "self");
        return account->sign_in_start(lift_arg<std::string>(email_arg, "email"));
    });
}

uint64_t pelmora_core_fn_method_account_sign_in_verify(uint64_t self, CoreBuffer email, CoreBuffer code,
                                                       CoreBuffer secret, CoreBuffer name,
                                                       CoreBuffer platform, CoreBuffer edition,
                                                       CoreBuffer modes) {
    return sign_in_export(self, {email, "email"}, {code, "code"}, secret, {name, platform, edition, modes},
                          [](pelmora::Account& account, auto&&... args) {
                              return account.sign_in_verify(std::forward<decltype(args)>(args)...);
                          });
}

uint64_t pelmora_core_fn_method_account_update_self(uint64_t self, CoreBuffer token, CoreBuffer name,
                                                    CoreBuffer modes) {
    OwnedBuffer token_arg(token), name_arg(name), modes_arg(modes);
    return async_export<FutureKind::Void>([&] {
        auto account = take_arg<pelmora::Account>(self, "self");
        auto tok = lift_arg<std::string>(token_arg, "token");
        // Both are optional on the wire, so update_self can tell a name that was not given from an
        // empty one, and a missing mode list from an empty list.
        auto new_name = lift_arg<std::optional<std::string>>(name_arg, "name");
        auto new_modes = lift_arg<std::optional<std::vector<pelmora::Mode>>>(modes_arg, "modes");
        return account->update_self(std::move(tok), std::move(new_name), std::move(new_modes));
    });
}

CoreBuffer pelmora_core_fn_method_account_ws_url(uint64_t self, CallStatus* status) {
    // The pointer from take_arg is a temporary that lasts to the end of the return expression, so
    // the account stays alive through ws_url even when this handle carried the last reference. The
    // tunnel calls below rely on the same rule.
    return sync_export(status, [&] { return take_arg<pelmora::Account>(self, "self")->ws_url(); });
}

// ---- Core ----

uint64_t pelmora_core_fn_method_core_connect(uint64_t self, CoreBuffer peer_id, CoreBuffer peer_public_b64,
                                             CoreBuffer mode, CoreBuffer password) {
    OwnedBuffer id_arg(peer_id), key_arg(peer_public_b64), mode_arg(mode), password_arg(password);
    // U64 because the operation makes an object: outcome_of insists on a shared_ptr for this kind,
    // and the future hands it back as a handle.
    return async_export<FutureKind::U64>([&] {
        auto core = take_arg<pelmora::Core>(self, "self");
        auto id = lift_arg<std::string>(id_arg, "peer_id");
        auto key = lift_arg<std::string>(key_arg, "peer_public_b64");
        auto m = lift_arg<pelmora::Mode>(mode_arg, "mode");
        auto pw = lift_arg<std::optional<std::string>>(password_arg, "password");
        return core->connect(std::move(id), std::move(key), m, std::move(pw));
    });
}

uint64_t pelmora_core_fn_method_core_connect_at(uint64_t self, CoreBuffer peer_id, CoreBuffer peer_public_b64,
                                                CoreBuffer mode, CoreBuffer password, CoreBuffer bind_ip) {
    OwnedBuffer id_arg(peer_id), key_arg(peer_public_b64), mode_arg(mode), password_arg(password),
        bind_arg(bind_ip);
    return async_export<FutureKind::U64>([&] {
        auto core = take_arg<pelmora::Core>(self, "self");
        auto id = lift_arg<std::string>(id_arg, "peer_id");
        auto key = lift_arg<std::string>(key_arg, "peer_public_b64");
        auto m = lift_arg<pelmora::Mode>(mode_arg, "mode");
        auto pw = lift_arg<std::optional<std::string>>(password_arg, "password");
        auto bind = lift_arg<std::string>(bind_arg, "bind_ip");
        return core->connect_at(std::move(id), std::move(key), m, std::move(pw), std::move(bind));
    });
}

uint64_t pelmora_core_fn_method_core_watch_events(uint64_t self, uint64_t listener) {
    return async_export<FutureKind::Void>([&] {
        auto core = take_arg<pelmora::Core>(self, "self");
        // Handle 7 becomes a wrapper around the application's listener, handle 8 a listener object
        // of the core; watch_started treats both alike.
        auto sink = take_listener_arg(listener, "listener");
        return watch_started(std::move(core), std::move(sink));
    });
}

// ---- Tunnel ----

void pelmora_core_fn_method_tunnel_disconnect(uint64_t self, CallStatus* status) {
    sync_export(status, [&] { take_arg<pelmora::Tunnel>(self, "self")->disconnect(); });
}
int8_t pelmora_core_fn_method_tunnel_is_closed(uint64_t self, CallStatus* status) {
    // True crosses as 1 and false as 0. A failed call also gives 0, so the status has to be read
    // before the answer.
    return sync_export(status, [&] { return take_arg<pelmora::Tunnel>(self, "self")->is_closed(); });
}
uint16_t pelmora_core_fn_method_tunnel_local_port(uint64_t self, CallStatus* status) {
    return sync_export(status, [&] { return take_arg<pelmora::Tunnel>(self, "self")->local_port(); });
}
CoreBuffer pelmora_core_fn_method_tunnel_path(uint64_t self, CallStatus* status) {
    // An enum is not an integral type to CForm, so the path crosses in a buffer and not as a bare
    // number. to_wire comes first, so that the boundary's PathKind is what gets lowered.
    return sync_export(status, [&] { return to_wire(take_arg<pelmora::Tunnel>(self, "self")->path()); });
}
CoreBuffer pelmora_core_fn_method_tunnel_rdp_user(uint64_t self, CallStatus* status) {
    // A failed call returns a null pointer with capacity and length 0, a form check_buffer
    // accepts, so the caller can free it like any other result.
    return sync_export(status, [&] { return take_arg<pelmora::Tunnel>(self, "self")->rdp_user(); });
}
CoreBuffer pelmora_core_fn_method_tunnel_rdp_pass(uint64_t self, CallStatus* status) {
    return sync_export(status, [&] { return take_arg<pelmora::Tunnel>(self, "self")->rdp_pass(); });
}
CoreBuffer pelmora_core_fn_method_tunnel_stats(uint64_t self, CallStatus* status) {
    return sync_export(status, [&] {
        // One call takes all the figures together. The handle carries a single reference, which
        // take_arg uses up, so the tunnel could not be taken again for each field.
        const pelmora::TunnelStats s = take_arg<pelmora::Tunnel>(self, "self")->stats();
        return TunnelStats{s.bytes_up, s.bytes_down, s.rtt_ms};
    });
}

}  // extern "C"
