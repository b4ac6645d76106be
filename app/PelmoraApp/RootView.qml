import QtQuick
import QtQuick.Controls.Basic
import Pelmora.UI
import Pelmora.App

// The main window's content: the devices screen while the account is signed in, the sign-in
// screen otherwise, switching as soon as the account's state changes. Each time the content
// shows in its window it restores the stored sign-in.
Item {
    id: root

    required property QtObject account
    // A session window on the host, in "session" or "share" mode.
    signal openSession(string hostId, string mode)

    RootController {
        id: controller
        objectName: "rootController"
        account: root.account
    }

    Loader {
        id: screen
        objectName: "rootScreen"
        anchors.fill: parent
        focus: true
        sourceComponent: controller.signedIn ? devicesScreen : signInScreen
        onLoaded: console.info(screensLog, "showing", item.objectName)
    }

    // Which screen shows, for diagnostics: QT_LOGGING_RULES="pelmora.screens.info=true". It
    // stands after the loader: objects complete in the reverse order of their making, and the
    // category has its name only once complete, before the loader's first screen is loaded.
    LoggingCategory {
        id: screensLog
        name: "pelmora.screens"
        defaultLogLevel: LoggingCategory.Warning
    }

    Component {
        id: signInScreen
        SignInView {
            objectName: "signInView"
            account: root.account
        }
    }

    Component {
        id: devicesScreen
        DevicesView {
            objectName: "devicesView"
            account: root.account
            focus: true
            onOpenSession: (hostId, mode) => root.openSession(hostId, mode)
        }
    }

    property bool shown: Window.window !== null && Window.window.visible
    onShownChanged: if (shown) controller.restore()
    Component.onCompleted: if (shown) controller.restore()
}
