#include "lease.h"

#include <utility>

namespace PelmoraKit {

Lease::Lease(std::shared_ptr<TunnelHandle> handle, std::shared_ptr<TunnelLifetime> life,
             std::weak_ptr<Scheduler> scheduler)
    : handle_(std::move(handle)), life_(std::move(life)), scheduler_(std::move(scheduler)) {
    port_ = handle_->port();
    oneTimeUser_ = handle_->oneTimeUser();
    oneTimePass_ = handle_->oneTimePass();
    pathName_ = handle_->pathName();
}

Lease::~Lease() {
    if (!life_) return;
    // A lease may be dropped off the main thread, or in the middle of the connector's work:
    // its detach runs later, on the main thread.
    if (auto scheduler = scheduler_.lock()) {
        scheduler->post([handle = std::move(handle_), life = std::move(life_)] { life->detach(); });
    }
}

void Lease::release() {
    if (!life_) return;
    const auto life = std::move(life_);
    handle_.reset();
    life->detach();
}

bool Lease::isAlive() const { return life_ && !life_->isExpired() && !handle_->isClosed(); }

}  // namespace PelmoraKit
