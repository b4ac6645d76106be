#pragma once
// What the connect-flow overlay of a session window shows, for its QML: the panel of the
// flow's step with the values it needs, the busy text the window sets while an RDP session
// starts or reconnects, and whether the overlay is shown at all (not while the session is
// live). Its operations are the user's answers, handed to the flow, each flow operation in
// a task of its own so the button returns at once. Texts are localisation keys; the QML
// looks them up.
//
// Main thread only. The window owns the state and the flow, and the flow outlives nothing
// that refers to it here.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>

#include "connect_step.h"

namespace PelmoraKit {
class ConnectFlowModel;
}

namespace PelmoraApp {

class OverlayState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the session window")
    Q_PROPERTY(QString hostName READ hostName CONSTANT)
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(bool showBusy READ showBusy NOTIFY changed)
    Q_PROPERTY(QString busyText READ busyText NOTIFY changed)
    Q_PROPERTY(QString panel READ panel NOTIFY changed)
    Q_PROPERTY(bool sessionStep READ sessionStep NOTIFY changed)
    Q_PROPERTY(bool retry READ retry NOTIFY changed)
    Q_PROPERTY(QString prefill READ prefill NOTIFY changed)
    Q_PROPERTY(QString reasonKey READ reasonKey NOTIFY changed)
    Q_PROPERTY(QString failureTitleKey READ failureTitleKey NOTIFY changed)
    Q_PROPERTY(QString failureBodyKey READ failureBodyKey NOTIFY changed)
    Q_PROPERTY(bool canRetry READ canRetry NOTIFY changed)

public:
    // The panels, by the name the QML and the tests know them by.
    static inline const QString busyPanel = QStringLiteral("busy");
    static inline const QString modePanel = QStringLiteral("mode");
    static inline const QString hostPasswordPanel = QStringLiteral("hostPassword");
    static inline const QString signInPanel = QStringLiteral("signIn");
    static inline const QString endedPanel = QStringLiteral("ended");
    static inline const QString failedPanel = QStringLiteral("failed");
    static inline const QString noPanel = QString();

    OverlayState(PelmoraKit::ConnectFlowModel& flow, QString hostName, QObject* parent = nullptr);

    [[nodiscard]] QString hostName() const { return hostName_; }
    [[nodiscard]] bool shown() const { return shown_; }
    [[nodiscard]] bool showBusy() const { return showBusy_; }
    [[nodiscard]] QString busyText() const { return busyText_; }
    // The panel of the current step: the busy view while connecting (and while a session
    // starts or reconnects), none during a session without the busy flag.
    [[nodiscard]] QString panel() const;
    [[nodiscard]] bool sessionStep() const;
    [[nodiscard]] bool retry() const;
    [[nodiscard]] QString prefill() const;
    // The reason in red on the sign-in panel, or the end on the ended panel.
    [[nodiscard]] QString reasonKey() const;
    [[nodiscard]] QString failureTitleKey() const;
    [[nodiscard]] QString failureBodyKey() const;
    // The failure offers "Try Again".
    [[nodiscard]] bool canRetry() const;

    // Written by the session window.
    void setShown(bool shown);
    void setBusy(bool showBusy, const QString& busyText);
    void setShowBusy(bool showBusy);

    // The user's answers.
    Q_INVOKABLE void choose(const QString& mode);
    Q_INVOKABLE void submitHostPassword(const QString& password);
    Q_INVOKABLE void submitSignIn(const QString& user, const QString& password, bool save);
    Q_INVOKABLE void reconnect();
    // Cancels the flow and asks this overlay's own window to close.
    Q_INVOKABLE void cancelAndClose();

    // The text key of how a session ended.
    [[nodiscard]] static QString endKey(const pelmora::RdpEnd& end);

signals:
    void changed();
    // The overlay's window is to close, as if its close button had been pressed.
    void closeRequested();

private:
    [[nodiscard]] const PelmoraKit::ConnectStep& step() const;

    QPointer<PelmoraKit::ConnectFlowModel> flow_;
    const QString hostName_;
    bool shown_ = true;
    bool showBusy_ = false;
    QString busyText_;
};

}  // namespace PelmoraApp
