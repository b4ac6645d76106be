/*
 * Turns requests made by device id into actions. Opening and asking for removal look the id up in
 * the current lists, so the id of a device that has gone does nothing. Opening ends in the
 * openRequested signal; removal waits in pending_ until it is confirmed or cancelled, and only a
 * confirmation reaches the account model.
 */
#include "devices_controller.h"

#include "host_mode.h"
#include "l10n.h"
#include "pc_card.h"

namespace PelmoraApp {
namespace {

using PelmoraKit::CardAction;
using PelmoraKit::DeviceRow;
using PelmoraKit::HostMode;

}  // namespace

DevicesController::DevicesController(QObject* parent)
    : QObject(parent),
      hosts_(new DeviceListModel(DeviceListModel::Which::hosts, this)),
      others_(new DeviceListModel(DeviceListModel::Which::otherDevices, this)) {}

void DevicesController::setAccount(PelmoraKit::AccountModel* account) {
    if (account == account_) return;
    if (account_ != nullptr) disconnect(account_, nullptr, this, nullptr);
    account_ = account;
    if (account_ != nullptr) {
        connect(account_, &PelmoraKit::AccountModel::emailChanged, this, &DevicesController::emailChanged);
    }
    // Both lists switch before the signals go out, so a listener that reads them sees the new
    // account's devices.
    hosts_->setAccount(account);
    others_->setAccount(account);
    emit accountChanged();
    emit emailChanged();
}

QString DevicesController::email() const { return account_ != nullptr ? account_->emailText() : QString(); }

QString DevicesController::removalQuestion() const {
    if (!pending_) return {};
    return PelmoraKit::L10n::format(QStringLiteral("Devices_RemoveConfirm"), {pending_->name});
}

void DevicesController::setClock(const DeviceListModel::Clock& clock) {
    hosts_->setClock(clock);
    others_->setClock(clock);
}

const DeviceRow* DevicesController::findRow(const QString& id) const {
    // Hosts are searched first, so an id present in both lists gives the host's row.
    if (const DeviceRow* host = hosts_->find(id)) return host;
    return others_->find(id);
}

void DevicesController::refresh() {
    // A QCoro task starts when called and keeps running after its handle is discarded.
    if (account_ != nullptr) (void)refreshTask();
}

// Nothing after the wait touches this controller, so it may be deleted meanwhile.
QCoro::Task<> DevicesController::refreshTask() {
    // The account model outlives every screen and checks itself after each wait.
    co_await account_->refresh();
}

void DevicesController::openPrimary(const QString& hostId) {
    const DeviceRow* host = hosts_->find(hostId);
    if (host == nullptr) return;
    // Decided from the row as it is now, not from what the card showed: a host that went offline
    // since then may yield none.
    switch (PelmoraKit::PcCard::primary(*host)) {
        case CardAction::connect:
            emit openRequested(hostId, PelmoraKit::hostModeText(HostMode::session));
            break;
        case CardAction::shareScreen:
            emit openRequested(hostId, PelmoraKit::hostModeText(HostMode::share));
            break;
        case CardAction::none: break;
    }
}

void DevicesController::openShared(const QString& hostId) {
    const DeviceRow* host = hosts_->find(hostId);
    // Checks the offer again, as the host may have changed while its menu was open.
    if (host == nullptr || !PelmoraKit::PcCard::offersShareInMenu(*host)) return;
    emit openRequested(hostId, PelmoraKit::hostModeText(HostMode::share));
}

void DevicesController::requestRemoval(const QString& deviceId) {
    const DeviceRow* row = findRow(deviceId);
    if (row == nullptr) return;
    // A copy, because the account model's list can be replaced while the alert is up. A second
    // request simply takes the place of the first.
    pending_ = *row;
    emit removalChanged();
}

void DevicesController::confirmRemoval() {
    if (!pending_) return;
    // Copied before reset() destroys it. Clearing pending_ ahead of the request means a second
    // confirmation finds nothing to remove.
    const DeviceRow row = *pending_;
    pending_.reset();
    emit removalChanged();
    if (account_ != nullptr) (void)removeTask(row);
}

void DevicesController::cancelRemoval() {
    // A cancel that arrives after a confirmation, as when the alert closes, ends here without a
    // signal.
    if (!pending_) return;
    pending_.reset();
    emit removalChanged();
}

// Takes the row by value so that the coroutine keeps its own; a reference to the local in
// confirmRemoval() would dangle after the first suspension.
QCoro::Task<> DevicesController::removeTask(DeviceRow row) {
    // Caught here because confirmRemoval() discards the task, leaving no caller to receive the
    // exception.
    try {
        co_await account_->remove(std::move(row));
    } catch (...) {
        // Refused or unreachable: the device stays listed, and nothing is said.
    }
}

}  // namespace PelmoraApp
