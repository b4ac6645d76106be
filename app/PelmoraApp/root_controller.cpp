/*
 * Mirrors the account model's sign-in state for the view and counts the restores under way, so
 * that each change signal goes out only when its answer flips.
 */
#include "root_controller.h"

namespace PelmoraApp {

RootController::RootController(QObject* parent) : QObject(parent) {}

void RootController::setAccount(PelmoraKit::AccountModel* account) {
    if (account == account_) return;
    if (account_ != nullptr) disconnect(account_, nullptr, this, nullptr);
    account_ = account;
    const auto follow = [this] {
        if (signedIn() == signedIn_) return;
        signedIn_ = signedIn();
        emit signedInChanged();
    };
    if (account_ != nullptr) connect(account_, &PelmoraKit::AccountModel::stateChanged, this, follow);
    emit accountChanged();
    // Run once by hand: the new account may already be signed in, and a null one has to turn the
    // state to false.
    follow();
}

bool RootController::signedIn() const {
    return account_ != nullptr && account_->state().kind() == PelmoraKit::SignInState::Kind::signedIn;
}

void RootController::restore() {
    if (account_ != nullptr) (void)restoreTask();
}

QCoro::Task<> RootController::restoreTask() {
    const QPointer<RootController> self(this);
    const QPointer<PelmoraKit::AccountModel> account = account_;
    // Restores may overlap: with two running the count goes 1, 2, 1, 0, and only the first and
    // last steps signal.
    if (++restoring_ == 1) emit restoringChanged();
    co_await account->restore();
    if (!self) co_return;
    if (--restoring_ == 0) emit restoringChanged();
    emit restored();
}

}  // namespace PelmoraApp
