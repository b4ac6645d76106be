/*
 * Takes a tunnel's lifetime from counted use through a grace timer to a single expiry. A timer is
 * pending only while no user is counted: the last detach() sets it and tryAttach() cancels it. The
 * timer and expireNow() end in the same one-time step.
 */
#include "tunnel_lifetime.h"

namespace PelmoraKit {

std::shared_ptr<TunnelLifetime> TunnelLifetime::make(std::chrono::milliseconds grace,
                                                     std::weak_ptr<Scheduler> scheduler) {
    return std::shared_ptr<TunnelLifetime>(new TunnelLifetime(grace, std::move(scheduler)));
}

bool TunnelLifetime::tryAttach() {
    if (expired_) return false;
    ++users_;
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    return true;
}

void TunnelLifetime::detach() {
    if (users_ < 1 || expired_) return;
    if (--users_ > 0) return;
    const auto scheduler = scheduler_.lock();
    if (!scheduler) {
        expireIfUnused();
        return;
    }
    timer_ = scheduler->after(grace_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->timer_.reset();  // it is running: nothing left to cancel
            self->expireIfUnused();
        }
    });
}

void TunnelLifetime::expireNow() {
    if (expired_) return;
    // Set before the action runs, so a tryAttach(), detach() or expireNow() made from inside it
    // changes nothing.
    expired_ = true;
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    // A copy: the action may drop the last owner of this lifetime's entry.
    const auto keepAlive = shared_from_this();
    // Runs a copy, so the action may replace itself through setOnExpired() while it is running.
    if (auto action = onExpired_) action();
}

void TunnelLifetime::expireIfUnused() {
    if (users_ == 0) expireNow();
}

}  // namespace PelmoraKit
