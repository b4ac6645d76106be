#pragma once
// The connector's tunnels from the core: CoreTunnel forwards every member to the core's tunnel
// each time it is read, and CoreTunnelOpener connects through the core of this device.

#include <memory>

#include "PelmoraCore/core.h"
#include "PelmoraCore/tunnel.h"
#include "tunnel_handle.h"
#include "tunnel_opening.h"

namespace PelmoraKit {

class CoreTunnel final : public TunnelHandle {
public:
    explicit CoreTunnel(std::shared_ptr<PelmoraCore::TunnelProtocol> tunnel) : tunnel_(std::move(tunnel)) {}

    uint16_t port() override { return tunnel_->localPort(); }
    std::optional<QString> oneTimeUser() override { return tunnel_->rdpUser(); }
    std::optional<QString> oneTimePass() override { return tunnel_->rdpPass(); }
    bool isClosed() override { return tunnel_->isClosed(); }
    QString pathName() override { return pathName(tunnel_->path()); }
    void close() override { tunnel_->disconnect(); }

    // "lan", "direct" or "relay".
    [[nodiscard]] static QString pathName(PelmoraCore::PathKind path);

private:
    const std::shared_ptr<PelmoraCore::TunnelProtocol> tunnel_;
};

class CoreTunnelOpener final : public TunnelOpening {
public:
    explicit CoreTunnelOpener(std::shared_ptr<PelmoraCore::Core> core) : core_(std::move(core)) {}

    // Connects to the host by its id and public key; the core's errors pass through unchanged.
    QCoro::Task<std::shared_ptr<TunnelHandle>> open(DeviceRow host, HostMode mode,
                                                    std::optional<QString> hostPassword) override;

    [[nodiscard]] const std::shared_ptr<PelmoraCore::Core>& core() const { return core_; }

private:
    const std::shared_ptr<PelmoraCore::Core> core_;
};

}  // namespace PelmoraKit
