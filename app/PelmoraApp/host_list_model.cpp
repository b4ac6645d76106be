/*
 * Mirrors an account's hosts into a Qt list model. setAccount() ties the account's signals to
 * reload(), which copies the hosts into hosts_ inside a model reset. rowCount() and data() answer
 * from that copy alone, so the rows change only at a reset, while signedIn() asks the account
 * itself each time.
 */
#include "host_list_model.h"

#include <QStringList>

#include "host_mode.h"

namespace PelmoraApp {

HostListModel::HostListModel(QObject* parent) : QAbstractListModel(parent) {}

void HostListModel::setAccount(PelmoraKit::AccountModel* account) {
    if (account_ == account) return;
    // The old account is cut off first, or its later changes would still reload this model.
    if (account_) disconnect(account_, nullptr, this, nullptr);
    account_ = account;
    if (account_) {
        connect(account_, &PelmoraKit::AccountModel::hostsChanged, this, &HostListModel::reload);
        connect(account_, &PelmoraKit::AccountModel::stateChanged, this, &HostListModel::signedInChanged);
    }
    reload();
    emit accountChanged();
    emit signedInChanged();
}

bool HostListModel::signedIn() const {
    return account_ && account_->state().kind() == PelmoraKit::SignInState::Kind::signedIn;
}

void HostListModel::reload() {
    beginResetModel();
    hosts_ = account_ ? account_->hosts() : QList<PelmoraKit::DeviceRow>{};
    endResetModel();
    emit countChanged();
}

int HostListModel::rowCount(const QModelIndex& parent) const {
    // A valid parent is a row of this flat list, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(hosts_.size());
}

QVariant HostListModel::data(const QModelIndex& index, int role) const {
    // With three hosts, rows 0 to 2 pass and row 3 gets an empty value.
    if (!index.isValid() || index.row() < 0 || index.row() >= hosts_.size()) return {};
    const PelmoraKit::DeviceRow& host = hosts_[index.row()];
    switch (role) {
        case IdRole: return host.id;
        case Qt::DisplayRole:
        case NameRole: return host.name;
        case OnlineRole: return host.online;
        case ModesRole: {
            QStringList modes;
            for (const PelmoraKit::HostMode mode : host.modes) modes << PelmoraKit::hostModeText(mode);
            return modes;
        }
        default: return {};
    }
}

QHash<int, QByteArray> HostListModel::roleNames() const {
    return {{IdRole, "hostId"}, {NameRole, "name"}, {OnlineRole, "online"}, {ModesRole, "modes"}};
}

}  // namespace PelmoraApp
