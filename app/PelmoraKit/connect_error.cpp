/*
 * Works in two stages joined only by an integer: an exception is narrowed to a CoreError whose
 * kind becomes a code, then a second switch picks the keys and the action for that code. The two
 * switches have to agree, since a code the second one does not list falls into its default and
 * reads as a dropped connection. No state is kept between calls.
 */
#include "connect_error.h"

#include "PelmoraCore/core_error.h"
#include "l10n.h"

namespace PelmoraKit {

using PelmoraCore::CoreError;

namespace {

const char* actionName(ConnectAction action) {
    switch (action) {
        case ConnectAction::none: return "none";
        case ConnectAction::retry: return "retry";
        case ConnectAction::enterHostPassword: return "enterHostPassword";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers can
    // warn about a missing case.
    return "?";
}

int32_t codeOf(const CoreError& error) {
    switch (error.kind()) {
        case CoreError::Kind::IceTimeout: return -1;
        case CoreError::Kind::Ice: return -2;
        case CoreError::Kind::PeerAuth: return -3;
        case CoreError::Kind::BadPassword: return -4;
        case CoreError::Kind::Locked: return -5;
        case CoreError::Kind::Rejected: return -6;
        // The one kind split by its text: "offline" gives -11, while a text not listed here gives
        // -7.
        case CoreError::Kind::Signaling:
            // The service's own codes for a signal it could not deliver: the host is away.
            return error.text() == QLatin1String("offline") || error.text() == QLatin1String("unknown-target")
                       ? -11
                       : -7;
        case CoreError::Kind::Io: return -8;
        case CoreError::Kind::Protocol: return -9;
        case CoreError::Kind::Closed: return -10;
        case CoreError::Kind::HostBusy: return -12;
    }
    return -8;
}

}  // namespace

std::string ConnectError::describe() const {
    return std::to_string(code) + " " + bodyKey.toStdString() + " " + actionName(action);
}

int32_t ConnectErrors::code(const std::exception& error) {
    // The pointer form of dynamic_cast gives null for other exception types instead of throwing,
    // so they fall through to -8.
    if (const auto* core = dynamic_cast<const CoreError*>(&error)) return codeOf(*core);
    return -8;
}

int32_t ConnectErrors::code(const std::exception_ptr& error) {
    // Rethrowing an empty pointer is undefined behaviour, so it is answered before the try.
    if (!error) return -8;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return code(caught);
    } catch (...) {
        return -8;
    }
}

ConnectError ConnectErrors::describe(int32_t code) {
    const auto failed = [code](const char* body, ConnectAction action) {
        return ConnectError{code, QStringLiteral("Connect_Failed_Title"), QString::fromLatin1(body), action};
    };
    switch (code) {
        case -12: return failed("Connect_Busy", ConnectAction::retry);
        case -11: return failed("Connect_Offline", ConnectAction::retry);
        case -7: return failed("Connect_ServiceDown", ConnectAction::retry);
        case -6: return failed("Connect_Refused", ConnectAction::none);
        case -5: return failed("Connect_Locked", ConnectAction::none);
        case -4:
            // Has its own title, and its action makes ConnectFlowModel::openTunnel publish the
            // HostPassword step instead of Failed.
            return ConnectError{code, QStringLiteral("Connect_Password_Title"),
                                QStringLiteral("Connect_Password"), ConnectAction::enterHostPassword};
        case -3: return failed("Connect_Identity", ConnectAction::none);
        case -2:
        case -1: return failed("Connect_Unreachable", ConnectAction::retry);
        default: return failed("Connect_Dropped", ConnectAction::retry);  // -10, -9, -8 and unknown codes
    }
}

QString DeleteAccountError::message(const std::exception_ptr&) {
    return L10n::text(QStringLiteral("Settings_DeleteAccountFailed"));
}

}  // namespace PelmoraKit
