#pragma once
// What the settings window does: the signed-in account (its e-mail address and avatar
// letter) with sign-out and account deletion, and the global session preferences, each
// change of which is saved at once under the global key (a device's own override is never
// touched here). The preferences are read when the application state is set and again on
// reload(), which the window calls each time it shows; open session windows keep what they
// loaded. The view itself only lays out and binds.
//
// Main thread only. A deletion that ends after the controller is gone touches nothing.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <optional>

#include "app_info.h"
#include "app_state.h"
#include "session_preferences.h"

namespace PelmoraApp {

class SettingsController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(PelmoraApp::AppState* appState READ appState WRITE setAppState NOTIFY appStateChanged)
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY accountChanged)
    Q_PROPERTY(QString email READ email NOTIFY accountChanged)
    Q_PROPERTY(QString avatarLetter READ avatarLetter NOTIFY accountChanged)
    Q_PROPERTY(bool cmdAsCtrl READ cmdAsCtrl WRITE setCmdAsCtrl NOTIFY preferencesChanged)
    Q_PROPERTY(bool sendSystemShortcuts READ sendSystemShortcuts WRITE setSendSystemShortcuts NOTIFY
                   preferencesChanged)
    Q_PROPERTY(bool fitWindow READ fitWindow WRITE setFitWindow NOTIFY preferencesChanged)
    Q_PROPERTY(bool retina READ retina WRITE setRetina NOTIFY preferencesChanged)
    Q_PROPERTY(bool clipboard READ clipboard WRITE setClipboard NOTIFY preferencesChanged)
    // The choices' positions in their lists: automatic, best, low bandwidth; here, there, off.
    Q_PROPERTY(int quality READ quality WRITE setQuality NOTIFY preferencesChanged)
    Q_PROPERTY(int audio READ audio WRITE setAudio NOTIFY preferencesChanged)
    Q_PROPERTY(bool deleting READ deleting NOTIFY deletingChanged)
    // The sentence of a failed deletion, shown while it is not empty.
    Q_PROPERTY(QString deleteError READ deleteError NOTIFY deleteErrorChanged)
    Q_PROPERTY(QString versionLine READ versionLine CONSTANT)

public:
    explicit SettingsController(QObject* parent = nullptr);

    [[nodiscard]] AppState* appState() const { return state_; }
    void setAppState(AppState* state);

    [[nodiscard]] bool signedIn() const;
    [[nodiscard]] QString email() const;
    [[nodiscard]] QString avatarLetter() const { return avatarLetter(emailValue()); }

    [[nodiscard]] const PelmoraKit::SessionPreferences& preferences() const { return prefs_; }
    [[nodiscard]] bool cmdAsCtrl() const { return prefs_.cmdAsCtrl; }
    [[nodiscard]] bool sendSystemShortcuts() const { return prefs_.sendSystemShortcuts; }
    [[nodiscard]] bool fitWindow() const { return prefs_.fitWindow; }
    [[nodiscard]] bool retina() const { return prefs_.retina; }
    [[nodiscard]] bool clipboard() const { return prefs_.clipboard; }
    [[nodiscard]] int quality() const { return static_cast<int>(prefs_.quality); }
    [[nodiscard]] int audio() const { return static_cast<int>(prefs_.audio); }
    void setCmdAsCtrl(bool on);
    void setSendSystemShortcuts(bool on);
    void setFitWindow(bool on);
    void setRetina(bool on);
    void setClipboard(bool on);
    // A position outside the list changes nothing.
    void setQuality(int index);
    void setAudio(int index);

    [[nodiscard]] bool deleting() const { return deleting_; }
    [[nodiscard]] QString deleteError() const { return deleteError_.value_or(QString()); }
    [[nodiscard]] static QString versionLine() { return versionLine(PelmoraKit::AppInfo::version()); }

    // Reads the global preferences again.
    Q_INVOKABLE void reload();
    // The sign-out confirmation's answer.
    Q_INVOKABLE void signOut();
    // The delete confirmation's answer; nothing while a deletion runs.
    Q_INVOKABLE void deleteAccount();
    // The failure alert was dismissed.
    Q_INVOKABLE void clearDeleteError();

    // The first character (grapheme) of the address, upper-cased; "?" without one.
    [[nodiscard]] static QString avatarLetter(const std::optional<QString>& email);
    // "Version 0.1.0"; "dev" stands in for a version the build did not give.
    [[nodiscard]] static QString versionLine(const QString& version);
    // The acknowledgements' sentence, naming the RDP library's version.
    [[nodiscard]] static QString acknowledgementText();

signals:
    void appStateChanged();
    void accountChanged();
    void preferencesChanged();
    void deletingChanged();
    void deleteErrorChanged();

private:
    [[nodiscard]] std::optional<QString> emailValue() const;
    // Applies `change` and saves the whole value when it changed something.
    template <typename Change>
    void update(Change change);
    QCoro::Task<> deleteTask();
    void setDeleting(bool deleting);

    QPointer<AppState> state_;
    PelmoraKit::SessionPreferences prefs_;
    bool deleting_ = false;
    std::optional<QString> deleteError_;
};

}  // namespace PelmoraApp
