/*
 * Carries each Tunnel operation into the core on the calling thread. The operations go through
 * callTunnel, which clones the object's handle and passes the clone to the matching export. Plain
 * results come back directly, while records, optionals and the path kind are decoded by
 * liftResult.
 */
#include "PelmoraCore/tunnel.h"

#include "PelmoraCore/boundary_call.h"
#include "PelmoraCore/contract_check.h"
#include "PelmoraCore/core_exports.h"

namespace PelmoraCore {

using detail::Throws;

namespace {

// A synchronous method of a tunnel: `call(self, status)` on a clone of its handle.
template <typename Export>
auto callTunnel(Tunnel& tunnel, const char* operation, Export* call) {
    // The export is checked before the handle is cloned: the clone carries a reference that only
    // the export consumes, so nothing that can fail belongs between the two. cloneHandle is
    // virtual, so a subclass's override is used here.
    return detail::noThrow(operation, [&] {
        detail::ensureInitialized();
        detail::requireExport(call, operation);
        const uint64_t self = tunnel.cloneHandle();
        return detail::callExport(Throws::nothing, [&](CallStatus* status) { return call(self, status); });
    });
}

}  // namespace

// Gives up only this object's own reference; a call still running holds its own clone.
Tunnel::~Tunnel() { detail::freeHandleWith(handle_, &pelmora_core_fn_free_tunnel, "Tunnel.free"); }

uint64_t Tunnel::cloneHandle() {
    return detail::cloneHandleWith(handle_, &pelmora_core_fn_clone_tunnel, "Tunnel.cloneHandle");
}

void Tunnel::disconnect() {
    callTunnel(*this, "pelmora_core_fn_method_tunnel_disconnect", &pelmora_core_fn_method_tunnel_disconnect);
}

bool Tunnel::isClosed() {
    return callTunnel(*this, "pelmora_core_fn_method_tunnel_is_closed",
                      &pelmora_core_fn_method_tunnel_is_closed) != 0;
}

uint16_t Tunnel::localPort() {
    return callTunnel(*this, "pelmora_core_fn_method_tunnel_local_port",
                      &pelmora_core_fn_method_tunnel_local_port);
}

PathKind Tunnel::path() {
    // callTunnel's own noThrow has ended by the time liftResult decodes the answer, so this outer
    // one is what covers a decoding failure. The operations below that use liftResult nest the
    // same way.
    return detail::noThrow("Tunnel.path", [&] {
        return detail::liftResult<PathKind>(
            callTunnel(*this, "pelmora_core_fn_method_tunnel_path", &pelmora_core_fn_method_tunnel_path));
    });
}

std::optional<QString> Tunnel::rdpPass() {
    return detail::noThrow("Tunnel.rdpPass", [&] {
        return detail::liftResult<std::optional<QString>>(callTunnel(
            *this, "pelmora_core_fn_method_tunnel_rdp_pass", &pelmora_core_fn_method_tunnel_rdp_pass));
    });
}

std::optional<QString> Tunnel::rdpUser() {
    return detail::noThrow("Tunnel.rdpUser", [&] {
        return detail::liftResult<std::optional<QString>>(callTunnel(
            *this, "pelmora_core_fn_method_tunnel_rdp_user", &pelmora_core_fn_method_tunnel_rdp_user));
    });
}

TunnelStats Tunnel::stats() {
    return detail::noThrow("Tunnel.stats", [&] {
        return detail::liftResult<TunnelStats>(
            callTunnel(*this, "pelmora_core_fn_method_tunnel_stats", &pelmora_core_fn_method_tunnel_stats));
    });
}

}  // namespace PelmoraCore
