/*
 * Renders a step as one line of text. std::visit passes the value the step holds to the matching
 * overload of Describe, so a case added to the variant without an overload here does not compile.
 * Ended and Failed leave their details to the describe() of the value they carry.
 */
#include "connect_step.h"

namespace PelmoraKit {

namespace {

std::string flag(bool value) { return value ? "true" : "false"; }

struct Describe {
    std::string operator()(const ConnectStep::HostPassword& s) const {
        return "hostPassword(retry: " + flag(s.retry) + ")";
    }
    std::string operator()(const ConnectStep::WindowsSignIn& s) const {
        return "windowsSignIn(prefill: " + (s.prefill ? s.prefill->toStdString() : std::string("none")) +
               ", retry: " + flag(s.retry) + ")";
    }
    std::string operator()(const ConnectStep::Session& s) const {
        // Never the password.
        const pelmora::RdpTarget& t = s.target;
        return "session(" + t.host + ":" + std::to_string(t.port) + ", user: " + t.user +
               ", domain: " + t.domain.value_or("none") + ", " + std::to_string(t.width) + "x" +
               std::to_string(t.height) + "@" + std::to_string(t.scalePercent) + "%, layout " +
               std::to_string(t.layoutId) + ")";
    }
    std::string operator()(const ConnectStep::Ended& s) const { return "ended(" + s.end.describe() + ")"; }
    std::string operator()(const ConnectStep::Failed& s) const {
        return "failed(" + s.error.describe() + ")";
    }
    std::string operator()(const ConnectStep::Idle&) const { return "idle"; }
    std::string operator()(const ConnectStep::ChooseMode&) const { return "chooseMode"; }
    std::string operator()(const ConnectStep::Connecting&) const { return "connecting"; }
};

}  // namespace

std::string ConnectStep::describe() const { return std::visit(Describe{}, value_); }

}  // namespace PelmoraKit
