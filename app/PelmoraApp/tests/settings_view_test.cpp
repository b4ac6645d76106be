// The settings window and the acknowledgements box offscreen: one fixed window raised again
// and reading the saved preferences each time it shows, the account section only while
// signed in with its avatar letter, every control saving the whole global value at once
// (a device's own value untouched), sign-out and deletion behind their questions with the
// failure alert, the version line, the box that blocks nothing, the main window's menu
// shortcuts, every control named for assistive technology, and screenshots in both
// appearances.

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>

#include "app_state.h"
#include "app_windows.h"
#include "appearance.h"
#include "identity_store.h"
#include "l10n.h"
#include "qml_imports.h"
#include "rdp_session.h"
#include "session_preferences.h"
#include "settings_controller.h"
#include "support/items.h"
#include "support/kit_helpers.h"
#include "support/qml_scene.h"
#include "support/screenshots.h"
#include "support/scripted_account.h"
#include "tokens.h"

namespace PelmoraApp {
namespace {

using PelmoraKit::IdentityStore;
using PelmoraKit::L10n;
using PelmoraKit::SessionPreferences;
using PelmoraKit::SignInState;
using test::need;
using test::processUntil;

// Runs the real AppState and AppWindows over a settings file in a temporary directory, a scripted
// account and a manual scheduler. A test stores the preferences it needs, calls start(), shows a
// window and then finds controls by their object names. What the controls did is read back from
// the settings, the account's state and the secret store.
class SettingsWindowTest : public ::testing::Test {
protected:
    // The tokens are one instance for the whole process and may still hold the appearance of an
    // earlier test, so they are reloaded after the variable is set. The import path has to be
    // known to the engine before start() leads to any QML being loaded.
    void SetUp() override {
        qputenv("PELMORA_APPEARANCE", "light");
        PelmoraUI::Tokens::instance()->appearance().reload();
        PelmoraUI::addModuleImportPath(engine);
    }
    // The reverse of start(): the windows work on the state, so they go first. The settling
    // happens while the engine, the settings and the account still exist, since those members are
    // destroyed only after TearDown().
    void TearDown() override {
        windows.reset();
        state.reset();
        test::settle();
    }

    // The state over the scripted account, signed in as `email` unless it is empty.
    void start(const QString& email = QStringLiteral("bob@example.test")) {
        // Signing in has to come first, because the account model is moved into the state just
        // below. For the same reason a test can call start() only once and afterwards reaches the
        // account through state->account().
        if (!email.isEmpty()) account.signIn(email);
        // The secrets and the settings stay within reach of the fixture, so tests can check what
        // was stored. The opener and the sessions are left empty because nothing here connects to
        // a host.
        state = std::make_unique<AppState>(AppState::Services{
            .account = std::move(account.model),
            .credentials = PelmoraKit::CredentialStore(account.secrets),
            .scheduler = std::make_shared<test::ManualScheduler>(),
            .openerFor = {},
            .sessions = {},
            .settings = settings,
            .engine = &engine,
        });
        windows = std::make_unique<AppWindows>(engine, *state);
    }

    // The settings window, shown and exposed.
    QQuickWindow& showSettings() {
        windows->showSettings();
        QQuickWindow* window = windows->settingsWindow();
        // These are EXPECTs because an ASSERT needs a function that returns void, and this one
        // returns the window.
        EXPECT_TRUE(window != nullptr);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
        test::settle();
        return *window;
    }

    // Looks in the current settings window on each call. That window is null until it has been
    // shown once, so showSettings() has to come first.
    QQuickItem& part(const QString& name) { return need(*windows->settingsWindow(), name); }
    // An object that is no item (a dialog, the controller) of the settings window.
    QObject& object(const QString& name) { return objectOf(*windows->settingsWindow(), name); }
    static QObject& objectOf(QQuickWindow& window, const QString& name) {
        // The search follows QObject children and not the visual tree, so it also finds dialogs
        // and the controller, which are not items.
        QObject* found = window.findChild<QObject*>(name, Qt::FindChildrenRecursively);
        if (found == nullptr) {
            ADD_FAILURE() << "no object " << name.toStdString();
            // A reference cannot be empty, so a missing object is reported and then leaves the
            // test by an exception.
            throw std::runtime_error("missing " + name.toStdString());
        }
        return *found;
    }
    QObject& controller() { return object("settingsController"); }
    // Loaded anew from the settings at each call and without a device name, so it is the stored
    // global value and not what the window believes it saved.
    [[nodiscard]] SessionPreferences saved() const { return SessionPreferences::load(*settings); }

