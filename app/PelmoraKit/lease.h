#pragma once
// One holder's share of a live tunnel: the loopback port the RDP client connects to, the host's
// one-time RDP credentials and the path name, read from the tunnel once when the lease is made.
// Releasing the lease, or dropping it unreleased, detaches it exactly once from the tunnel's
// lifetime; a lease dropped unreleased hands that to the main thread through the scheduler,
// and does nothing once the scheduler is gone.

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

#include "scheduler.h"
#include "tunnel_handle.h"
#include "tunnel_lifetime.h"

namespace PelmoraKit {

class Lease {
public:
    // A share of `handle`, already counted by `life` (the connector attached it).
    Lease(std::shared_ptr<TunnelHandle> handle, std::shared_ptr<TunnelLifetime> life,
          std::weak_ptr<Scheduler> scheduler);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    [[nodiscard]] uint16_t port() const { return port_; }
    [[nodiscard]] const std::optional<QString>& oneTimeUser() const { return oneTimeUser_; }
    [[nodiscard]] const std::optional<QString>& oneTimePass() const { return oneTimePass_; }
    [[nodiscard]] const QString& pathName() const { return pathName_; }

    // Detaches from the tunnel's lifetime; a second call does nothing. Main thread only.
    void release();
    [[nodiscard]] bool isReleased() const { return life_ == nullptr; }

    // Whether this lease's own tunnel can still carry a session: not released, the tunnel not
    // closed and its lifetime not expired. Main thread only.
    [[nodiscard]] bool isAlive() const;

private:
    uint16_t port_;
    std::optional<QString> oneTimeUser_;
    std::optional<QString> oneTimePass_;
    QString pathName_;
    // Held until release, so the tunnel stays referenced while the lease is unreleased.
    std::shared_ptr<TunnelHandle> handle_;
    std::shared_ptr<TunnelLifetime> life_;
    std::weak_ptr<Scheduler> scheduler_;
};

}  // namespace PelmoraKit
