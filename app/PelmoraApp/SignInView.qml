import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Pelmora.UI
import Pelmora.App

// The sign-in screen: a decorative artwork with the tagline on the left, and on the right the
// form that asks first for the e-mail address and, once a code was mailed, for the code. The
// e-mail field has the keyboard when the screen shows, the code field when its step appears;
// Return in a field sends or checks at once, the buttons wait until they may.
Rectangle {
    id: screen

    required property QtObject account

    color: Tokens.panel

    // The stock controls of this window (fields, menus, the spinner) in the same appearance.
    TokenPalette { }

    SignInController {
        id: controller
        objectName: "signInController"
        account: screen.account
        onCodeStepChanged: screen.focusStep()
    }

    function focusStep() {
        if (controller.codeStep)
            codeField.forceActiveFocus()
        else
            emailField.forceActiveFocus()
    }

    Component.onCompleted: focusStep()

    RowLayout {
        anchors.fill: parent
        spacing: 0

        // The artwork panel, with the two tagline lines over its shade.
        Item {
            Layout.fillHeight: true
            Layout.preferredWidth: screen.width / 2
            Layout.minimumWidth: 220

            PcArtworkView {
                id: artwork
                anchors.fill: parent
                anchors.margins: 14
                artwork: [0, 1, 1, 3, 2]
                offline: false
                cornerRadius: 14
                scrim: true
            }

            Column {
                anchors.left: artwork.left
                anchors.right: artwork.right
                anchors.bottom: artwork.bottom
                padding: 24
                spacing: 8

                Text {
                    objectName: "tagline"
                    width: parent.width - 2 * parent.padding
                    text: Texts.text("SignIn_Tagline")
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pointSize: Typography.title2
                    font.weight: Font.DemiBold
                    color: "white"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Text {
                    width: parent.width - 2 * parent.padding
                    text: Texts.text("SignIn_TaglineSub")
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pointSize: Typography.callout
                    color: "white"
                    opacity: 0.9
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }

        // The form, at most 400 wide, centred in the rest of the window.
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredWidth: screen.width / 2

            ColumnLayout {
                id: form
                anchors.horizontalCenter: parent.horizontalCenter
                anchors.top: parent.top
                anchors.bottom: parent.bottom
                anchors.margins: 28
                width: Math.min(400, parent.width - 56)
                spacing: 12

                Item { Layout.fillHeight: true }

                Text {
                    Layout.fillWidth: true
                    text: Texts.text("SignIn_Title")
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pointSize: Typography.title
                    font.weight: Font.DemiBold
                    color: Tokens.text
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }

                Text {
                    Layout.fillWidth: true
                    text: Texts.text("SignIn_Intro")
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pointSize: Typography.body
                    color: Tokens.muted
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }

                // The e-mail step.
                SignInField {
                    id: emailField
                    objectName: "emailField"
                    visible: !controller.codeStep
                    Layout.fillWidth: true
                    placeholderText: Texts.text("SignIn_EmailPlaceholder")
                    inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                    text: controller.email
                    onTextEdited: controller.email = text
                    onAccepted: controller.send()
                }
                PillButton {
                    objectName: "sendButton"
                    visible: !controller.codeStep
                    Layout.fillWidth: true
                    primary: true
                    text: Texts.text("SignIn_SendCode")
                    enabled: controller.canSend
                    onClicked: controller.send()
                    Keys.onReturnPressed: clicked()
                    Keys.onEnterPressed: clicked()
                }

                // The code step.
                Text {
                    objectName: "codeHint"
                    visible: controller.codeStep
                    Layout.fillWidth: true
                    text: controller.hint
                    // Holds the e-mail address as typed: plain text.
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pointSize: Typography.body
                    color: Tokens.text
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                SignInField {
                    id: codeField
                    objectName: "codeField"
                    visible: controller.codeStep
                    Layout.fillWidth: true
                    placeholderText: Texts.text("SignIn_CodePlaceholder")
                    inputMethodHints: Qt.ImhNoPredictiveText
                    text: controller.code
                    onTextChanged: controller.code = text
                    onAccepted: controller.verify()
                }
                PillButton {
                    objectName: "verifyButton"
                    visible: controller.codeStep
                    Layout.fillWidth: true
                    primary: true
                    text: Texts.text("SignIn_Verify")
                    enabled: controller.canVerify
                    onClicked: controller.verify()
                    Keys.onReturnPressed: clicked()
                    Keys.onEnterPressed: clicked()
                }
                LinkButton {
                    objectName: "otherEmailLink"
                    accessibleRole: Accessible.Button
                    visible: controller.codeStep
                    text: Texts.text("SignIn_OtherEmail")
                    onActivated: controller.cancelCode()
                }

                BusyIndicator {
                    objectName: "busyIndicator"
                    visible: controller.busy
                    running: controller.busy
                    Layout.preferredWidth: 24
                    Layout.preferredHeight: 24
                    Accessible.name: Texts.text("SignIn_Busy")
                }

                Text {
                    objectName: "errorText"
                    visible: controller.error.length > 0
                    Layout.fillWidth: true
                    text: controller.error
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pointSize: Typography.body
                    color: Tokens.dark ? "#FF453A" : "#D70015"
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: text
                }

                Item { Layout.fillHeight: true }

                Text {
                    Layout.fillWidth: true
                    text: Texts.text("Settings_NotAffiliated")
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pointSize: Typography.footnote
                    color: Tokens.muted
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }
    }
}