    // Keys typed on the control, as someone without a mouse would.
    void press(const QString& name, Qt::Key key) {
        QQuickItem& control = part(name);
        control.forceActiveFocus(Qt::TabFocusReason);
        // A failed ASSERT leaves only this helper. The calling test goes on, and its own checks
        // then fail as well.
        ASSERT_TRUE(control.hasActiveFocus()) << name.toStdString();
        QTest::keyClick(windows->settingsWindow(), key);
        test::settle();
    }

    // The destructive (or only) button of the dialog with this name, once it is open.
    QQuickItem& dialogButton(const QString& dialog, const QString& button) {
        QObject& popup = object(dialog);
        // A dialog counts as opened only when its opening transition is over. A click sent earlier
        // could miss the button.
        EXPECT_TRUE(processUntil([&] { return popup.property("opened").toBool(); }))
            << dialog.toStdString() << " never opened";
        QQuickItem* found = nullptr;
        // Any item of the dialog can be asked for by name, not only a button. If several share the
        // name, the last one found is used.
        for (QQuickItem* candidate : popup.findChildren<QQuickItem*>(button)) found = candidate;
        if (found == nullptr) throw std::runtime_error("no " + button.toStdString());
        return *found;
    }

    // The name and description of the dialog box that holds `inside`, as assistive technology
    // hears them; nothing when it is not a dialog.
    static std::pair<QString, QString> dialogHeard(QQuickItem& inside) {
        // Climbs from the given item to the item that Qt Quick Controls wraps around a popup's
        // content. That class is private to Qt, so it is recognised by its name instead of a cast.
        QQuickItem* box = &inside;
        while (box != nullptr && !box->inherits("QQuickPopupItem")) box = box->parentItem();
        QAccessibleInterface* face = box != nullptr ? QAccessible::queryAccessibleInterface(box) : nullptr;
        if (face == nullptr || face->role() != QAccessible::Dialog) return {};
        return {face->text(QAccessible::Name), face->text(QAccessible::Description)};
    }

