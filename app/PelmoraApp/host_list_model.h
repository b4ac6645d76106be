#pragma once
// The account's hosts as a list for QML: one row per device this computer can connect to, in
// the account model's order, following its changes, and whether the account is signed in.
// Main thread only.

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QPointer>

#include "account_model.h"

namespace PelmoraApp {

class HostListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(PelmoraKit::AccountModel* account READ account WRITE setAccount NOTIFY accountChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY signedInChanged)

public:
    enum Role { IdRole = Qt::UserRole + 1, NameRole, OnlineRole, ModesRole };

    explicit HostListModel(QObject* parent = nullptr);

    [[nodiscard]] PelmoraKit::AccountModel* account() const { return account_; }
    void setAccount(PelmoraKit::AccountModel* account);
    [[nodiscard]] int count() const { return rowCount(); }
    [[nodiscard]] bool signedIn() const;

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

signals:
    void accountChanged();
    void countChanged();
    void signedInChanged();

private:
    void reload();

    QPointer<PelmoraKit::AccountModel> account_;
    QList<PelmoraKit::DeviceRow> hosts_;
};

}  // namespace PelmoraApp
