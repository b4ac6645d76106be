import QtQuick
import QtQuick.Window
import Pelmora.UI
import Pelmora.App

// The window of one remote desktop: the session view, and the connect-flow overlay above it.
Window {
    id: window

    required property OverlayState overlayState

    title: overlayState.hostName
    width: 1280
    height: 800
    minimumWidth: 480
    minimumHeight: 320
    color: "black"

    // The overlay's stock fields and switch draw in the tokens' appearance, dark mode too.
    TokenPalette { }

    SessionView {
        objectName: "sessionView"
        anchors.fill: parent
        Accessible.role: Accessible.Canvas
        Accessible.name: Texts.format("Session_RemoteDesktop", [window.overlayState.hostName])
    }

    FlowOverlay {
        objectName: "overlay"
        anchors.fill: parent
        model: window.overlayState
    }
}
