/*
 * Drives a connection as a chain of steps: begin or choose fixes the mode, openTunnel awaits a
 * lease, and startSession turns the lease and the sign-in into an RDP target published through
 * setStep. sessionEnded then goes idle, returns to the sign-in or reports the end. The lease
 * survives a refused sign-in and an ended session, so submitSignIn and reconnect can go straight
 * to startSession while it is alive. The host password and the sign-in stay in memory across
 * openings until begin clears them; a refused Windows sign-in is dropped earlier.
 */
#include "connect_flow_model.h"

#include <QPointer>

namespace PelmoraKit {

ConnectFlowModel::ConnectFlowModel(std::shared_ptr<Connector> connector,
                                   PelmoraKit::CredentialStore credentials, SessionPreferences preferences,
                                   SizeSource size, QObject* parent)
    : QObject(parent),
      connector_(std::move(connector)),
      credentials_(std::move(credentials)),
      preferences_(preferences),
      size_(std::move(size)) {}

ConnectFlowModel::~ConnectFlowModel() { releaseLease(); }

std::optional<QString> ConnectFlowModel::pathName() const {
    return lease_ ? std::optional(lease_->pathName()) : std::nullopt;
}

QCoro::Task<> ConnectFlowModel::begin(DeviceRow host) {
    // Bumped first, so an acquire still awaited for the earlier host finds a different number and
    // drops its result instead of overwriting the new steps.
    ++generation_;
    setSignInReason(std::nullopt);
    releaseLease();
    host_ = std::move(host);
    hostPassword_.reset();
    signIn_.reset();
    const QList<HostMode>& modes = host_->modes;
    if (modes.contains(HostMode::session) && modes.contains(HostMode::share)) {
        setStep(ConnectStep::ChooseMode{});
        co_return;
    }
    // A host that offers no mode at all is tried for its shared screen.
    mode_ = modes.contains(HostMode::session) ? HostMode::session : HostMode::share;
    co_await openTunnel(false);
}

QCoro::Task<> ConnectFlowModel::choose(HostMode mode) {
    mode_ = mode;
    co_await openTunnel(false);
}

QCoro::Task<> ConnectFlowModel::submitHostPassword(QString password) {
    hostPassword_ = std::move(password);
    co_await openTunnel(true);
}

QCoro::Task<> ConnectFlowModel::submitSignIn(QString user, QString password, bool save) {
    if (!host_) co_return;
    signIn_ = SignIn{trimUser(user), std::move(password)};
    if (save) {
        try {
            credentials_.save(host_->id, signIn_->user, signIn_->password);
        } catch (const std::exception&) {
            // Not remembering it costs the user a retype next time, nothing more.
        }
    }
    // The tunnel may have gone while the user typed: a session on its dead port would only
    // fail, so open a new one first.
    if (lease_ && !lease_->isAlive()) {
        // signIn_ is already set, so in session mode openTunnel goes on to startSession without
        // asking again.
        co_await openTunnel(false);
        co_return;
    }
    startSession();
}

void ConnectFlowModel::sessionEnded(const pelmora::RdpEnd& end) {
    if (!host_) return;
    const auto kind = end.kind();
    if (kind == pelmora::RdpEnd::Kind::userStopped) {
        ++generation_;
        releaseLease();
        setStep(ConnectStep::Idle{});
        return;
    }
    // In share mode the credentials come from the lease, not from the user, so a refusal there
    // falls through to Ended.
    if ((kind == pelmora::RdpEnd::Kind::authFailed || kind == pelmora::RdpEnd::Kind::logonDenied) &&
        mode_ == HostMode::session) {
        // Read before the password is forgotten, so the prefill does not depend on what the store
        // keeps afterwards. The name just tried wins over the saved one.
        const auto saved = credentials_.load(host_->id);
        std::optional<QString> prefill;
        if (signIn_) {
            prefill = signIn_->user;
        } else if (saved) {
            prefill = saved->user;
        }
        try {
            credentials_.forgetPassword(host_->id);
        } catch (const std::exception&) {
            // The refused password stays saved; the next attempt asks again all the same.
        }
        signIn_.reset();
        // Set before the step, so a slot run by stepChanged already reads the matching reason.
        setSignInReason(end);
        setStep(ConnectStep::WindowsSignIn{prefill, true});
        return;
    }
    setStep(ConnectStep::Ended{end});
}

void ConnectFlowModel::cancel() {
    ++generation_;
    releaseLease();
    setStep(ConnectStep::Idle{});
}

QCoro::Task<> ConnectFlowModel::reconnect() {
    if (!host_) co_return;
    // This flow's own lease, not any tunnel of the host and mode: another window may have
    // reopened the host's tunnel while this lease still points at the one that died.
    if (lease_ && lease_->isAlive()) {
        startSession();
        co_return;
    }
    releaseLease();
    co_await openTunnel(false);
}

// "CORP\alice" has its slash at 4 and gives user "alice" with domain "CORP"; "\alice" gives
// "alice" and no domain.
std::pair<QString, std::optional<QString>> ConnectFlowModel::split(const QString& name) {
    const qsizetype slash = name.indexOf(u'\\');
    if (slash < 0) return {name, std::nullopt};
    const QString domain = name.left(slash);
    return {name.mid(slash + 1), domain.isEmpty() ? std::nullopt : std::optional(domain)};
}

QString ConnectFlowModel::trimUser(const QString& name) {
    const auto blank = [](QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; };
    // For a space, "bob" and a tab, first stops at 1 and last at 4, leaving the three letters. A
    // name of blanks only ends with first equal to last and gives an empty text.
    qsizetype first = 0;
    qsizetype last = name.size();
    while (first < last && blank(name[first])) ++first;
    while (last > first && blank(name[last - 1])) --last;
    return name.mid(first, last - first);
}

// retryingPassword only sets the flag shown if the host asks for its password: true right after
// the user typed one, false otherwise.
QCoro::Task<> ConnectFlowModel::openTunnel(bool retryingPassword) {
    if (!host_) co_return;
    setStep(ConnectStep::Connecting{});
    releaseLease();

    const int64_t generation = generation_;
    const QPointer<ConnectFlowModel> self(this);
    // The coroutine can outlast the flow, so it keeps its own reference to the connector and
    // watches the flow through a QPointer.
    const auto connector = connector_;
    AcquireResult result = co_await connector->acquire(*host_, mode_, hostPassword_);
    // The pointer is tested first, because generation_ may be read only while the flow still
    // exists.
    if (self == nullptr || generation_ != generation) {
        // Stale: the user began again, cancelled, stopped or closed the window meanwhile.
        if (auto* lease = std::get_if<std::unique_ptr<Lease>>(&result)) (*lease)->release();
        co_return;
    }
    if (const auto* error = std::get_if<ConnectError>(&result)) {
        if (error->action == ConnectAction::enterHostPassword) {
            setStep(ConnectStep::HostPassword{retryingPassword});
        } else {
            setStep(ConnectStep::Failed{*error});
        }
        co_return;
    }
    lease_ = std::move(std::get<std::unique_ptr<Lease>>(result));
    // Share mode needs no sign-in, and one already typed or loaded in this flow is used again,
    // which lets reconnect run without a prompt.
    if (mode_ == HostMode::share || signIn_) {
        startSession();
        co_return;
    }
    const auto saved = credentials_.load(host_->id);
    if (saved && saved->password) {
        signIn_ = SignIn{saved->user, *saved->password};
        startSession();
        co_return;
    }
    setStep(ConnectStep::WindowsSignIn{saved ? std::optional(saved->user) : std::nullopt, false});
}

void ConnectFlowModel::startSession() {
    // Without a lease the step stays as it is, for example when submitSignIn is called after
    // cancel, which keeps the host but releases the lease.
    if (!lease_) return;
    const DesktopSize desktop = size_ ? size_() : DesktopSize{};
    pelmora::RdpTarget target;
    if (mode_ == HostMode::share) {
        target.user = lease_->oneTimeUser().value_or(QString()).toStdString();
        target.password = lease_->oneTimePass().value_or(QString()).toStdString();
    } else {
        if (!signIn_) return;
        const auto [user, domain] = split(signIn_->user);
        target.user = user.toStdString();
        if (domain) target.domain = domain->toStdString();
        target.password = signIn_->password.toStdString();
    }
    // The session goes to the lease's port on this machine, not to the host's own address.
    target.host = "127.0.0.1";
    target.port = lease_->port();
    target.width = desktop.width;
    target.height = desktop.height;
    target.scalePercent = desktop.scalePercent;
    target.audio = preferences_.audio;
    target.quality = preferences_.quality;
    target.clipboard = preferences_.clipboard;
    target.layoutId = layoutId_;
    target.autoReconnect = true;
    target.h264 = true;
    setStep(ConnectStep::Session{std::move(target)});
}

void ConnectFlowModel::releaseLease() {
    if (lease_) lease_->release();
    lease_.reset();
}

void ConnectFlowModel::setStep(ConnectStep step) {
    // An equal step emits nothing. A host password refused twice is still announced, because
    // openTunnel passes through Connecting between the two HostPassword steps. The member is
    // stored before the signal so that slots read the new step.
    if (step == step_) return;
    step_ = std::move(step);
    emit stepChanged();
}

void ConnectFlowModel::setSignInReason(std::optional<pelmora::RdpEnd> reason) {
    if (reason == signInReason_) return;
    signInReason_ = std::move(reason);
    emit signInReasonChanged();
}

}  // namespace PelmoraKit
