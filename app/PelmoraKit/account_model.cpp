/*
 * Turns service replies and Core events into a sign-in state and two device lists. restore() and
 * verify() both set the identity, e-mail and state, start a Core and fetch the list; the Core's
 * JSON events return through the bridge into apply(). Fetched rows and presence events meet in
 * setDevices(), which lays the last known presence over the rows, sorts them and splits them.
 * Operations that wait on the service hold their own pointer to it and a weak one to the model,
 * and those that need a sign-in also compare `generation_` before they touch the model again.
 */
#include "account_model.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

#include <algorithm>
#include <exception>
#include <utility>

#include "PelmoraCore/account.h"
#include "core_account_service.h"
#include "default_secret_store.h"
#include "device_order.h"
#include "service_config.h"
#include "spaces_and_tabs.h"

namespace PelmoraKit {

namespace {

// `online` is the service's word at the time of the fetch; setDevices() replaces it once a
// presence event has come.
DeviceRow rowOf(const PelmoraCore::DeviceInfo& info, const QString& selfId) {
    QList<HostMode> modes;
    for (const PelmoraCore::Mode mode : info.modes) modes.append(fromCoreMode(mode));
    return DeviceRow{.id = info.id,
                     .name = info.name,
                     .platform = info.platform,
                     .edition = info.edition,
                     .online = info.online,
                     .modes = std::move(modes),
                     .publicKey = info.publicKey,
                     .isSelf = info.id == selfId,
                     .lastSeenAt = info.lastSeenAt};
}

// Starts the Core's event watch; the call returns as soon as the watch runs.
QCoro::Task<> watch(std::shared_ptr<PelmoraCore::Core> core,
                    std::shared_ptr<PelmoraCore::CoreEventListener> listener) {
    // Both pointers are taken by value, so the coroutine itself keeps the Core alive while it
    // waits, even after the model has dropped it.
    co_await core->watchEvents(std::move(listener));
}

}  // namespace

std::unique_ptr<AccountModel> AccountModel::live(const QString& deviceName, const QString& platform) {
    const QString base = ServiceConfig::current();
    auto account = std::make_shared<PelmoraCore::Account>(base);
    // Read before `account` moves into the service below; the lambda keeps only this string.
    const QString wsUrl = account->wsUrl();
    MakeCore makeCore = [wsUrl](const Identity& identity) -> std::shared_ptr<PelmoraCore::Core> {
        if (!identity.token) return nullptr;
        try {
            return std::make_shared<PelmoraCore::Core>(identity.secret, wsUrl, *identity.token);
        } catch (const std::exception&) {  // a refused secret or token: no Core, no events
            return nullptr;
        }
    };
    return std::make_unique<AccountModel>(std::make_shared<CoreAccountService>(std::move(account), base),
                                          IdentityStore(defaultSecretStore()), deviceName, platform,
                                          std::move(makeCore));
}

AccountModel::AccountModel(std::shared_ptr<AccountService> service, IdentityStore identities,
                           QString deviceName, QString platform, MakeCore makeCore, QObject* parent)
    : QObject(parent),
      service_(std::move(service)),
      identities_(std::move(identities)),
      deviceName_(std::move(deviceName)),
      platform_(std::move(platform)),
      makeCore_(std::move(makeCore)) {}

AccountModel::~AccountModel() = default;

QCoro::Task<> AccountModel::restore() {
    Identity loaded;
    try {
        loaded = identities_.load();
    } catch (...) {
        // An unreadable store counts as nothing to restore and leaves the state alone.
        co_return;
    }
    if (!loaded.token) co_return;
    // The main window restores each time it shows: a new Core for the same sign-in would
    // make the connector close every tunnel of the old one.
    if (state_.kind() == SignInState::Kind::signedIn && core_ && identity_ &&
        identity_->token == loaded.token) {
        co_await refresh();
        co_return;
    }
    // The identity comes first because startCore() and refresh() both read it. Nothing may touch
    // the model after the final wait without a new check, since refresh() also returns when the
    // model is gone.
    setIdentity(loaded);
    setEmail(loaded.email);
    setState(SignInState::signedIn());
    startCore();
    co_await refresh();
}

QCoro::Task<> AccountModel::start(QString email) {
    const QString trimmed = email.trimmed();
    // This copy keeps the service alive for the call if the model is destroyed during the wait.
    const auto service = service_;
    const QPointer<AccountModel> self(this);
    const std::optional<QString> code = co_await service->signInStart(trimmed);
    if (!self) co_return;
    // Set before the state, so whoever reacts to codeSent already finds the new code.
    setDevCode(code);
    setState(SignInState::codeSent(trimmed));
}

QCoro::Task<> AccountModel::verify(QString code) {
    if (state_.kind() != SignInState::Kind::codeSent) co_return;
    const QString email = state_.email();
    const Identity loaded = identities_.load();
    const auto service = service_;
    const QPointer<AccountModel> self(this);
    const PelmoraCore::SignedIn in =
        co_await service->signInVerify(email, trimSpacesAndTabs(code), loaded.secret, deviceName_, platform_);
    if (!self) co_return;

    // Starts from the loaded identity, so the device secret that was just enrolled is the one
    // saved with the new token.
    Identity identity = loaded;
    identity.token = in.token;
    identity.accountId = in.accountId;
    identity.email = email;
    // Saved before the model changes: if the store throws, the state is still codeSent and no Core
    // starts.
    identities_.save(identity);
    setIdentity(identity);
    setEmail(email);
    setState(SignInState::signedIn());
    startCore();
    co_await refresh();
}

// Does nothing in the other states, so a late cancel cannot sign out an account that is already
// in.
void AccountModel::cancelCode() {
    if (state_.kind() == SignInState::Kind::codeSent) setState(SignInState::signedOut());
}

QCoro::Task<> AccountModel::refresh() {
    if (!identity_ || !identity_->token) co_return;
    const QString selfId = identity_->deviceId;
    const uint64_t generation = generation_;
    const auto service = service_;
    const QPointer<AccountModel> self(this);
    QList<PelmoraCore::DeviceInfo> devices;
    try {
        devices = co_await service->listDevices(*identity_->token);
    } catch (...) {
        co_return;
    }
    // The pointer is tested first, as reading `generation_` needs a living model. For example, a
    // first sign-in makes generation 1; a signOut() during the wait makes it 2, and the late reply
    // is dropped instead of refilling the cleared lists.
    if (!self || generation_ != generation) co_return;
    QList<DeviceRow> rows;
    rows.reserve(devices.size());
    for (const PelmoraCore::DeviceInfo& info : devices) rows.append(rowOf(info, selfId));
    setDevices(std::move(rows));
}

QCoro::Task<> AccountModel::rename(QString name) {
    if (!identity_ || !identity_->token) co_return;
    const uint64_t generation = generation_;
    const auto service = service_;
    const QPointer<AccountModel> self(this);
    co_await service->rename(*identity_->token, name);
    // The service has the new name by now; only the refresh is skipped when the sign-in has
    // changed.
    if (!self || generation_ != generation) co_return;
    co_await refresh();
}

QCoro::Task<> AccountModel::remove(DeviceRow row) {
    if (!identity_ || !identity_->token) co_return;
    const uint64_t generation = generation_;
    const auto service = service_;
    const QPointer<AccountModel> self(this);
    co_await service->removeDevice(*identity_->token, row.id);
    if (!self || generation_ != generation) co_return;
    const auto removed = [&row](const DeviceRow& listed) { return listed.id == row.id; };
    // Taken out locally first, because refresh() swallows its failures and the removed device
    // would otherwise stay listed after one.
    QList<DeviceRow> hosts = hosts_;
    hosts.removeIf(removed);
    setHosts(std::move(hosts));
    QList<DeviceRow> others = otherDevices_;
    others.removeIf(removed);
    setOtherDevices(std::move(others));
    co_await refresh();
}

QCoro::Task<> AccountModel::deleteAccount() {
    if (!identity_ || !identity_->token) co_return;
    const uint64_t generation = generation_;
    const auto service = service_;
    const QPointer<AccountModel> self(this);
    co_await service->deleteAccount(*identity_->token);
    // Without the generation check, a sign-in made during the wait would be signed out in place of
    // the deleted one.
    if (!self || generation_ != generation) co_return;
    signOut();
}

void AccountModel::signOut() {
    try {
        identities_.signOut();
    } catch (...) {
        // The stored session stays; the model is signed out all the same.
    }
    // Raises the generation before any signal goes out, so replies still on their way are dropped.
    // The bridge goes before the Core to end its events, and stateChanged comes last, when the
    // rest is already cleared.
    setIdentity(std::nullopt);
    bridge_.reset();
    core_.reset();
    // Otherwise the next account's rows would be marked with this one's presence.
    online_.reset();
    setEmail(std::nullopt);
    setHosts({});
    setOtherDevices({});
    setServiceOnline(false);
    setState(SignInState::signedOut());
}

// Text that is not a JSON object, a missing or non-string type and an unknown kind are all
// ignored.
void AccountModel::apply(const QString& json) {
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8());
    if (!document.isObject()) return;
    const QJsonObject event = document.object();
    const QJsonValue type = event.value(QStringLiteral("type"));
    if (!type.isString()) return;
    const QString kind = type.toString();
    if (kind == QStringLiteral("online")) {
        setServiceOnline(true);
    } else if (kind == QStringLiteral("offline")) {
        setServiceOnline(false);
    } else if (kind == QStringLiteral("signed-out")) {
        signOut();
    } else if (kind == QStringLiteral("presence")) {
        applyPresence(event.value(QStringLiteral("online")));
    }
}

