#pragma once
// Whether a session that ended with a network loss while the application was in the
// background is reconnected: at most once per trip to the background, and only after a
// network loss.

#include "rdp_end.h"

#include <optional>

namespace PelmoraKit {

class ResumePolicy {
public:
    [[nodiscard]] bool armed() const { return armed_; }

    // The application went to the background: one reconnect is allowed from now on.
    void backgrounded() { armed_ = true; }

    // The application is active again; `currentEnd` is how the session ended, none while it
    // runs. True (and disarmed) when it ended with a network loss.
    [[nodiscard]] bool becameActive(const std::optional<pelmora::RdpEnd>& currentEnd);

    // The session ended; true (and disarmed) when it was a network loss seen while active.
    [[nodiscard]] bool sessionEnded(const pelmora::RdpEnd& end, bool active);

private:
    bool armed_ = false;
};

}  // namespace PelmoraKit
