/*
 * Spends the armed flag on one network loss, whichever of the two calls sees it first; other
 * endings leave it armed.
 */
#include "resume_policy.h"

namespace PelmoraKit {

bool ResumePolicy::becameActive(const std::optional<pelmora::RdpEnd>& currentEnd) {
    if (!armed_ || !currentEnd || currentEnd->kind() != pelmora::RdpEnd::Kind::networkLost) return false;
    armed_ = false;
    return true;
}

bool ResumePolicy::sessionEnded(const pelmora::RdpEnd& end, bool active) {
    // A loss while inactive keeps the flag, so becameActive can still claim it.
    if (!armed_ || !active || end.kind() != pelmora::RdpEnd::Kind::networkLost) return false;
    armed_ = false;
    return true;
}

}  // namespace PelmoraKit
