#pragma once
// What the sign-in screen holds and does: the e-mail address and the code as typed, whether a
// request of the screen runs, the one sentence that says why the last one failed, and the two
// requests (ask for a code, check it) on the account model. The screen itself only lays out
// and binds.
//
// Busy is a count of the running requests: a second request started with Return while the
// first runs keeps the spinner up until both have ended. Each request writes the error when it
// ends, as the failures arrive. Main thread only; a request that ends after the controller is
// gone touches nothing.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <exception>
#include <functional>

#include "account_model.h"
#include "sign_in_state.h"

namespace PelmoraApp {

class SignInController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(PelmoraKit::AccountModel* account READ account WRITE setAccount NOTIFY accountChanged)
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY emailChanged)
    Q_PROPERTY(QString code READ code WRITE setCode NOTIFY codeChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(bool codeStep READ codeStep NOTIFY stepChanged)
    Q_PROPERTY(QString hint READ hint NOTIFY stepChanged)
    Q_PROPERTY(bool canSend READ canSend NOTIFY busyChanged)
    Q_PROPERTY(bool canVerify READ canVerify NOTIFY canVerifyChanged)

public:
    explicit SignInController(QObject* parent = nullptr);

    [[nodiscard]] PelmoraKit::AccountModel* account() const { return account_; }
    void setAccount(PelmoraKit::AccountModel* account);
    [[nodiscard]] const QString& email() const { return email_; }
    void setEmail(const QString& email);
    [[nodiscard]] const QString& code() const { return code_; }
    void setCode(const QString& code);
    [[nodiscard]] bool busy() const { return running_ > 0; }
    // The failure sentence; empty when there is none.
    [[nodiscard]] const QString& error() const { return error_; }
    // A code was sent: the screen asks for it.
    [[nodiscard]] bool codeStep() const;
    // Over the code field: the code was filled in for the user, or where it was sent.
    [[nodiscard]] QString hint() const;
    [[nodiscard]] bool canSend() const { return !busy(); }
    // Nothing runs and the code, without spaces and tabs around it, has six characters or more.
    [[nodiscard]] bool canVerify() const;

    // Asks for a code for the e-mail address (without spaces and tabs around it), unless it
    // lacks "@" or "." — then only the sentence says so and no request is made.
    Q_INVOKABLE void send();
    // Hands the code as typed to the account model, which trims it.
    Q_INVOKABLE void verify();
    // Back to the e-mail step; the code goes, the e-mail address and the sentence stay.
    Q_INVOKABLE void cancelCode();

    // The localisation key of the sentence for a failed request, by the sign-in state at the
    // moment the failure arrived.
    [[nodiscard]] static QString messageKey(const std::exception_ptr& failure,
                                            const PelmoraKit::SignInState& state);

signals:
    void accountChanged();
    void emailChanged();
    void codeChanged();
    void busyChanged();
    void errorChanged();
    void stepChanged();
    void canVerifyChanged();

private:
    // Runs one request of the screen: busy while it runs, the sentence cleared as it starts
    // and set when it fails; `succeeded` runs when it did not.
    QCoro::Task<> run(std::function<QCoro::Task<>()> request, std::function<void()> succeeded);
    void begin();
    void end();
    void fail(const std::exception_ptr& failure);
    void setError(const QString& error);

    QPointer<PelmoraKit::AccountModel> account_;
    QString email_;
    QString code_;
    int running_ = 0;
    QString error_;
};

}  // namespace PelmoraApp
