#include "resume_policy.h"

namespace pelmora {

bool ResumePolicy::becameActive(const std::optional<RdpEnd>& currentEnd) {
    if (!armed_ || !currentEnd || currentEnd->kind() != RdpEnd::Kind::networkLost) return false;
    armed_ = false;
    return true;
}

bool ResumePolicy::sessionEnded(const RdpEnd& end, bool active) {
    if (!armed_ || !active || end.kind() != RdpEnd::Kind::networkLost) return false;
    armed_ = false;
    return true;
}

}  // namespace pelmora
