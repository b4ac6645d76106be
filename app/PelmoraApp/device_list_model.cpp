/*
 * Serves one of the account model's lists to a view: row contents are read live, while the row
 * count comes from shownIds_, the ids last announced. A change signal from the account model runs
 * listChanged(), which compares the new ids with those and announces either changed data or a
 * reset. Replacing the account always resets.
 */
#include "device_list_model.h"

#include "card_texts.h"
#include "pc_card.h"

namespace PelmoraApp {
namespace {

using PelmoraKit::CardAction;
using PelmoraKit::DeviceRow;

// Spelled out so that reordering CardAction cannot alter the numbers QML receives.
int actionNumber(CardAction action) {
    switch (action) {
        case CardAction::none: return 0;
        case CardAction::connect: return 1;
        case CardAction::shareScreen: return 2;
    }
    return 0;
}

QStringList idsOf(const QList<DeviceRow>& rows) {
    QStringList ids;
    ids.reserve(rows.size());
    for (const DeviceRow& row : rows) ids.append(row.id);
    return ids;
}

// rows() returns a reference, so the case without an account needs a list that outlives the call.
const QList<DeviceRow>& noRows() {
    static const QList<DeviceRow> none;
    return none;
}

}  // namespace

DeviceListModel::DeviceListModel(Which which, QObject* parent) : QAbstractListModel(parent), which_(which) {}

void DeviceListModel::setAccount(PelmoraKit::AccountModel* account) {
    if (account == account_) return;
    beginResetModel();
    if (account_ != nullptr) disconnect(account_, nullptr, this, nullptr);
    account_ = account;
    if (account_ != nullptr) {
        connect(account_,
                which_ == Which::hosts ? &PelmoraKit::AccountModel::hostsChanged
                                       : &PelmoraKit::AccountModel::otherDevicesChanged,
                this, &DeviceListModel::listChanged);
        // A model that goes first takes its rows with it.
        connect(account_, &QObject::destroyed, this, [this] {
            // The QPointer already reads null when destroyed() is emitted, so rows() is empty and
            // shownIds_ has to follow.
            beginResetModel();
            shownIds_.clear();
            endResetModel();
            emit countChanged();
        });
    }
    shownIds_ = idsOf(rows());
    endResetModel();
    emit countChanged();
}

void DeviceListModel::setClock(Clock clock) {
    clock_ = std::move(clock);
    // A new clock can alter the phrases of every row, so the whole range is announced: with 3
    // rows, indexes 0 to 2. An empty list has no valid index to announce.
    if (!shownIds_.isEmpty()) emit dataChanged(index(0), index(static_cast<int>(shownIds_.size()) - 1));
}

const QList<DeviceRow>& DeviceListModel::rows() const {
    if (account_ == nullptr) return noRows();
    return which_ == Which::hosts ? account_->hosts() : account_->otherDevices();
}

// The result points into the account model's list and must be copied if it is to survive a change
// of that list.
const DeviceRow* DeviceListModel::find(const QString& id) const {
    for (const DeviceRow& row : rows()) {
        if (row.id == id) return &row;
    }
    return nullptr;
}

void DeviceListModel::listChanged() {
    const QStringList ids = idsOf(rows());
    // With A, B shown, a new A, B where only A's presence differs announces rows 0 to 1 as
    // changed; B, A or A, B, C resets the model.
    if (ids == shownIds_) {
        if (!ids.isEmpty()) emit dataChanged(index(0), index(static_cast<int>(ids.size()) - 1));
        return;
    }
    beginResetModel();
    shownIds_ = ids;
    endResetModel();
    // Also sent after a mere reordering, when the count is the same.
    emit countChanged();
}

int DeviceListModel::rowCount(const QModelIndex& parent) const {
    // A flat list: a valid parent is a row, and rows have no children.
    if (parent.isValid()) return 0;
    return static_cast<int>(shownIds_.size());
}

QVariant DeviceListModel::data(const QModelIndex& index, int role) const {
    const QList<DeviceRow>& list = rows();
    // Checked against the live list, which may already be shorter than shownIds_ if the view reads
    // before listChanged() has run.
    if (!index.isValid() || index.row() >= list.size()) return {};
    const DeviceRow& row = list[index.row()];
    switch (role) {
        case IdRole: return row.id;
        case NameRole: return row.name;
        case OnlineRole: return row.online;
        case StatusLineRole: return PelmoraUI::CardTexts::statusLine(row, clock_());
        case AccessibleTextRole:
            return which_ == Which::hosts ? PelmoraUI::CardTexts::accessibilityText(row, clock_())
                                          : PelmoraUI::CardTexts::chipAccessibilityText(row);
        case PrimaryActionRole: return actionNumber(PelmoraKit::PcCard::primary(row));
        case OffersShareRole: return PelmoraKit::PcCard::offersShareInMenu(row);
        case SymbolRole: return PelmoraUI::CardTexts::chipSymbol(row.platform);
        case KindTextRole: return PelmoraUI::CardTexts::chipKindText(row);
        default: return {};
    }
}

QHash<int, QByteArray> DeviceListModel::roleNames() const {
    return {
        {IdRole, "deviceId"},
        {NameRole, "name"},
        {OnlineRole, "online"},
        {StatusLineRole, "statusLine"},
        {AccessibleTextRole, "accessibleText"},
        {PrimaryActionRole, "primaryAction"},
        {OffersShareRole, "offersShare"},
        {SymbolRole, "symbol"},
        {KindTextRole, "kindText"},
    };
}

}  // namespace PelmoraApp
