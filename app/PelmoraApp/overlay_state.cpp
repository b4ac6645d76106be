/*
 * Turns the current step of a connect flow into values for the overlay, and hands the user's
 * answers back to the flow. The step is not stored here: panel() and the getters for retry,
 * prefill, reason and failure read it anew through step(), and the single changed() signal covers
 * them all. Only the shown flag, the busy flag and the busy text are kept as changing state, and
 * their setters stay silent when nothing changes. flow_ becomes null once the flow is destroyed;
 * the getters then see a default step and the answers do nothing.
 */
#include "overlay_state.h"

#include "connect_flow_model.h"
#include "host_mode.h"

namespace PelmoraApp {
using pelmora::RdpEnd;
using PelmoraKit::ConnectAction;
using PelmoraKit::ConnectFlowModel;
using PelmoraKit::ConnectStep;
using PelmoraKit::hostModeFromText;

OverlayState::OverlayState(ConnectFlowModel& flow, QString hostName, QObject* parent)
    : QObject(parent), flow_(&flow), hostName_(std::move(hostName)) {
    connect(&flow, &ConnectFlowModel::stepChanged, this, &OverlayState::changed);
    // reasonKey() also depends on the flow's sign-in reason, which has a signal of its own.
    connect(&flow, &ConnectFlowModel::signInReasonChanged, this, &OverlayState::changed);
}

const ConnectStep& OverlayState::step() const {
    // Static, so the returned reference stays valid when there is no flow to read from.
    static const ConnectStep idle;
    return flow_ ? flow_->step() : idle;
}

QString OverlayState::panel() const {
    // The branch is picked by the step's type at compile time. The last else takes each type not
    // named above it, so a step type added later would show the failed panel until it gets a
    // branch.
    return std::visit(
        [this](const auto& step) -> QString {
            using Step = std::decay_t<decltype(step)>;
            if constexpr (std::is_same_v<Step, ConnectStep::Idle> ||
                          std::is_same_v<Step, ConnectStep::Connecting>) {
                return busyPanel;
            } else if constexpr (std::is_same_v<Step, ConnectStep::Session>) {
                // The only step whose panel depends on more than its type: setBusy() switches
                // between the busy view and no panel.
                return showBusy_ ? busyPanel : noPanel;
            } else if constexpr (std::is_same_v<Step, ConnectStep::ChooseMode>) {
                return modePanel;
            } else if constexpr (std::is_same_v<Step, ConnectStep::HostPassword>) {
                return hostPasswordPanel;
            } else if constexpr (std::is_same_v<Step, ConnectStep::WindowsSignIn>) {
                return signInPanel;
            } else if constexpr (std::is_same_v<Step, ConnectStep::Ended>) {
                return endedPanel;
            } else {
                return failedPanel;
            }
        },
        step().value());
}

bool OverlayState::sessionStep() const { return step().is<ConnectStep::Session>(); }

bool OverlayState::retry() const {
    if (const auto* password = step().as<ConnectStep::HostPassword>()) return password->retry;
    if (const auto* signIn = step().as<ConnectStep::WindowsSignIn>()) return signIn->retry;
    return false;
}

QString OverlayState::prefill() const {
    const auto* signIn = step().as<ConnectStep::WindowsSignIn>();
    // A sign-in step without a stored prefill and any other step both give an empty text.
    return signIn && signIn->prefill ? *signIn->prefill : QString();
}

QString OverlayState::endKey(const RdpEnd& end) {
    switch (end.kind()) {
        case RdpEnd::Kind::authFailed: return QStringLiteral("Session_End_AuthFailed");
        case RdpEnd::Kind::logonDenied: return QStringLiteral("Session_End_LogonDenied");
        case RdpEnd::Kind::serverEnded: return QStringLiteral("Session_End_ServerEnded");
        case RdpEnd::Kind::networkLost: return QStringLiteral("Session_End_NetworkLost");
        case RdpEnd::Kind::userStopped:
        case RdpEnd::Kind::other: return QStringLiteral("Session_End_Other");
    }
    // The switch has no default, so a compiler can warn about a kind left out; this line answers
    // for a value outside the enumerators.
    return QStringLiteral("Session_End_Other");
}

QString OverlayState::reasonKey() const {
    if (const auto* ended = step().as<ConnectStep::Ended>()) return endKey(ended->end);
    // A first sign-in attempt has no reason to show; only a retry does.
    if (const auto* signIn = step().as<ConnectStep::WindowsSignIn>(); signIn && signIn->retry) {
        const bool denied =
            flow_ && flow_->signInReason() && flow_->signInReason()->kind() == RdpEnd::Kind::logonDenied;
        // Whatever is not logonDenied, a missing reason included, reads as a failed
        // authentication.
        return denied ? QStringLiteral("Session_End_LogonDenied") : QStringLiteral("Session_End_AuthFailed");
    }
    return {};
}

QString OverlayState::failureTitleKey() const {
    const auto* failed = step().as<ConnectStep::Failed>();
    return failed ? failed->error.titleKey : QString();
}

QString OverlayState::failureBodyKey() const {
    const auto* failed = step().as<ConnectStep::Failed>();
    return failed ? failed->error.bodyKey : QString();
}

bool OverlayState::canRetry() const {
    const auto* failed = step().as<ConnectStep::Failed>();
    // A failure whose error calls for another action gives false too.
    return failed && failed->error.action == ConnectAction::retry;
}

void OverlayState::setShown(bool shown) {
    if (shown_ == shown) return;
    shown_ = shown;
    emit changed();
}

void OverlayState::setBusy(bool showBusy, const QString& busyText) {
    if (showBusy_ == showBusy && busyText_ == busyText) return;
    showBusy_ = showBusy;
    busyText_ = busyText;
    emit changed();
}

// Goes through setBusy() with the current text, so the text stays and an unchanged flag emits
// nothing.
void OverlayState::setShowBusy(bool showBusy) { setBusy(showBusy, busyText_); }

void OverlayState::choose(const QString& mode) {
    // A text that names no mode yields no value and never reaches the flow.
    const auto chosen = hostModeFromText(mode);
    if (flow_ && chosen) (void)flow_->choose(*chosen);
}

void OverlayState::submitHostPassword(const QString& password) {
    if (flow_) (void)flow_->submitHostPassword(password);
}

void OverlayState::submitSignIn(const QString& user, const QString& password, bool save) {
    // With either field empty nothing is submitted and the flow stays on its step.
    if (user.isEmpty() || password.isEmpty()) return;
    if (flow_) (void)flow_->submitSignIn(user, password, save);
}

void OverlayState::reconnect() {
    if (flow_) (void)flow_->reconnect();
}

void OverlayState::cancelAndClose() {
    // The flow is cancelled before the signal, so a directly connected handler runs after the
    // cancel. The signal goes out even when the flow is gone.
    if (flow_) flow_->cancel();
    emit closeRequested();
}

}  // namespace PelmoraApp
