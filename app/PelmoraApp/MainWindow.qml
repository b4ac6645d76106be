import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Pelmora.UI
import Pelmora.App

// The main window: the sign-in screen or, once signed in, the account's devices. A card's
// main action opens the host's session window through the application's state. Its menu bar
// opens the settings (Ctrl+,) and the acknowledgements and quits (Ctrl+Q); the shortcuts
// belong to this window only, so a session window's keys all go to its remote desktop.
ApplicationWindow {
    id: window

    required property AppState appState
    // The settings and acknowledgements windows and quitting; no menu without it.
    property AppWindows appWindows: null

    title: Texts.text("Pelmora")
    width: 900
    height: 600
    minimumWidth: 600
    minimumHeight: 460
    visible: true
    color: Tokens.window

    // A menu item with its shortcut shown at its end.
    component CommandItem: MenuItem {
        id: command
        property string shortcutText
        Accessible.role: Accessible.MenuItem
        Accessible.name: text
        contentItem: RowLayout {
            spacing: 24
            Text {
                Layout.fillWidth: true
                text: command.text
                textFormat: Text.PlainText
                font: command.font
                color: Tokens.text
            }
            Text {
                visible: command.shortcutText.length > 0
                text: command.shortcutText
                textFormat: Text.PlainText
                font: command.font
                color: Tokens.muted
            }
        }
    }

    menuBar: MenuBar {
        objectName: "menuBar"
        visible: window.appWindows !== null
        Accessible.role: Accessible.MenuBar
        Accessible.name: Texts.text("Pelmora")

        Menu {
            objectName: "applicationMenu"
            title: Texts.text("Pelmora")

            CommandItem {
                objectName: "settingsMenuItem"
                text: Texts.text("Menu_Settings")
                shortcutText: "Ctrl+,"
                onTriggered: window.appWindows.showSettings()
            }
            CommandItem {
                objectName: "acknowledgementsMenuItem"
                text: Texts.text("Settings_Acknowledgements")
                onTriggered: window.appWindows.showAbout(window)
            }
            MenuSeparator { }
            CommandItem {
                objectName: "quitMenuItem"
                text: Texts.text("Menu_Quit")
                shortcutText: "Ctrl+Q"
                onTriggered: window.appWindows.quit()
            }
        }
    }

    Shortcut {
        objectName: "settingsShortcut"
        sequence: "Ctrl+,"
        context: Qt.WindowShortcut
        enabled: window.appWindows !== null
        onActivated: window.appWindows.showSettings()
    }
    Shortcut {
        objectName: "quitShortcut"
        sequence: "Ctrl+Q"
        context: Qt.WindowShortcut
        enabled: window.appWindows !== null
        onActivated: window.appWindows.quit()
    }

    RootView {
        objectName: "rootView"
        anchors.fill: parent
        focus: true
        account: window.appState ? window.appState.account : null
        onOpenSession: (hostId, mode) => window.appState.openHost(hostId, mode)
    }
}
