#include "resize_debouncer.h"

#include <cmath>

namespace pelmora {

void ResizeDebouncer::offer(DesktopSize size, double at) {
    pending_ = size;
    lastOffer_ = at;
}

std::optional<DesktopSize> ResizeDebouncer::flush(double at) {
    if (!pending_) return std::nullopt;
    // One microsecond of slack absorbs clock rounding. Both tests are written so that they
    // pass only for numbers: every comparison with NaN is false.
    const double threshold = interval_ - 0.000001;
    const bool quiet = at - lastOffer_ >= threshold && at - lastSent_ >= threshold;
    if (!quiet) return std::nullopt;

    const DesktopSize size = *pending_;
    pending_.reset();
    // A size with a side that is not a number is dropped like a repeated one.
    if (std::isnan(size.width) || std::isnan(size.height)) return std::nullopt;
    if (sentSize_ && *sentSize_ == size) return std::nullopt;
    sentSize_ = size;
    lastSent_ = at;
    return size;
}

}  // namespace pelmora
