#pragma once
// The grace keeper of one live tunnel: counts the leases on it, and once the last one is gone
// waits the grace period before it expires and runs its expiry action (which closes the
// tunnel). A new lease within the grace period cancels the pending expiry. Main thread only.

#include <chrono>
#include <functional>
#include <memory>

#include "scheduler.h"

namespace PelmoraKit {

class TunnelLifetime : public std::enable_shared_from_this<TunnelLifetime> {
public:
    // Lifetimes are shared: the pending grace work refers to its lifetime without keeping it
    // alive. Without a scheduler (the application is going away) there is no grace: the last
    // detach expires the lifetime at once.
    [[nodiscard]] static std::shared_ptr<TunnelLifetime> make(std::chrono::milliseconds grace,
                                                              std::weak_ptr<Scheduler> scheduler);

    // Counts one more user and cancels a pending expiry; false, changing nothing, once expired.
    bool tryAttach();
    // Counts one user less; the last one starts the grace period. Nothing when no user is
    // counted or the lifetime has expired.
    void detach();
    // Expires at once: cancels a pending expiry and runs the expiry action. Nothing when
    // already expired.
    void expireNow();

    // Run once, on expiry; it stays set afterwards.
    void setOnExpired(std::function<void()> action) { onExpired_ = std::move(action); }

    [[nodiscard]] std::chrono::milliseconds grace() const { return grace_; }
    [[nodiscard]] int users() const { return users_; }
    [[nodiscard]] bool isExpired() const { return expired_; }
    [[nodiscard]] bool hasPendingExpiry() const { return timer_ != nullptr; }

private:
    TunnelLifetime(std::chrono::milliseconds grace, std::weak_ptr<Scheduler> scheduler)
        : grace_(grace), scheduler_(std::move(scheduler)) {}

    // What the grace work calls: expires unless a user came back meanwhile.
    void expireIfUnused();

    const std::chrono::milliseconds grace_;
    const std::weak_ptr<Scheduler> scheduler_;
    int users_ = 0;
    std::shared_ptr<ScheduledWork> timer_;  // the pending expiry, if any
    bool expired_ = false;                  // set once, never cleared
    std::function<void()> onExpired_;
};

}  // namespace PelmoraKit
