#pragma once
// The errors the core's operations throw on the application side.
//
// `CoreError` is the one error type of every fallible core operation: a call that the core
// answers with its declared error throws the `CoreError` of the same case, read from the
// boundary's error buffer. `BindingInternalError` is this module's own: the two halves broke
// their contract (a malformed buffer, an unknown status or case number, a stale handle), or
// the core failed internally and said why.

#include <QString>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace PelmoraCore {

class CoreError : public std::exception {
public:
    // The cases in their boundary order; the numbers are the boundary's case numbers.
    enum class Kind : int32_t {
        IceTimeout = 1,
        Ice = 2,
        PeerAuth = 3,
        BadPassword = 4,
        Locked = 5,
        Rejected = 6,
        Signaling = 7,
        Io = 8,
        Protocol = 9,
        Closed = 10,
        HostBusy = 11,
    };

    static CoreError IceTimeout() { return CoreError(Kind::IceTimeout, {}); }
    static CoreError Ice(const QString& text) { return CoreError(Kind::Ice, text); }
    static CoreError PeerAuth() { return CoreError(Kind::PeerAuth, {}); }
    static CoreError BadPassword() { return CoreError(Kind::BadPassword, {}); }
    static CoreError Locked() { return CoreError(Kind::Locked, {}); }
    static CoreError Rejected(const QString& text) { return CoreError(Kind::Rejected, text); }
    static CoreError Signaling(const QString& text) { return CoreError(Kind::Signaling, text); }
    static CoreError Io(const QString& text) { return CoreError(Kind::Io, text); }
    static CoreError Protocol(const QString& text) { return CoreError(Kind::Protocol, text); }
    static CoreError Closed() { return CoreError(Kind::Closed, {}); }
    static CoreError HostBusy() { return CoreError(Kind::HostBusy, {}); }

    // Whether values of this case carry a text.
    [[nodiscard]] static bool carriesText(Kind kind);
    // The case's name as written above ("Io").
    [[nodiscard]] static const char* caseName(Kind kind);

    [[nodiscard]] Kind kind() const { return kind_; }
    // The case's text; empty for the cases without one.
    [[nodiscard]] const QString& text() const { return text_; }

    // The value's full rendering: the qualified type name, the case and its text, as in
    // PelmoraCore::CoreError::Io("broken pipe").
    [[nodiscard]] QString description() const;
    [[nodiscard]] const char* what() const noexcept override { return what_.c_str(); }

    friend bool operator==(const CoreError& a, const CoreError& b) {
        return a.kind_ == b.kind_ && a.text_ == b.text_;
    }

private:
    CoreError(Kind kind, const QString& text);

    Kind kind_;
    QString text_;
    std::string what_;  // description(), in UTF-8
};

size_t qHash(const CoreError& error, size_t seed = 0);

// The two halves of the call boundary disagree, or the core failed internally.
class BindingInternalError : public std::runtime_error {
public:
    explicit BindingInternalError(const std::string& message) : std::runtime_error(message) {}
    explicit BindingInternalError(const char* message) : std::runtime_error(message) {}
    explicit BindingInternalError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

}  // namespace PelmoraCore
