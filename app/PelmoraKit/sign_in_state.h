#pragma once
// Where the sign-in stands: signed out, a code mailed to an address, or signed in.

#include <QObject>
#include <QString>

namespace PelmoraKit {

class SignInState {
    Q_GADGET
    Q_PROPERTY(Kind kind READ kind CONSTANT)
    Q_PROPERTY(QString email READ email CONSTANT)

public:
    enum class Kind {
        signedOut,  // the sign-in screen asks for an e-mail address
        codeSent,   // a code was mailed to email(); the sign-in screen asks for it
        signedIn,   // a service token is held
    };
    Q_ENUM(Kind)

    SignInState() = default;
    [[nodiscard]] static SignInState signedOut();
    [[nodiscard]] static SignInState codeSent(QString email);
    [[nodiscard]] static SignInState signedIn();

    [[nodiscard]] Kind kind() const { return kind_; }
    // The address the code went to; empty in the other states.
    [[nodiscard]] const QString& email() const { return email_; }

    friend bool operator==(const SignInState&, const SignInState&) = default;

private:
    SignInState(Kind kind, QString email) : kind_(kind), email_(std::move(email)) {}

    Kind kind_ = Kind::signedOut;
    QString email_;
};

}  // namespace PelmoraKit
