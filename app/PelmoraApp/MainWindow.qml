import QtQuick
import QtQuick.Controls.Basic
import Pelmora.UI
import Pelmora.App

// The main window: the sign-in screen or, once signed in, the account's devices. A card's
// main action opens the host's session window through the application's state.
ApplicationWindow {
    id: window

    required property AppState appState

    title: Texts.text("Pelmora")
    width: 900
    height: 600
    minimumWidth: 600
    minimumHeight: 460
    visible: true
    color: Tokens.window

    RootView {
        objectName: "rootView"
        anchors.fill: parent
        focus: true
        account: window.appState ? window.appState.account : null
        onOpenSession: (hostId, mode) => window.appState.openHost(hostId, mode)
    }
}
