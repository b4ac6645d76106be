#pragma once
// What the connector needs of an open tunnel. Implemented over the core's tunnel by CoreTunnel;
// tests implement it with tunnels they control. Main thread only.

#include <QString>

#include <cstdint>
#include <optional>

namespace PelmoraKit {

class TunnelHandle {
public:
    virtual ~TunnelHandle() = default;

    // The loopback TCP port on 127.0.0.1 whose connections the tunnel carries to the host.
    [[nodiscard]] virtual uint16_t port() = 0;
    // The one-time RDP credentials the host handed over, if it did.
    [[nodiscard]] virtual std::optional<QString> oneTimeUser() = 0;
    [[nodiscard]] virtual std::optional<QString> oneTimePass() = 0;
    // Whether the tunnel has closed, by close() or by itself.
    [[nodiscard]] virtual bool isClosed() = 0;
    // The network path: "lan", "direct" or "relay".
    [[nodiscard]] virtual QString pathName() = 0;
    virtual void close() = 0;
};

}  // namespace PelmoraKit
