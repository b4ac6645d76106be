#pragma once
// One of the account model's two device lists for QML, with what a card or a chip shows and
// offers as roles: the hosts (cards) or the other devices (chips). It keeps no copy of its
// own: every read goes to the account model's current list. When a new list holds the same
// devices in the same order the rows only change (so a card keeps the keyboard focus);
// otherwise the model starts again. Main thread only.

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QDateTime>
#include <QPointer>
#include <QStringList>

#include <functional>

#include "account_model.h"
#include "device_row.h"

namespace PelmoraApp {

class DeviceListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the devices controller")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum class Which { hosts, otherDevices };

    enum Role {
        IdRole = Qt::UserRole + 1,
        NameRole,
        OnlineRole,
        StatusLineRole,      // cards: the edition, or when last seen
        AccessibleTextRole,  // cards: name, presence, status line; chips: name, kind
        PrimaryActionRole,   // cards: 0 none, 1 connect, 2 share screen
        OffersShareRole,     // cards: the menu offers the shared screen
        SymbolRole,          // chips: the symbol of the platform
        KindTextRole,        // chips: "This computer" or the kind of device
    };

    // The clock the "last seen" phrases are measured from.
    using Clock = std::function<QDateTime()>;

    explicit DeviceListModel(Which which, QObject* parent = nullptr);

    void setAccount(PelmoraKit::AccountModel* account);
    void setClock(Clock clock);

    [[nodiscard]] int count() const { return rowCount(); }
    // The row with this id in the account model's current list.
    [[nodiscard]] const PelmoraKit::DeviceRow* find(const QString& id) const;

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

signals:
    void countChanged();

private:
    [[nodiscard]] const QList<PelmoraKit::DeviceRow>& rows() const;
    void listChanged();

    const Which which_;
    QPointer<PelmoraKit::AccountModel> account_;
    QStringList shownIds_;  // the ids of the rows as the view last heard of them
    Clock clock_ = [] { return QDateTime::currentDateTimeUtc(); };
};

}  // namespace PelmoraApp
