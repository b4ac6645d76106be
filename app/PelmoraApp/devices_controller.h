#pragma once
// What the devices screen does: the two device lists (hosts as cards, other devices as
// chips), the signed-in e-mail address, the refresh, the main and the share action of a card
// (as a request to open a session window in a mode, which the screen's owner carries out),
// and removal after a confirmation: a card or chip asks, the screen's alert confirms, the
// account model removes. A removal the service refuses leaves the device listed and shows
// nothing. Main thread only; requests that end after the controller is gone touch nothing.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <optional>

#include "account_model.h"
#include "device_list_model.h"
#include "device_row.h"

namespace PelmoraApp {

class DevicesController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(PelmoraKit::AccountModel* account READ account WRITE setAccount NOTIFY accountChanged)
    Q_PROPERTY(PelmoraApp::DeviceListModel* hosts READ hosts CONSTANT)
    Q_PROPERTY(PelmoraApp::DeviceListModel* otherDevices READ otherDevices CONSTANT)
    Q_PROPERTY(QString email READ email NOTIFY emailChanged)
    Q_PROPERTY(bool removalPending READ removalPending NOTIFY removalChanged)
    Q_PROPERTY(QString removalQuestion READ removalQuestion NOTIFY removalChanged)

public:
    explicit DevicesController(QObject* parent = nullptr);

    [[nodiscard]] PelmoraKit::AccountModel* account() const { return account_; }
    void setAccount(PelmoraKit::AccountModel* account);
    [[nodiscard]] DeviceListModel* hosts() const { return hosts_; }
    [[nodiscard]] DeviceListModel* otherDevices() const { return others_; }
    [[nodiscard]] QString email() const;
    // A device waits for the user to confirm its removal.
    [[nodiscard]] bool removalPending() const { return pending_.has_value(); }
    // "Remove “<name>” from your account?" for the waiting device.
    [[nodiscard]] QString removalQuestion() const;

    // The clock of both lists' "last seen" phrases.
    void setClock(const DeviceListModel::Clock& clock);

    Q_INVOKABLE void refresh();
    // A card's main action: a session when the host offers one, else its shared screen;
    // nothing for a host that is offline or offers neither.
    Q_INVOKABLE void openPrimary(const QString& hostId);
    // A card's share action, for a host whose menu offers it.
    Q_INVOKABLE void openShared(const QString& hostId);
    // A card or a chip asks to remove its device: the alert shows.
    Q_INVOKABLE void requestRemoval(const QString& deviceId);
    // The alert's destructive button: removes the waiting device.
    Q_INVOKABLE void confirmRemoval();
    // The alert's cancel button, or the alert closed otherwise.
    Q_INVOKABLE void cancelRemoval();

signals:
    void accountChanged();
    void emailChanged();
    void removalChanged();
    // Open a session window on the host in "session" or "share" mode.
    void openRequested(const QString& hostId, const QString& mode);

private:
    [[nodiscard]] const PelmoraKit::DeviceRow* findRow(const QString& id) const;
    QCoro::Task<> refreshTask();
    QCoro::Task<> removeTask(PelmoraKit::DeviceRow row);

    QPointer<PelmoraKit::AccountModel> account_;
    DeviceListModel* hosts_;   // child
    DeviceListModel* others_;  // child
    std::optional<PelmoraKit::DeviceRow> pending_;
};

}  // namespace PelmoraApp
