#pragma once
// Turns "connect to this host in this mode" into a Lease on a live tunnel. It keeps at most one
// live tunnel per host and mode and lets session windows share it, lets simultaneous requests
// for the same host and mode wait on one opening, and closes a tunnel once no lease has used it
// for the grace period. Errors come back as values, never as exceptions.
//
// Main thread only. The connector lives in a shared_ptr: an acquire in progress keeps it
// alive, a tunnel's expiry refers to it weakly. Openings are shared through a QFuture, since a
// coroutine task hands its result to its first awaiter only.

#include <QCoroFuture>
#include <QFuture>
#include <QString>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <variant>

#include "connect_error.h"
#include "device_row.h"
#include "host_mode.h"
#include "lease.h"
#include "scheduler.h"
#include "tunnel_handle.h"
#include "tunnel_lifetime.h"
#include "tunnel_opening.h"

namespace PelmoraKit {

using AcquireResult = std::variant<std::unique_ptr<Lease>, ConnectError>;

class Connector : public std::enable_shared_from_this<Connector> {
public:
    static constexpr std::chrono::milliseconds kDefaultGrace = std::chrono::seconds(30);

    [[nodiscard]] static std::shared_ptr<Connector> make(std::shared_ptr<TunnelOpening> opener,
                                                         std::shared_ptr<Scheduler> scheduler,
                                                         std::chrono::milliseconds grace = kDefaultGrace);
    Connector(const Connector&) = delete;
    Connector& operator=(const Connector&) = delete;

    // A lease on the live tunnel of the host and mode, or on a new one. Callers that come
    // while an opening for the same host and mode is in flight wait for it and share its
    // result; only the first one's host password is sent.
    QCoro::Task<AcquireResult> acquire(DeviceRow host, HostMode mode, std::optional<QString> hostPassword);

    // Whether the host and mode have a tunnel that is not closed and whose lifetime has not
    // expired.
    [[nodiscard]] bool isAlive(const QString& hostId, HostMode mode) const;

    // Closes every live tunnel at once; pending expiries never run. Openings in flight go on,
    // and their tunnels are handed out as usual.
    void closeAll();

    // The table key of a host and mode: the host's id, "/", the mode's text.
    [[nodiscard]] static QString keyOf(const QString& hostId, HostMode mode);

    // For inspection: the lifetime of the host and mode's live tunnel, and the openings in
    // flight.
    [[nodiscard]] std::shared_ptr<const TunnelLifetime> lifetimeOf(const QString& hostId,
                                                                   HostMode mode) const;
    [[nodiscard]] size_t openingCount() const { return opening_.size(); }

private:
    struct Live {
        std::shared_ptr<TunnelHandle> handle;
        std::shared_ptr<TunnelLifetime> life;
    };
    // One opening in flight: the id tells it from a later opening of the same key.
    struct Opening {
        uint64_t id = 0;
        QFuture<std::shared_ptr<TunnelHandle>> result;
    };

    Connector(std::shared_ptr<TunnelOpening> opener, std::shared_ptr<Scheduler> scheduler,
              std::chrono::milliseconds grace);

    Opening startOpening(const QString& key, const DeviceRow& host, HostMode mode,
                         const std::optional<QString>& hostPassword);
    // Forgets the key's opening, but only when it is still `id`.
    void forgetOpening(const QString& key, uint64_t id);
    // Takes a new live entry for the key and returns the first lease on it.
    std::unique_ptr<Lease> enterLive(const QString& key, std::shared_ptr<TunnelHandle> handle);
    std::unique_ptr<Lease> makeLease(const Live& live) const;
    // Ends a live entry already taken out of the table: no expiry action, handle closed.
    static void retire(const Live& live);

    const std::shared_ptr<TunnelOpening> opener_;
    const std::shared_ptr<Scheduler> scheduler_;
    const std::chrono::milliseconds grace_;
    std::map<QString, Live> live_;
    std::map<QString, Opening> opening_;
    uint64_t lastOpeningId_ = 0;
};

}  // namespace PelmoraKit
