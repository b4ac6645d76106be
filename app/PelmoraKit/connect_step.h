#pragma once
// The published state of a session window's connect flow: what the window shows and whether it
// runs an RDP session.

#include <QString>

#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "connect_error.h"
#include "rdp_end.h"
#include "rdp_target.h"

namespace PelmoraKit {

class ConnectStep {
public:
    struct HostPassword {
        bool retry = false;  // the password the user had just submitted was refused
        friend bool operator==(const HostPassword&, const HostPassword&) = default;
    };
    struct WindowsSignIn {
        std::optional<QString> prefill;  // the user name to show
        bool retry = false;              // the RDP server refused the last sign-in
        friend bool operator==(const WindowsSignIn&, const WindowsSignIn&) = default;
    };
    struct Session {
        pelmora::RdpTarget target;  // the window runs an RDP session to this
        friend bool operator==(const Session&, const Session&) = default;
    };
    struct Ended {
        pelmora::RdpEnd end;
        friend bool operator==(const Ended&, const Ended&) = default;
    };
    struct Failed {
        ConnectError error;  // getting a tunnel failed
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    struct Idle {
        friend bool operator==(const Idle&, const Idle&) = default;
    };
    struct ChooseMode {  // the host offers both modes
        friend bool operator==(const ChooseMode&, const ChooseMode&) = default;
    };
    struct Connecting {  // a tunnel is being acquired
        friend bool operator==(const Connecting&, const Connecting&) = default;
    };

    using Value =
        std::variant<HostPassword, WindowsSignIn, Session, Ended, Failed, Idle, ChooseMode, Connecting>;

    ConnectStep() : value_(Idle{}) {}
    // Steps are written as their cases: setStep(ConnectStep::Idle{}).
    template <typename Case>
    requires std::is_constructible_v<Value, Case> ConnectStep(Case step)
        : value_(std::move(step)) {}  // NOLINT(google-explicit-constructor)

    [[nodiscard]] const Value& value() const { return value_; }
    template <typename Case>
    [[nodiscard]] const Case* as() const {
        return std::get_if<Case>(&value_);
    }
    template <typename Case>
    [[nodiscard]] bool is() const {
        return std::holds_alternative<Case>(value_);
    }

    // For logs and test output: "windowsSignIn(prefill: alice, retry: true)".
    [[nodiscard]] std::string describe() const;

    friend bool operator==(const ConnectStep&, const ConnectStep&) = default;

private:
    Value value_;
};

}  // namespace PelmoraKit
