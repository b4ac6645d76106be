#include "core_tunnel.h"

namespace PelmoraKit {

QString CoreTunnel::pathName(PelmoraCore::PathKind path) {
    switch (path) {
        case PelmoraCore::PathKind::lan: return QStringLiteral("lan");
        case PelmoraCore::PathKind::direct: return QStringLiteral("direct");
        case PelmoraCore::PathKind::relay: return QStringLiteral("relay");
    }
    return QStringLiteral("relay");
}

QCoro::Task<std::shared_ptr<TunnelHandle>> CoreTunnelOpener::open(DeviceRow host, HostMode mode,
                                                                  std::optional<QString> hostPassword) {
    // The core is held for the call; the connect itself runs inside the core and resumes here.
    const auto core = core_;
    std::shared_ptr<PelmoraCore::Tunnel> tunnel =
        co_await core->connect(host.id, host.publicKey, toCoreMode(mode), std::move(hostPassword));
    co_return std::make_shared<CoreTunnel>(std::move(tunnel));
}

}  // namespace PelmoraKit
