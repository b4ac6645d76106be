import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Pelmora.UI
import Pelmora.App

// The settings window's content: the signed-in account with sign-out and account deletion
// (only while signed in), then the keyboard, display and session preferences, each change of
// which is saved at once, and the about section with the version and the acknowledgements.
// Sign-out and deletion ask first; a failed deletion says so in an alert. The sections
// scroll when the window is too short for them.
Rectangle {
    id: view

    required property AppState appState
    // Opens the acknowledgements; the window's owner decides where.
    signal acknowledgementsRequested()

    // Reads the saved preferences again (the window calls it each time it shows).
    function reload() { controller.reload() }

    // Scrolls the sections so that `item`, which has just taken the keyboard focus, shows.
    function reveal(item) {
        const flick = scroller.contentItem
        const top = item.mapToItem(flick.contentItem, 0, 0).y - 8
        const bottom = top + item.height + 16
        if (top < flick.contentY)
            flick.contentY = Math.max(0, top)
        else if (bottom > flick.contentY + flick.height)
            flick.contentY = Math.min(flick.contentHeight - flick.height, bottom - flick.height)
    }

    color: Tokens.window

    TokenPalette { }

    SettingsController {
        id: controller
        objectName: "settingsController"
        appState: view.appState
        onDeleteErrorChanged: if (deleteError.length > 0) deleteFailedAlert.open()
    }

    // A section's title above its group.
    component SectionHeader: Text {
        Layout.fillWidth: true
        Layout.topMargin: 14
        Layout.leftMargin: 4
        textFormat: Text.PlainText
        font.pointSize: Typography.footnote
        font.weight: Font.DemiBold
        font.capitalization: Font.AllUppercase
        color: Tokens.muted
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    // What a control above it does.
    component HelpText: Text {
        Layout.fillWidth: true
        Layout.leftMargin: 12
        Layout.rightMargin: 12
        Layout.bottomMargin: 4
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pointSize: Typography.caption
        color: Tokens.muted
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    component Toggle: Switch {
        id: toggle
        Layout.fillWidth: true
        Layout.leftMargin: 4
        Layout.rightMargin: 12
        focusPolicy: Qt.StrongFocus
        onActiveFocusChanged: if (activeFocus) view.reveal(toggle)
        // The accent tints a toggle that is on, in both appearances.
        indicator: Rectangle {
            x: toggle.leftPadding
            y: (toggle.height - height) / 2
            implicitWidth: 38
            implicitHeight: 22
            radius: height / 2
            color: toggle.checked ? Tokens.accent : Tokens.hairline
            border.width: toggle.visualFocus ? 2 : 0
            border.color: Tokens.primary
            opacity: toggle.enabled ? 1 : 0.45
            Rectangle {
                x: toggle.checked ? parent.width - width - 2 : 2
                y: 2
                width: parent.height - 4
                height: width
                radius: width / 2
                color: "white"
                Behavior on x { NumberAnimation { duration: 120 } }
            }
        }
        Accessible.role: Accessible.CheckBox
        Accessible.name: text
        Accessible.checkable: true
        Accessible.checked: checked
    }
    // A label and its list of choices on one row.
    component Picker: RowLayout {
        id: picker
        property alias label: label.text
        property alias model: box.model
        property alias currentIndex: box.currentIndex
        property alias box: box
        signal activated(int index)
        Layout.fillWidth: true
        Layout.leftMargin: 12
        Layout.rightMargin: 12
        Layout.topMargin: 4
        Layout.bottomMargin: 4
        spacing: 12
        Text {
            id: label
            Layout.fillWidth: true
            textFormat: Text.PlainText
            color: Tokens.text
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        ComboBox {
            id: box
            objectName: picker.objectName + "Box"
            Layout.preferredWidth: 210
            focusPolicy: Qt.StrongFocus
            onActiveFocusChanged: if (activeFocus) view.reveal(picker)
            onActivated: (index) => picker.activated(index)
            background: Rectangle {
                implicitHeight: 30
                radius: 6
                color: Tokens.window
                border.width: box.visualFocus ? 2 : 1
                border.color: box.visualFocus ? Tokens.accent : Tokens.hairline
            }
            // A chevron of two strokes: the stock indicator's image stays out of the
            // window's texture cache.
            indicator: Item {
                x: box.width - width - box.rightPadding / 2
                y: (box.height - height) / 2
                width: 12
                height: 8
                Repeater {
                    model: [45, -45]
                    Rectangle {
                        required property int modelData
                        x: modelData > 0 ? 0 : 5
                        y: 3
                        width: 7
                        height: 1.6
                        radius: 0.8
                        color: Tokens.muted
                        rotation: modelData
                    }
                }
            }
            Accessible.role: Accessible.ComboBox
            Accessible.name: label.text
            Accessible.description: displayText
        }
    }
    component Group: Panel {
        default property alias rows: column.data
        Layout.fillWidth: true
        implicitHeight: column.implicitHeight + 12
        ColumnLayout {
            id: column
            anchors.fill: parent
            anchors.topMargin: 6
            anchors.bottomMargin: 6
            spacing: 2
        }
    }

    ScrollView {
        id: scroller
        objectName: "settingsScroller"
        anchors.fill: parent
        contentWidth: availableWidth
        clip: true

        ColumnLayout {
            width: scroller.availableWidth - 40
            x: 20
            spacing: 4

            Item { implicitHeight: 6 }

            // The account, while signed in.
            Group {
                objectName: "accountSection"
                visible: controller.signedIn
                Layout.topMargin: 8

                RowLayout {
                    Layout.fillWidth: true
                    Layout.margins: 8
                    spacing: 12
                    Accessible.role: Accessible.Grouping
                    Accessible.name: controller.email + ", " + Texts.text("Settings_Account")

                    Rectangle {
                        objectName: "avatar"
                        implicitWidth: 34
                        implicitHeight: 34
                        radius: 17
                        color: Qt.rgba(0.91, 0.94, 1.0, 1)
                        Accessible.ignored: true
                        Text {
                            objectName: "avatarLetter"
                            anchors.centerIn: parent
                            text: controller.avatarLetter
                            textFormat: Text.PlainText
                            font.pointSize: Typography.headline
                            font.weight: Font.DemiBold
                            color: Tokens.deep
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 1
                        Text {
                            objectName: "accountEmail"
                            Layout.fillWidth: true
                            text: controller.email
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            font.weight: Font.DemiBold
                            color: Tokens.text
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                        Text {
                            text: Texts.text("Settings_Account")
                            textFormat: Text.PlainText
                            font.pointSize: Typography.caption
                            color: Tokens.muted
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                    }
                    PillButton {
                        id: signOutButton
                        objectName: "signOutButton"
                        onActiveFocusChanged: if (activeFocus) view.reveal(signOutButton)
                        text: Texts.text("Settings_SignOut")
                        onClicked: signOutQuestion.open()
                    }
                }
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: 1
                    color: Tokens.hairline
                }
                Button {
                    id: deleteButton
                    objectName: "deleteAccountButton"
                    Layout.leftMargin: 4
                    Layout.bottomMargin: 2
                    flat: true
                    text: Texts.text("Settings_DeleteAccount")
                    enabled: !controller.deleting
                    focusPolicy: Qt.StrongFocus
                    onActiveFocusChanged: if (activeFocus) view.reveal(deleteButton)
                    topPadding: 6
                    bottomPadding: 6
                    contentItem: Text {
                        text: deleteButton.text
                        textFormat: Text.PlainText
                        verticalAlignment: Text.AlignVCenter
                        color: "#DC2626"
                        opacity: deleteButton.enabled ? 1 : 0.45
                        font.underline: deleteButton.visualFocus
                    }
                    background: Item { implicitHeight: 28 }
                    Accessible.role: Accessible.Button
                    Accessible.name: text
                    onClicked: deleteQuestion.open()
                }
            }

            SectionHeader { text: Texts.text("Settings_Keyboard") }
            Group {
                objectName: "keyboardSection"
                Toggle {
                    objectName: "cmdAsCtrlToggle"
                    text: Texts.text("Settings_CmdAsCtrl")
                    checked: controller.cmdAsCtrl
                    onToggled: controller.cmdAsCtrl = checked
                }
                HelpText { text: Texts.text("Settings_CmdAsCtrlHelp") }
                Toggle {
                    objectName: "systemShortcutsToggle"
                    text: Texts.text("Settings_SystemShortcuts")
                    checked: controller.sendSystemShortcuts
                    onToggled: controller.sendSystemShortcuts = checked
                }
                HelpText { text: Texts.text("Settings_SystemShortcutsHelp") }
            }

            SectionHeader { text: Texts.text("Settings_Display") }
            Group {
                objectName: "displaySection"
                Toggle {
                    objectName: "fitWindowToggle"
                    text: Texts.text("Settings_FitWindow")
                    checked: controller.fitWindow
                    onToggled: controller.fitWindow = checked
                }
                Toggle {
                    objectName: "retinaToggle"
                    text: Texts.text("Settings_Retina")
                    checked: controller.retina
                    onToggled: controller.retina = checked
                }
                // A template without places: "%%" in it is a percent sign.
                HelpText {
                    objectName: "retinaHelp"
                    text: Texts.format("Settings_RetinaHelp", [])
                }
                Picker {
                    objectName: "qualityPicker"
                    label: Texts.text("Settings_Quality")
                    model: [Texts.text("Settings_QualityAuto"), Texts.text("Settings_QualityBest"),
                            Texts.text("Settings_QualityLow")]
                    currentIndex: controller.quality
                    onActivated: (index) => controller.quality = index
                }
            }

            SectionHeader { text: Texts.text("Settings_Sessions") }
            Group {
                objectName: "sessionsSection"
                Picker {
                    objectName: "soundPicker"
                    label: Texts.text("Settings_Sound")
                    model: [Texts.text("Settings_SoundLocal"), Texts.text("Settings_SoundRemote"),
                            Texts.text("Settings_SoundOff")]
                    currentIndex: controller.audio
                    onActivated: (index) => controller.audio = index
                }
                Toggle {
                    objectName: "clipboardToggle"
                    text: Texts.text("Settings_Clipboard")
                    checked: controller.clipboard
                    onToggled: controller.clipboard = checked
                }
            }

            SectionHeader { text: Texts.text("Settings_About") }
            Group {
                objectName: "aboutSection"
                Text {
                    objectName: "versionLine"
                    Layout.fillWidth: true
                    Layout.leftMargin: 12
                    Layout.topMargin: 4
                    text: controller.versionLine
                    textFormat: Text.PlainText
                    color: Tokens.text
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                HelpText {
                    objectName: "notAffiliated"
                    text: Texts.text("Settings_NotAffiliated")
                }
                PillButton {
                    id: acknowledgementsButton
                    objectName: "acknowledgementsButton"
                    onActiveFocusChanged: if (activeFocus) view.reveal(acknowledgementsButton)
                    Layout.leftMargin: 12
                    Layout.bottomMargin: 4
                    text: Texts.text("Settings_Acknowledgements")
                    onClicked: view.acknowledgementsRequested()
                }
            }

            Item { implicitHeight: 14 }
        }
    }

    ConfirmDialog {
        id: signOutQuestion
        objectName: "signOutQuestion"
        title: Texts.text("Settings_SignOutConfirm")
        confirmText: Texts.text("Settings_SignOut")
        onConfirmed: controller.signOut()
    }

    ConfirmDialog {
        id: deleteQuestion
        objectName: "deleteQuestion"
        title: Texts.text("Settings_DeleteAccountConfirm")
        message: Texts.text("Settings_DeleteAccountBody")
        confirmText: Texts.text("Settings_DeleteAccount")
        onConfirmed: controller.deleteAccount()
    }

    AlertDialog {
        id: deleteFailedAlert
        objectName: "deleteFailedAlert"
        title: controller.deleteError
        onClosed: controller.clearDeleteError()
    }
}
