import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Pelmora.UI
import Pelmora.App

// The connect flow over the remote desktop: busy while connecting, the choice of mode, the
// host password, the Windows sign-in, the ended and the failed panel. The overlay takes
// every mouse and wheel event that lands on it, so nothing reaches the desktop below.
FocusScope {
    id: overlay

    required property OverlayState model

    // The fields keep what was typed from one step to the next.
    property string hostPassword: ""
    property string user: ""
    property string password: ""
    property bool save: true

    visible: model.shown
    focus: visible

    function submitHostPassword() {
        const taken = hostPassword
        hostPassword = ""
        model.submitHostPassword(taken)
    }
    function submitSignIn() {
        if (user === "" || password === "")
            return
        const taken = password
        password = ""
        model.submitSignIn(user, taken, save)
    }

    Rectangle {
        anchors.fill: parent
        color: Tokens.window
        opacity: overlay.model.sessionStep ? 0.85 : 1.0
    }

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
        onWheel: wheel => wheel.accepted = true
    }

    // At most 420 wide with 32 of margin; each panel as wide as it needs, centred in it.
    Item {
        id: content
        anchors.centerIn: parent
        width: Math.min(420, overlay.width - 64)
        height: childrenRect.height

        // Busy: while connecting, and while a session starts or reconnects.
        ColumnLayout {
            objectName: "busyPanel"
            visible: overlay.model.panel === "busy"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(parent.width, implicitWidth)
            spacing: 12

            BusyIndicator {
                Layout.alignment: Qt.AlignHCenter
                running: parent.visible
                Accessible.role: Accessible.Indicator
                Accessible.name: busyText.text
            }
            Text {
                id: busyText
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                color: Tokens.muted
                text: overlay.model.sessionStep ? overlay.model.busyText
                                                : Texts.format("Session_Connecting", [overlay.model.hostName])
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        // The host offers both modes.
        ColumnLayout {
            objectName: "modePanel"
            visible: overlay.model.panel === "mode"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(parent.width, implicitWidth)
            spacing: 12
            onVisibleChanged: if (visible) sessionMode.forceActiveFocus()

            Heading { text: Texts.format("Mode_Choose", [overlay.model.hostName]) }
            RowLayout {
                spacing: 8
                PillButton {
                    id: sessionMode
                    objectName: "sessionModeButton"
                    text: Texts.text("Devices_SessionMode")
                    onClicked: overlay.model.choose("session")
                }
                PillButton {
                    objectName: "shareModeButton"
                    text: Texts.text("Devices_ShareMode")
                    onClicked: overlay.model.choose("share")
                }
            }
        }

        // The host asks for its password.
        ColumnLayout {
            objectName: "hostPasswordPanel"
            visible: overlay.model.panel === "hostPassword"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(parent.width, Math.max(implicitWidth, 320))
            spacing: 12
            onVisibleChanged: if (visible) hostPasswordField.forceActiveFocus()
            Keys.onReturnPressed: overlay.submitHostPassword()
            Keys.onEnterPressed: overlay.submitHostPassword()

            Heading { text: Texts.text("Connect_Password_Title") }
            Text {
                objectName: "hostPasswordNote"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                color: overlay.model.retry ? "red" : Tokens.muted
                text: Texts.text("Connect_Password")
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            SignInField {
                id: hostPasswordField
                objectName: "hostPasswordField"
                Layout.fillWidth: true
                echoMode: TextInput.Password
                placeholderText: Texts.text("Connect_PasswordPlaceholder")
                text: overlay.hostPassword
                onTextEdited: overlay.hostPassword = text
                onAccepted: overlay.submitHostPassword()
                Accessible.role: Accessible.EditableText
                Accessible.name: placeholderText
            }
            RowLayout {
                spacing: 8
                PillButton {
                    objectName: "hostPasswordConnectButton"
                    primary: true
                    text: Texts.text("Devices_Connect")
                    onClicked: overlay.submitHostPassword()
                }
                PillButton {
                    objectName: "hostPasswordCancelButton"
                    text: Texts.text("Common_Cancel")
                    onClicked: overlay.model.cancelAndClose()
                }
            }
        }

        // A Windows user name and password are needed.
        ColumnLayout {
            id: signInPanel
            objectName: "signInPanel"
            visible: overlay.model.panel === "signIn"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(parent.width, Math.max(implicitWidth, 320))
            spacing: 10
            // A saved user name fills an empty field; one already typed stays.
            function takePrefill() {
                if (overlay.user === "" && overlay.model.prefill !== "")
                    overlay.user = overlay.model.prefill
            }
            onVisibleChanged: {
                if (!visible)
                    return
                takePrefill()
                if (overlay.user === "")
                    userField.forceActiveFocus()
                else
                    passwordField.forceActiveFocus()
            }
            Connections {
                target: overlay.model
                function onChanged() { if (signInPanel.visible) signInPanel.takePrefill() }
            }
            Keys.onReturnPressed: overlay.submitSignIn()
            Keys.onEnterPressed: overlay.submitSignIn()

            Heading { text: Texts.format("Save_Title", [overlay.model.hostName]) }
            Text {
                objectName: "signInReason"
                visible: overlay.model.retry
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                color: "red"
                text: Texts.text(overlay.model.reasonKey)
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                font.pointSize: Qt.application.font.pointSize * 0.92
                color: Tokens.muted
                text: Texts.text("Save_ExplainApple")
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            SignInField {
                id: userField
                objectName: "userField"
                Layout.fillWidth: true
                placeholderText: Texts.text("Save_User")
                text: overlay.user
                onTextEdited: overlay.user = text
                onAccepted: passwordField.forceActiveFocus()
                Accessible.role: Accessible.EditableText
                Accessible.name: placeholderText
            }
            SignInField {
                id: passwordField
                objectName: "passwordField"
                Layout.fillWidth: true
                echoMode: TextInput.Password
                placeholderText: Texts.text("Save_Password")
                text: overlay.password
                onTextEdited: overlay.password = text
                onAccepted: overlay.submitSignIn()
                Accessible.role: Accessible.EditableText
                Accessible.name: placeholderText
            }
            AccentSwitch {
                objectName: "rememberBox"
                text: Texts.text("Save_Remember")
                checked: overlay.save
                onToggled: overlay.save = checked
            }
            RowLayout {
                spacing: 8
                PillButton {
                    objectName: "signInConnectButton"
                    primary: true
                    enabled: overlay.user !== "" && overlay.password !== ""
                    text: Texts.text("Devices_Connect")
                    onClicked: overlay.submitSignIn()
                }
                PillButton {
                    objectName: "signInCancelButton"
                    text: Texts.text("Common_Cancel")
                    onClicked: overlay.model.cancelAndClose()
                }
            }
        }

        // The RDP session ended.
        ColumnLayout {
            objectName: "endedPanel"
            visible: overlay.model.panel === "ended"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(parent.width, implicitWidth)
            spacing: 12
            onVisibleChanged: if (visible) reconnectButton.forceActiveFocus()
            Keys.onReturnPressed: overlay.model.reconnect()
            Keys.onEnterPressed: overlay.model.reconnect()

            Heading { text: Texts.text("Session_Ended_Title") }
            Text {
                objectName: "endedReason"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                color: Tokens.text
                text: Texts.text(overlay.model.reasonKey)
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            RowLayout {
                spacing: 8
                PillButton {
                    id: reconnectButton
                    objectName: "reconnectButton"
                    primary: true
                    text: Texts.text("Session_Reconnect")
                    onClicked: overlay.model.reconnect()
                }
                PillButton {
                    objectName: "endedCloseButton"
                    text: Texts.text("Session_Close")
                    onClicked: overlay.model.cancelAndClose()
                }
            }
        }

        // Getting a tunnel failed.
        ColumnLayout {
            objectName: "failedPanel"
            visible: overlay.model.panel === "failed"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(parent.width, implicitWidth)
            spacing: 12
            onVisibleChanged: if (visible) (overlay.model.canRetry ? retryButton : failedClose).forceActiveFocus()
            Keys.onReturnPressed: if (overlay.model.canRetry) overlay.model.reconnect()
            Keys.onEnterPressed: if (overlay.model.canRetry) overlay.model.reconnect()

            Heading { text: Texts.text(overlay.model.failureTitleKey) }
            Text {
                objectName: "failureBody"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                color: Tokens.text
                text: Texts.text(overlay.model.failureBodyKey)
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            RowLayout {
                spacing: 8
                PillButton {
                    id: retryButton
                    objectName: "retryButton"
                    visible: overlay.model.canRetry
                    primary: true
                    text: Texts.text("Common_Retry")
                    onClicked: overlay.model.reconnect()
                }
                PillButton {
                    id: failedClose
                    objectName: "failedCloseButton"
                    text: Texts.text("Session_Close")
                    onClicked: overlay.model.cancelAndClose()
                }
            }
        }
    }
}