    // Members are created in this order and destroyed in reverse. The directory therefore exists
    // before the settings file in it and is removed after it, and the engine outlives the state
    // and the windows built on it.
    QTemporaryDir dir;
    std::shared_ptr<QSettings> settings =
        std::make_shared<QSettings>(dir.filePath("settings.ini"), QSettings::IniFormat);
    QQmlEngine engine;
    test::ScriptedAccount account;
    std::unique_ptr<AppState> state;
    std::unique_ptr<AppWindows> windows;
};

TEST_F(SettingsWindowTest, OneFixedWindowRaisedAgainThatReadsThePreferencesEachTimeItShows) {
    start();
    QQuickWindow& window = showSettings();
    EXPECT_EQ(window.size(), QSize(520, 620));
    // Equal minimum, maximum and actual sizes are what keep the user from resizing the window.
    EXPECT_EQ(window.minimumSize(), QSize(520, 620));
    EXPECT_EQ(window.maximumSize(), QSize(520, 620));
    EXPECT_EQ(window.title(), L10n::text("Settings_Title"));
    EXPECT_FALSE(part("systemShortcutsToggle").property("checked").toBool());

    windows->showSettings();
    EXPECT_EQ(windows->settingsWindow(), &window) << "one settings window";

    // Changed elsewhere while it was closed: shown again, it offers the saved value.
    window.close();
    // Closing only hides the window; the same object is shown again below, so the reference stays
    // good.
    ASSERT_TRUE(processUntil([&] { return !window.isVisible(); }));
    SessionPreferences changed;
    changed.sendSystemShortcuts = true;
    changed.quality = pelmora::QualityPreset::best;
    // Written straight to the settings, past the window's controller. Showing the window again has
    // to read the file, or it would offer the old values and write them back with the next change.
    changed.save(*settings);
    windows->showSettings();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_TRUE(part("systemShortcutsToggle").property("checked").toBool());
    // Index 1 is the best quality, the choice one step down from the first.
    EXPECT_EQ(part("qualityPicker").property("currentIndex").toInt(), 1);
}

TEST_F(SettingsWindowTest, SignedInTheAccountComesFirstWithItsLetterAndSignedOutThereIsNone) {
    start();
    showSettings();
    EXPECT_TRUE(part("accountSection").isVisible());
    EXPECT_EQ(part("avatarLetter").property("text").toString(), "B");
    EXPECT_EQ(part("accountEmail").property("text").toString(), "bob@example.test");
    EXPECT_EQ(controller().property("avatarLetter").toString(), "B");

    // Signed out behind the window's back while it is open: the section has to follow the
    // account's state and not only what held when the window was shown.
    state->account().signOut();
    test::settle();
    EXPECT_FALSE(part("accountSection").isVisible()) << "the window starts with the keyboard";
    EXPECT_TRUE(part("keyboardSection").isVisible());
}

TEST(SettingsAvatar, TheFirstGraphemeUpperCasedOrAQuestionMark) {
    // Taking the first code unit would be enough for "bob", but it would lose the accent of the
    // decomposed letter and cut the character outside the basic plane in half. An empty and an
    // absent address both give the question mark.
    const struct {
        std::optional<QString> email;
        QString letter;
    } cases[] = {
        {QStringLiteral("bob@example.test"), "B"},
        {QStringLiteral("Zoe@example.test"), "Z"},
        {QString::fromUtf8("\xC3\xA9lodie@example.test"), QString::fromUtf8("\xC3\x89")},  // é → É
        // e with a combining acute accent is one grapheme of two code units.
        {QString::fromUtf8("e\xCC\x81mile@example.test"), QString::fromUtf8("E\xCC\x81")},
        // A character outside the basic plane is two UTF-16 units, never half of one.
        {QString::fromUtf8("\xF0\x9D\x90\x80x@example.test"), QString::fromUtf8("\xF0\x9D\x90\x80")},
        {QString(), "?"},
        {std::nullopt, "?"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SettingsController::avatarLetter(c.email), c.letter)
            << c.email.value_or("none").toStdString();
    }
}

TEST(SettingsTexts, TheVersionLineTheAcknowledgementsAndTheHelpWithoutArguments) {
    EXPECT_EQ(SettingsController::versionLine("0.3.1"), L10n::format("Settings_Version", {"0.3.1"}));
    EXPECT_EQ(SettingsController::versionLine(""), L10n::format("Settings_Version", {"dev"}));
    // The comparison above would also hold if the template ignored its argument, so the end of the
    // line is checked on its own.
    EXPECT_TRUE(SettingsController::versionLine("").endsWith("dev"));
    const QString ack = SettingsController::acknowledgementText();
    // The version comes from the linked library at run time, so the text has to name the one that
    // is really in use.
    EXPECT_TRUE(ack.contains(QString::fromStdString(pelmora::freerdpVersion()))) << ack.toStdString();
    // A place left in the text would mean that the template was shown without being filled in.
    EXPECT_FALSE(ack.contains("%@"));
    // A template without places formatted with no arguments: "%%" is one percent sign.
    const QString help = L10n::format("Settings_RetinaHelp", {});
    EXPECT_TRUE(help.contains("200%")) << help.toStdString();
    EXPECT_FALSE(help.contains("%%"));
}

TEST_F(SettingsWindowTest, EveryControlSavesTheWholeValueAtOnceUnderTheGlobalKeyOnly) {
    // A device's own value, which the settings window never touches.
    SessionPreferences own;
    own.fitWindow = false;
    own.audio = pelmora::AudioMode::off;
    own.save(*settings, QStringLiteral("dev-1"));
    // The raw bytes are kept, so that even a rewrite with the same meaning but another form would
    // be noticed.
    const QByteArray ownStored = settings->value("sessionPreferences.dev-1").toByteArray();
    // A missing key also reads as empty. Without this check the comparisons in the loop could pass
    // with nothing stored at all.
    ASSERT_FALSE(ownStored.isEmpty());
    // Stored touch and pointer values have no control; they stay as they are.
    SessionPreferences global;
    // The window saves the whole value at each change. Had it built that value from its controls
    // alone, these two fields would be lost at the first key press.
    global.pointerSpeed = 2.25;
    global.touch = PelmoraKit::TouchMode::direct;
    // Stored before the window is shown, because that is when the window reads its preferences.
    global.save(*settings);
    start();
    showSettings();

    // Each step: a key on a control, and what the saved value then holds besides the steps
    // before it.
    const struct {
        const char* control;
        Qt::Key key;
        // Applied to the expected value and not to the settings; the key press alone has to
        // produce the same change there.
        std::function<void(SessionPreferences&)> change;
    } steps[] = {
        {"cmdAsCtrlToggle", Qt::Key_Space, [](SessionPreferences& p) { p.cmdAsCtrl = false; }},
        {"systemShortcutsToggle", Qt::Key_Space, [](SessionPreferences& p) { p.sendSystemShortcuts = true; }},
        {"fitWindowToggle", Qt::Key_Space, [](SessionPreferences& p) { p.fitWindow = false; }},
        {"retinaToggle", Qt::Key_Space, [](SessionPreferences& p) { p.retina = true; }},
        {"clipboardToggle", Qt::Key_Space, [](SessionPreferences& p) { p.clipboard = false; }},
        {"qualityPickerBox", Qt::Key_Down,
         [](SessionPreferences& p) { p.quality = pelmora::QualityPreset::best; }},
        {"qualityPickerBox", Qt::Key_Down,
         [](SessionPreferences& p) { p.quality = pelmora::QualityPreset::lowBandwidth; }},
        {"soundPickerBox", Qt::Key_Down, [](SessionPreferences& p) { p.audio = pelmora::AudioMode::remote; }},
        {"soundPickerBox", Qt::Key_Down, [](SessionPreferences& p) { p.audio = pelmora::AudioMode::off; }},
        // Past the last choice nothing changes.
        {"soundPickerBox", Qt::Key_Down, [](SessionPreferences&) {}},
    };
    // The changes add up. After the first two steps, for example, the expected value has cmdAsCtrl
    // off, the system shortcuts on, and still the pointer speed 2.25 from the start.
    SessionPreferences expected = global;
    for (const auto& step : steps) {
        press(step.control, step.key);
        step.change(expected);
        EXPECT_EQ(saved(), expected) << step.control;
        // Checked after each step, so a control that writes to the device's key is named in the
        // failure.
        EXPECT_EQ(settings->value("sessionPreferences.dev-1").toByteArray(), ownStored) << step.control;
    }
    // Three presses of Down moved the index 0, 1, 2 and then left it at 2, so the list does not
    // wrap round to its first choice.
    EXPECT_EQ(part("soundPicker").property("currentIndex").toInt(), 2);
}

TEST_F(SettingsWindowTest, SignOutAsksFirstThenForgetsTheSessionAndKeepsTheDeviceKey) {
    start();
    showSettings();
    test::click(part("signOutButton"));
    // The question is cancelled first, to show that the button alone changes nothing and that the
    // question can be asked again.
    test::click(dialogButton("signOutQuestion", "confirmCancel"));
    test::settle();
    EXPECT_EQ(state->account().state().kind(), SignInState::Kind::signedIn) << "cancelled";

    test::click(part("signOutButton"));
    test::click(dialogButton("signOutQuestion", "confirmDestructive"));
    ASSERT_TRUE(
        processUntil([&] { return state->account().state().kind() == SignInState::Kind::signedOut; }));
    // Signing out removes the session entry from the secret store and leaves the device key where
    // it was.
    EXPECT_FALSE(account.secrets->read(IdentityStore::sessionItem).hasValue());
    EXPECT_TRUE(account.secrets->read(IdentityStore::deviceKeyItem).hasValue());
    test::settle();
    EXPECT_FALSE(part("accountSection").isVisible());
}

TEST_F(SettingsWindowTest, ARefusedDeletionShowsTheAlertAndStaysSignedInAnAcceptedOneSignsOut) {
    start();
    QQuickWindow& window = showSettings();
    // The error decides how the deletion ends, and hold keeps the call waiting in the service.
    // Together they let the test look at the window while the deletion is still running.
    account.service->deleteError = PelmoraCore::CoreError::Rejected("HTTP 500");
    account.service->hold = true;

    QQuickItem& deleteButton = part("deleteAccountButton");
    test::click(deleteButton);
    // The helper takes any named item of the dialog, here the message, from which dialogHeard()
    // can climb to the box.
    QQuickItem& question = dialogButton("deleteQuestion", "confirmMessage");
    EXPECT_EQ(question.property("text").toString(), L10n::text("Settings_DeleteAccountBody"));
    EXPECT_EQ(dialogHeard(question), std::make_pair(L10n::text("Settings_DeleteAccountConfirm"),
                                                    L10n::text("Settings_DeleteAccountBody")));
    test::click(dialogButton("deleteQuestion", "confirmDestructive"));
    // Waiting for the held call makes sure that the request has reached the service before the
    // state in between is checked.
    ASSERT_TRUE(processUntil([&] { return account.service->heldCount() == 1; }));
    EXPECT_TRUE(controller().property("deleting").toBool());
    EXPECT_FALSE(deleteButton.isEnabled()) << "no second deletion while one runs";
    EXPECT_TRUE(part("signOutButton").isEnabled());
    test::saveScreenshot(window, "settings-deleting");

    // Lets the held call finish with the error set above, which brings up the alert.
    ASSERT_TRUE(account.service->releaseOne());
    QQuickItem& ok = dialogButton("deleteFailedAlert", "alertOk");
    EXPECT_EQ(object("deleteFailedAlert").property("title").toString(),
              L10n::text("Settings_DeleteAccountFailed"));
    // Assistive technology hears the alert as a dialog named by what happened.
    EXPECT_EQ(dialogHeard(ok), std::make_pair(L10n::text("Settings_DeleteAccountFailed"), QString()));
    test::saveScreenshot(window, "settings-delete-failed");
    test::click(ok);
    // The alert stays visible until its closing transition is over, so the test waits for that
    // before it uses the window behind it.
    ASSERT_TRUE(processUntil([&] { return !object("deleteFailedAlert").property("visible").toBool(); }));
    // Dismissing the alert clears the error, so the next attempt starts without the message of the
    // last one.
    EXPECT_EQ(controller().property("deleteError").toString(), QString());
    EXPECT_TRUE(deleteButton.isEnabled()) << "enabled again";
    EXPECT_EQ(state->account().state().kind(), SignInState::Kind::signedIn);
    EXPECT_TRUE(account.secrets->read(IdentityStore::sessionItem).hasValue());

    // The service now accepts the deletion and answers without being released by hand.
    account.service->deleteError.reset();
    account.service->hold = false;
    test::click(deleteButton);
    test::click(dialogButton("deleteQuestion", "confirmDestructive"));
    ASSERT_TRUE(
        processUntil([&] { return state->account().state().kind() == SignInState::Kind::signedOut; }));
    // One refused call and one accepted call: neither the alert nor the disabled button led to a
    // further one.
    EXPECT_EQ(account.service->deleteCalls, 2);
    EXPECT_FALSE(account.secrets->read(IdentityStore::sessionItem).hasValue());
    EXPECT_TRUE(account.secrets->read(IdentityStore::deviceKeyItem).hasValue());
}

TEST_F(SettingsWindowTest, TabReachesEveryControlInOrderAndScrollsItIntoView) {
    start();
    QQuickWindow& window = showSettings();
    // Puts the focus on the first control of the list; from there only Tab moves it.
    part("signOutButton").forceActiveFocus(Qt::TabFocusReason);
    // For the two pickers the focus lands on the box inside, so those names differ from the ones
    // used to read the current index.
    const QStringList order = {"signOutButton",         "deleteAccountButton", "cmdAsCtrlToggle",
                               "systemShortcutsToggle", "fitWindowToggle",     "retinaToggle",
                               "qualityPickerBox",      "soundPickerBox",      "clipboardToggle",
                               "acknowledgementsButton"};
    for (const QString& name : order) {
        QQuickItem& control = part(name);
        ASSERT_TRUE(processUntil([&] { return control.hasActiveFocus(); })) << name.toStdString();
        test::settle();
        // Scene coordinates already include the scrolling. The control is in view when its top is
        // not above 0 and its bottom is not below the window's height.
        const QRectF shown = control.mapRectToScene(QRectF(0, 0, control.width(), control.height()));
        EXPECT_GE(shown.top(), 0) << name.toStdString();
        EXPECT_LE(shown.bottom(), window.height()) << name.toStdString() << " is out of view";
        QTest::keyClick(&window, Qt::Key_Tab);
    }
    test::saveScreenshot(window, "settings-keyboard-end");
}

TEST_F(SettingsWindowTest, EveryControlAndTextIsNamedForAssistiveTechnology) {
    start();
    QQuickWindow& window = showSettings();
    using Role = QAccessible::Role;
    const auto parts = test::accessibleParts(*window.contentItem());
    // Role and name have to match together, so a text with the right words but the wrong role does
    // not count.
    const auto has = [&](Role role, const QString& name) {
        return std::find(parts.begin(), parts.end(), std::make_pair(role, name)) != parts.end();
    };
    // Covers whatever the window exposes, so a control added later without a name fails here
    // although no list mentions it.
    for (const auto& [role, name] : parts)
        EXPECT_FALSE(name.isEmpty()) << "role " << role << " without a name";
    // The account section is heard as one group, with the address before the heading.
    EXPECT_TRUE(has(Role::Grouping, "bob@example.test, " + L10n::text("Settings_Account")));
    for (const char* key : {"Settings_SignOut", "Settings_DeleteAccount", "Settings_Acknowledgements"}) {
        EXPECT_TRUE(has(Role::Button, L10n::text(key))) << key;
    }
    for (const char* key : {"Settings_CmdAsCtrl", "Settings_SystemShortcuts", "Settings_FitWindow",
                            "Settings_Retina", "Settings_Clipboard"}) {
        EXPECT_TRUE(has(Role::CheckBox, L10n::text(key))) << key;
    }
    EXPECT_TRUE(has(Role::ComboBox, L10n::text("Settings_Quality")));
    EXPECT_TRUE(has(Role::ComboBox, L10n::text("Settings_Sound")));
    for (const char* key : {"Settings_Keyboard", "Settings_Display", "Settings_Sessions", "Settings_About"}) {
        EXPECT_TRUE(has(Role::Heading, L10n::text(key))) << key;
    }
    for (const char* key :
         {"Settings_CmdAsCtrlHelp", "Settings_SystemShortcutsHelp", "Settings_NotAffiliated"}) {
        EXPECT_TRUE(has(Role::StaticText, L10n::text(key))) << key;
    }
    EXPECT_TRUE(has(Role::StaticText, L10n::format("Settings_RetinaHelp", {})));
    EXPECT_TRUE(has(Role::StaticText, SettingsController::versionLine()));
    test::saveInBothAppearances(window, "settings");
    // The rest, scrolled to the end.
    QObject* flickable = part("settingsScroller").property("contentItem").value<QObject*>();
    ASSERT_TRUE(flickable != nullptr);
    flickable->setProperty(
        "contentY", flickable->property("contentHeight").toReal() - flickable->property("height").toReal());
    test::saveInBothAppearances(window, "settings-end");
}

TEST_F(SettingsWindowTest, TheAcknowledgementsBlockNothingAndAreModalForTheApplication) {
    start();
    QQuickWindow& settingsWindow = showSettings();
    bool ranMeanwhile = false;
    // A timer of zero runs as soon as any event loop turns. If showAbout() waited in a loop of its
    // own, the flag would already be set when it returns.
    QTimer::singleShot(0, [&] { ranMeanwhile = true; });
    windows->showAbout(&settingsWindow);
    // Back at once, without an event loop of its own: the timer has not run yet.
    EXPECT_FALSE(ranMeanwhile);
    QQuickWindow* about = windows->aboutWindow();
    ASSERT_TRUE(about != nullptr);
    EXPECT_TRUE(about->isVisible());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(about));
    // The wait for the box has processed events, so the timer ran while the box was open.
    EXPECT_TRUE(ranMeanwhile);
    // The box keeps input from the application's other windows although the call that showed it
    // has returned.
    EXPECT_EQ(about->modality(), Qt::ApplicationModal);
    EXPECT_EQ(about->transientParent(), &settingsWindow);
    EXPECT_EQ(need(*about, "aboutMessage").property("text").toString(),
              SettingsController::acknowledgementText());
    test::settle();
    test::saveInBothAppearances(*about, "about");

