#pragma once
// What the main window's root view needs of the account model: whether it is signed in (the
// devices screen) or not (the sign-in screen), and the restore task run each time the view's
// content shows. The task does not outlive its view in effect: when the view (and with it this
// controller) goes before the restore ends, nothing is touched afterwards, and the account
// model guards its own state. Main thread only.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>

#include <QCoroTask>

#include "account_model.h"

namespace PelmoraApp {

class RootController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(PelmoraKit::AccountModel* account READ account WRITE setAccount NOTIFY accountChanged)
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY signedInChanged)
    Q_PROPERTY(bool restoring READ restoring NOTIFY restoringChanged)

public:
    explicit RootController(QObject* parent = nullptr);

    [[nodiscard]] PelmoraKit::AccountModel* account() const { return account_; }
    void setAccount(PelmoraKit::AccountModel* account);
    [[nodiscard]] bool signedIn() const;
    // A restore started by this view has not ended yet.
    [[nodiscard]] bool restoring() const { return restoring_ > 0; }

    // Runs the account model's restore: the stored identity, a stored sign-in with its Core
    // and its device list.
    Q_INVOKABLE void restore();

signals:
    void accountChanged();
    void signedInChanged();
    void restoringChanged();
    void restored();

private:
    QCoro::Task<> restoreTask();

    QPointer<PelmoraKit::AccountModel> account_;
    bool signedIn_ = false;
    int restoring_ = 0;
};

}  // namespace PelmoraApp
