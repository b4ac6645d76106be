import QtQuick
import QtQuick.Controls.Basic
import Pelmora.UI
import Pelmora.App

// The one settings window, 520 × 620 and not resizable. The saved preferences are read again
// each time it shows, so a change made elsewhere meanwhile is what it offers.
ApplicationWindow {
    id: window

    required property AppState appState
    required property AppWindows appWindows

    title: Texts.text("Settings_Title")
    width: 520
    height: 620
    minimumWidth: 520
    maximumWidth: 520
    minimumHeight: 620
    maximumHeight: 620
    color: Tokens.window

    SettingsView {
        id: content
        objectName: "settingsView"
        anchors.fill: parent
        appState: window.appState
        onAcknowledgementsRequested: window.appWindows.showAbout(window)
    }

    onVisibleChanged: if (visible) content.reload()
}