    // Return on its button closes it; the settings' button, pressed with the keyboard, shows
    // the same box again.
    ASSERT_TRUE(processUntil([&] { return need(*about, "aboutOk").hasActiveFocus(); }));
    QTest::keyClick(about, Qt::Key_Return);
    ASSERT_TRUE(processUntil([&] { return !about->isVisible(); }));
    // Pressed only after the box is hidden, because while it is open it keeps input from the
    // settings window.
    press("acknowledgementsButton", Qt::Key_Space);
    ASSERT_TRUE(processUntil([&] { return about->isVisible(); }));
    EXPECT_EQ(windows->aboutWindow(), about) << "one box";
    about->close();
}

TEST_F(SettingsWindowTest, TheMainWindowsMenuAndItsShortcutsBelongToItsWindowOnly) {
    start();
    QQmlComponent component(&engine, QUrl(PelmoraUI::qmlFile("Pelmora/App", "MainWindow.qml")));
    // The initial properties are set before the window's bindings are first evaluated, so the QML
    // finds the state and the windows from the start.
    std::unique_ptr<QObject> made(
        component.createWithInitialProperties({{"appState", QVariant::fromValue(state.get())},
                                               {"appWindows", QVariant::fromValue(windows.get())}}));
    auto* mainWindow = qobject_cast<QQuickWindow*>(made.get());
    // If the file fails to load, the created object is null and the component's error text says
    // why.
    ASSERT_TRUE(mainWindow != nullptr) << qPrintable(component.errorString());
    windows->setMainWindow(mainWindow);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(mainWindow));
    EXPECT_TRUE(need(*mainWindow, "menuBar").isVisible());
    // Ctrl+Q only emits this signal, so the test can count requests without ending the
    // application.
    QSignalSpy quits(windows.get(), &AppWindows::quitRequested);