// Anything but an array of strings counts as nobody online: ["a", 5] gives an empty set, not
// {"a"}.
void AccountModel::applyPresence(const QJsonValue& online) {
    QSet<QString> ids;
    if (online.isArray()) {
        for (const QJsonValue& id : online.toArray()) {
            if (!id.isString()) {
                ids.clear();
                break;
            }
            ids.insert(id.toString());
        }
    }
    // Worked out before setDevices() below overwrites the `online` flags it compares with. It
    // turns false when a host that was online is absent from the event.
    const bool hostsStillListed = std::all_of(hosts_.cbegin(), hosts_.cend(), [&ids](const DeviceRow& host) {
        return !host.online || ids.contains(host.id);
    });
    online_ = ids;
    QSet<QString> known;
    for (const DeviceRow& row : hosts_) known.insert(row.id);
    for (const DeviceRow& row : otherDevices_) known.insert(row.id);
    // Sends the present rows through setDevices() again, which reads the `online_` set just above
    // and so marks and sorts them anew without a fetch.
    setDevices(hosts_ + otherDevices_);

    QSet<QString> newcomers = ids - known;
    // This device is in neither list and would look new at each event. Example: hosts a and b were
    // online and the event names a, c and this device; b is absent and c unknown, and either alone
    // is enough to fetch the list.
    newcomers.remove(identity_ ? identity_->deviceId : QString());
    if (!hostsStillListed || !newcomers.isEmpty()) {
        // Not waited for; a later refresh replaces its lists in turn.
        [[maybe_unused]] auto detached = refresh();
    }
}

