import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Pelmora.UI

// A modal message with one button, centred in its window: the title says what happened.
// Escape and the button close it.
Dialog {
    id: dialog

    property string buttonText: Texts.text("Common_Ok")

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    padding: 0
    topPadding: 16
    width: Math.min(380, parent ? parent.width - 40 : 380)

    background: Rectangle {
        radius: 12
        color: Tokens.panel
        border.width: 1
        border.color: Tokens.hairline
    }

    header: Text {
        objectName: "alertTitle"
        text: dialog.title
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pointSize: Typography.headline
        font.weight: Font.DemiBold
        color: Tokens.text
        leftPadding: 20
        rightPadding: 20
        topPadding: 20
        Accessible.ignored: true
    }

    footer: RowLayout {
        Item { Layout.fillWidth: true }
        PillButton {
            id: okButton
            objectName: "alertOk"
            text: dialog.buttonText
            primary: true
            onClicked: dialog.accept()
            Layout.rightMargin: 20
            Layout.bottomMargin: 20
        }
    }

    // The box itself carries the message for assistive technology (its title text is not
    // read twice).
    Component.onCompleted: {
        background.parent.Accessible.role = Accessible.Dialog
        background.parent.Accessible.name = Qt.binding(() => dialog.title)
    }

    onOpened: okButton.forceActiveFocus()
}