    // Another window of the application has the keys: the main window's shortcuts stay quiet.
    QQuickWindow other;
    other.resize(200, 200);
    other.show();
    other.requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    QTest::keyClick(&other, Qt::Key_Comma, Qt::ControlModifier);
    QTest::keyClick(&other, Qt::Key_Q, Qt::ControlModifier);
    test::settle();
    // Still null and not merely hidden: the settings window is made only when it is first shown.
    EXPECT_EQ(windows->settingsWindow(), nullptr);
    EXPECT_EQ(quits.count(), 0);

    mainWindow->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(mainWindow));
    QTest::keyClick(mainWindow, Qt::Key_Comma, Qt::ControlModifier);
    ASSERT_TRUE(
        processUntil([&] { return windows->settingsWindow() && windows->settingsWindow()->isVisible(); }));
    // The settings window has just opened and may have taken the activation, so the main window
    // needs it back before its next shortcut.
    mainWindow->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(mainWindow));
    QTest::keyClick(mainWindow, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits.count(), 1);

    // The menu's items, opened from the bar.
    QObject& menu = objectOf(*mainWindow, "applicationMenu");
    QMetaObject::invokeMethod(&menu, "open");
    ASSERT_TRUE(processUntil([&] { return menu.property("opened").toBool(); }));
    test::saveScreenshot(*mainWindow, "main-menu");
    test::click(need(*mainWindow, "acknowledgementsMenuItem"));
    ASSERT_TRUE(processUntil([&] { return windows->aboutWindow() && windows->aboutWindow()->isVisible(); }));
    windows->aboutWindow()->close();
    // Closing hides the main window, but the object stays alive in made, so raiseMainWindow() can
    // show it again.
    mainWindow->close();
    ASSERT_TRUE(processUntil([&] { return !mainWindow->isVisible(); }));
    windows->raiseMainWindow();
    EXPECT_TRUE(processUntil([&] { return mainWindow->isVisible(); })) << "shown again after it was closed";
    // AppWindows was given the main window, so it goes before that window does. Left to the end of
    // the test, made would be destroyed first, because TearDown() runs only after the locals are
    // gone.
    windows.reset();
    made.reset();
}

}  // namespace
}  // namespace PelmoraApp
