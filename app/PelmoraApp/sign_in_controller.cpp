/*
 * Runs the two sign-in requests, asking for a code and checking it, against the account model and
 * turns their outcome into one localised sentence. send() and verify() hand a request to run(),
 * which brackets it with begin() and end(), and a failure goes through fail() to messageKey(). The
 * step and the hint are not stored here but read from the account, whose signals are passed on as
 * stepChanged.
 */
#include "sign_in_controller.h"

#include "PelmoraCore/core_error.h"
#include "l10n.h"
#include "spaces_and_tabs.h"

namespace PelmoraApp {
namespace {

using PelmoraCore::CoreError;
using PelmoraKit::L10n;
using PelmoraKit::SignInState;

// Compared after trimming: five digits with a space on each side are seven characters, yet still
// too short.
constexpr qsizetype kMinimumCodeLength = 6;

}  // namespace

SignInController::SignInController(QObject* parent) : QObject(parent) {}

void SignInController::setAccount(PelmoraKit::AccountModel* account) {
    if (account == account_) return;
    if (account_ != nullptr) disconnect(account_, nullptr, this, nullptr);
    account_ = account;
    if (account_ != nullptr) {
        connect(account_, &PelmoraKit::AccountModel::stateChanged, this, &SignInController::stepChanged);
        // The hint depends on the returned code as well as on the state, so both signals lead to
        // stepChanged.
        connect(account_, &PelmoraKit::AccountModel::devCodeChanged, this, &SignInController::stepChanged);
    }
    emit accountChanged();
    emit stepChanged();
}

void SignInController::setEmail(const QString& email) {
    if (email == email_) return;
    email_ = email;
    emit emailChanged();
}

void SignInController::setCode(const QString& code) {
    if (code == code_) return;
    code_ = code;
    emit codeChanged();
    emit canVerifyChanged();
}

bool SignInController::codeStep() const {
    return account_ != nullptr && account_->state().kind() == SignInState::Kind::codeSent;
}

QString SignInController::hint() const {
    if (!codeStep()) return {};
    // codeStep() has already ruled out a null account.
    if (account_->devCode()) return L10n::text(QStringLiteral("SignIn_StagingCode"));
    return L10n::format(QStringLiteral("SignIn_Sent"), {account_->state().email()});
}

bool SignInController::canVerify() const {
    return !busy() && PelmoraKit::trimSpacesAndTabs(code_).size() >= kMinimumCodeLength;
}

void SignInController::send() {
    const QString email = PelmoraKit::trimSpacesAndTabs(email_);
    // A coarse check: "a@b" stops here, while "a.b@c" passes and is left to the service, whose
    // "bad-email" answer gives the same sentence.
    if (!email.contains(u'@') || !email.contains(u'.')) {
        setError(L10n::text(QStringLiteral("SignIn_BadEmail")));
        return;
    }
    if (account_ == nullptr) return;
    // The account may be destroyed while the request runs, so the callback checks this pointer
    // before reading from it.
    const QPointer<PelmoraKit::AccountModel> account = account_;
    (void)run([account, email] { return account->start(email); },
              [this, account] {
                  // The code the service returned fills the field; an old one goes.
                  if (account != nullptr) setCode(account->devCodeText());
              });
}

void SignInController::verify() {
    if (account_ == nullptr) return;
    (void)run([account = account_.data(), code = code_] { return account->verify(code); }, {});
}

void SignInController::cancelCode() {
    if (account_ != nullptr) account_->cancelCode();
    setCode(QString());
}

// Both functions are taken by value, so the coroutine frame keeps them and their captures alive
// after send() or verify() has returned.
QCoro::Task<> SignInController::run(std::function<QCoro::Task<>()> request, std::function<void()> succeeded) {
    const QPointer<SignInController> self(this);
    begin();
    setError(QString());
    std::exception_ptr failure;
    try {
        co_await request();
    } catch (...) {
        failure = std::current_exception();
    }
    // Even the count of running requests belongs to the object that is gone, so end() is skipped
    // too.
    if (!self) co_return;
    if (failure) {
        fail(failure);
    } else if (succeeded) {
        succeeded();
    }
    // Runs after the callback, so canVerify is announced again with the new code in place.
    end();
}

void SignInController::begin() {
    ++running_;
    // Two overlapping requests count 1, 2, 1, 0; busyChanged goes out only at the first 1 and at
    // the 0.
    if (running_ == 1) emit busyChanged();
    emit canVerifyChanged();
}

void SignInController::end() {
    --running_;
    if (running_ == 0) emit busyChanged();
    emit canVerifyChanged();
}

void SignInController::fail(const std::exception_ptr& failure) {
    // Read now and not when the request began; an account that is gone counts as signed out.
    const SignInState state = account_ != nullptr ? account_->state() : SignInState::signedOut();
    setError(L10n::text(messageKey(failure, state)));
}

void SignInController::setError(const QString& error) {
    if (error == error_) return;
    error_ = error;
    emit errorChanged();
}

QString SignInController::messageKey(const std::exception_ptr& failure, const SignInState& state) {
    // Rethrowing is the way to get at the type inside an exception_ptr; it must not be null.
    try {
        std::rethrow_exception(failure);
    } catch (const CoreError& error) {
        if (error.kind() == CoreError::Kind::Rejected) {
            if (error.text() == QStringLiteral("rate-limited")) return QStringLiteral("SignIn_RateLimited");
            if (error.text() == QStringLiteral("bad-email")) return QStringLiteral("SignIn_BadEmail");
            // Any other rejection is judged by the step: while signed out the request for a code
            // failed, otherwise the code is blamed.
            return state.kind() == SignInState::Kind::signedOut ? QStringLiteral("SignIn_Failed")
                                                                : QStringLiteral("SignIn_BadCode");
        }
        if (error.kind() == CoreError::Kind::Signaling) return QStringLiteral("Common_Offline");
    } catch (...) {}
    // Reached by the other kinds of CoreError and by foreign exceptions.
    return QStringLiteral("SignIn_Failed");
}

}  // namespace PelmoraApp