void AccountModel::startCore() {
    if (!identity_) return;
    std::shared_ptr<PelmoraCore::Core> core = makeCore_(*identity_);
    // The sign-in stands without a Core. A later restore() tries again, since its short way out
    // needs `core_`.
    if (!core) return;
    // The old Core's events end here, even when someone else keeps that Core (and its
    // watch) alive for a while.
    bridge_.reset();
    core_ = std::move(core);
    // The weak pointer makes an event that arrives after the model's end do nothing.
    bridge_ = std::make_unique<EventBridge>([self = QPointer<AccountModel>(this)](const QString& json) {
        if (self) self->apply(json);
    });
    // Not waited for: the task runs on after its handle is dropped.
    [[maybe_unused]] auto detached = watch(core_, bridge_->listener());
}

void AccountModel::setDevices(QList<DeviceRow> rows) {
    // Until the first presence event the service's own flags stand; after it the event wins. With
    // `online_` = {a}, a row b fetched as online becomes offline. This device's own row counts as
    // online.
    if (online_) {
        for (DeviceRow& row : rows) row.online = row.isSelf || online_->contains(row.id);
    }
    // Sorted before the split, so both lists keep the order.
    sortDevices(rows);
    QList<DeviceRow> hosts;
    QList<DeviceRow> others;
    // A device offering at least one mode is a host; one with none goes to the others.
    for (DeviceRow& row : rows) {
        if (row.isSelf) continue;
        (row.modes.isEmpty() ? others : hosts).append(std::move(row));
    }
    setHosts(std::move(hosts));
    setOtherDevices(std::move(others));
}

// Counts up even for an equal identity, so setting the same sign-in again also drops replies on
// their way.
void AccountModel::setIdentity(std::optional<Identity> identity) {
    identity_ = std::move(identity);
    ++generation_;
}

// Like the setters below, stores before it signals, so a slot reads the new value, and stays
// silent when nothing changed.
void AccountModel::setState(SignInState state) {
    if (state_ == state) return;
    state_ = std::move(state);
    emit stateChanged();
}

void AccountModel::setHosts(QList<DeviceRow> hosts) {
    if (hosts_ == hosts) return;
    hosts_ = std::move(hosts);
    emit hostsChanged();
}

void AccountModel::setOtherDevices(QList<DeviceRow> devices) {
    if (otherDevices_ == devices) return;
    otherDevices_ = std::move(devices);
    emit otherDevicesChanged();
}

void AccountModel::setServiceOnline(bool online) {
    if (serviceOnline_ == online) return;
    serviceOnline_ = online;
    emit serviceOnlineChanged();
}

// No address and an empty one differ here, though emailText() reads as empty for both.
void AccountModel::setEmail(std::optional<QString> email) {
    if (email_ == email) return;
    email_ = std::move(email);
    emit emailChanged();
}

// Called by start() alone, so the code stays until a later start succeeds, through cancelCode()
// and signOut() too.
void AccountModel::setDevCode(std::optional<QString> code) {
    if (devCode_ == code) return;
    devCode_ = std::move(code);
    emit devCodeChanged();
}

}  // namespace PelmoraKit
