#pragma once
// A tunnel to a peer device: a loopback listener whose connections are carried to the host.
// Dropping the last reference to the core's tunnel (this object's and those of calls still
// running) disconnects it. Its operations run on the calling thread and never throw.

#include <QString>

#include <cstdint>
#include <optional>

#include "PelmoraCore/object_handle.h"
#include "PelmoraCore/records.h"

namespace PelmoraCore {

class TunnelProtocol {
public:
    virtual ~TunnelProtocol() = default;

    virtual void disconnect() = 0;
    virtual bool isClosed() = 0;
    virtual uint16_t localPort() = 0;
    virtual PathKind path() = 0;
    // The one-time RDP credentials the host sent; absent when it sent none.
    virtual std::optional<QString> rdpPass() = 0;
    virtual std::optional<QString> rdpUser() = 0;
    virtual TunnelStats stats() = 0;
};

class Tunnel : public TunnelProtocol {
public:
    Tunnel(UnsafeFromHandle, uint64_t handle) : handle_(handle) {}
    explicit Tunnel(NoHandle) {}
    ~Tunnel() override;
    Tunnel(const Tunnel&) = delete;
    Tunnel& operator=(const Tunnel&) = delete;

    [[nodiscard]] uint64_t handle() const { return handle_; }
    [[nodiscard]] virtual uint64_t cloneHandle();

    void disconnect() override;
    bool isClosed() override;
    uint16_t localPort() override;
    PathKind path() override;
    std::optional<QString> rdpPass() override;
    std::optional<QString> rdpUser() override;
    TunnelStats stats() override;

private:
    const uint64_t handle_ = 0;
};

}  // namespace PelmoraCore
