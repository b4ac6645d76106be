/*
 * Mirrors the global session preferences for the settings window and passes sign-out and account
 * deletion on to the application state. Each preference setter goes through update(), which
 * changes a copy, compares it and only then keeps, saves and announces it. Until setAppState()
 * supplies a state, the preferences are the defaults, changes stay in memory, and sign-out and
 * deletion do nothing. A deletion runs as a coroutine that reports back through the deleting flag
 * and an optional failure sentence.
 */
#include "settings_controller.h"

#include <QTextBoundaryFinder>

#include "connect_error.h"
#include "l10n.h"
#include "rdp_session.h"

namespace PelmoraApp {

using PelmoraKit::AccountModel;
using PelmoraKit::L10n;
using PelmoraKit::SessionPreferences;

SettingsController::SettingsController(QObject* parent) : QObject(parent) {}

void SettingsController::setAppState(AppState* state) {
    if (state == state_) return;
    // Without this, the account of a replaced state would go on firing accountChanged here.
    if (state_ != nullptr) disconnect(&state_->account(), nullptr, this, nullptr);
    state_ = state;
    if (state_ != nullptr) {
        connect(&state_->account(), &AccountModel::stateChanged, this, &SettingsController::accountChanged);
        connect(&state_->account(), &AccountModel::emailChanged, this, &SettingsController::accountChanged);
    }
    // Sent once state_ is replaced, so a binding that reads back on the signal sees the new
    // account.
    emit appStateChanged();
    emit accountChanged();
    reload();
}

bool SettingsController::signedIn() const {
    return state_ != nullptr && state_->account().state().kind() == PelmoraKit::SignInState::Kind::signedIn;
}

std::optional<QString> SettingsController::emailValue() const {
    return state_ != nullptr ? state_->account().email() : std::nullopt;
}

QString SettingsController::email() const { return emailValue().value_or(QString()); }

void SettingsController::reload() {
    // Falls back to the defaults, so values of a previous state do not linger.
    prefs_ = state_ != nullptr && state_->settings() ? SessionPreferences::load(*state_->settings())
                                                     : SessionPreferences{};
    emit preferencesChanged();
}

template <typename Change>
void SettingsController::update(Change change) {
    SessionPreferences changed = prefs_;
    change(changed);
    // Choosing the value already held neither writes nor signals, so a bound control that sets it
    // again starts no loop.
    if (changed == prefs_) return;
    prefs_ = changed;
    if (state_ != nullptr && state_->settings()) prefs_.save(*state_->settings());
    emit preferencesChanged();
}

void SettingsController::setCmdAsCtrl(bool on) {
    update([on](SessionPreferences& p) { p.cmdAsCtrl = on; });
}
void SettingsController::setSendSystemShortcuts(bool on) {
    update([on](SessionPreferences& p) { p.sendSystemShortcuts = on; });
}
void SettingsController::setFitWindow(bool on) {
    update([on](SessionPreferences& p) { p.fitWindow = on; });
}
void SettingsController::setRetina(bool on) {
    update([on](SessionPreferences& p) { p.retina = on; });
}
void SettingsController::setClipboard(bool on) {
    update([on](SessionPreferences& p) { p.clipboard = on; });
}

void SettingsController::setQuality(int index) {
    // The bound is the last choice of the enum: one added after lowBandwidth is refused until this
    // line changes too.
    if (index < 0 || index > static_cast<int>(pelmora::QualityPreset::lowBandwidth)) return;
    update([index](SessionPreferences& p) { p.quality = static_cast<pelmora::QualityPreset>(index); });
}

void SettingsController::setAudio(int index) {
    if (index < 0 || index > static_cast<int>(pelmora::AudioMode::off)) return;
    update([index](SessionPreferences& p) { p.audio = static_cast<pelmora::AudioMode>(index); });
}

void SettingsController::signOut() {
    if (state_ != nullptr) state_->signOut();
}

void SettingsController::deleteAccount() {
    // A QCoro task runs at once up to its first suspension, so deleting_ is already true when this
    // returns and a second call stops here.
    if (deleting_ || state_ == nullptr) return;
    (void)deleteTask();
}

QCoro::Task<> SettingsController::deleteTask() {
    // Both pointers live in the coroutine frame, so they can still be checked when this object is
    // gone.
    const QPointer<SettingsController> self(this);
    const QPointer<AppState> state = state_;
    setDeleting(true);
    std::optional<QString> failure;
    try {
        co_await state->deleteAccount();
    } catch (...) {
        failure = PelmoraKit::DeleteAccountError::message(std::current_exception());
    }
    // Nothing after the await may touch a member before this check.
    if (!self) co_return;
    if (failure) {
        deleteError_ = failure;
        emit deleteErrorChanged();
    }
    // Comes after the failure sentence, so whoever reacts to the end of the deletion already finds
    // it.
    setDeleting(false);
}

void SettingsController::setDeleting(bool deleting) {
    if (deleting == deleting_) return;
    deleting_ = deleting;
    emit deletingChanged();
}

void SettingsController::clearDeleteError() {
    if (!deleteError_) return;
    deleteError_.reset();
    emit deleteErrorChanged();
}

QString SettingsController::avatarLetter(const std::optional<QString>& email) {
    if (!email || email->isEmpty()) return QStringLiteral("?");
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, *email);
    // A letter with a combining accent takes two code units: the boundary is then 2 and both are
    // kept, where left(1) would lose the accent.
    const qsizetype end = graphemes.toNextBoundary();
    return email->left(end > 0 ? end : 1).toUpper();
}

QString SettingsController::versionLine(const QString& version) {
    return L10n::format("Settings_Version", {version.isEmpty() ? QStringLiteral("dev") : version});
}

QString SettingsController::acknowledgementText() {
    return L10n::format("Settings_AckText", {QString::fromStdString(pelmora::freerdpVersion())});
}

}  // namespace PelmoraApp
