import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Pelmora.UI

// A modal question with a destructive answer and a cancel answer, centred in its window, with
// an optional message below the question. The title may hold what the service sent (a device
// name), so it is shown as plain text. Escape
// and the cancel button only close it; the destructive button closes it and then emits
// `confirmed`, so a question that follows from the answer finds this one gone.
Dialog {
    id: dialog

    property string confirmText
    // Said below the title when not empty.
    property string message
    property string cancelText: Texts.text("Common_Cancel")
    signal confirmed()

    property bool answered: false

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    padding: 0
    topPadding: message.length > 0 ? 16 : 4
    width: Math.min(380, parent ? parent.width - 40 : 380)

    background: Rectangle {
        radius: 12
        color: Tokens.panel
        border.width: 1
        border.color: Tokens.hairline
    }

    header: Text {
        objectName: "confirmTitle"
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

    contentItem: Item {
        implicitWidth: messageText.implicitWidth
        // Without a message the question stands alone, with no space below it.
        implicitHeight: dialog.message.length > 0 ? messageText.implicitHeight : 0
        Text {
            id: messageText
            objectName: "confirmMessage"
            width: parent.width
            visible: dialog.message.length > 0
            text: dialog.message
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Tokens.muted
            leftPadding: 20
            rightPadding: 20
            topPadding: 8
            bottomPadding: 4
            Accessible.ignored: true
        }
    }

    footer: RowLayout {
        spacing: 8
        Item { Layout.fillWidth: true }
        PillButton {
            id: cancelButton
            objectName: "confirmCancel"
            text: dialog.cancelText
            onClicked: dialog.reject()
            Layout.bottomMargin: 20
        }
        PillButton {
            id: confirmButton
            objectName: "confirmDestructive"
            text: dialog.confirmText
            primary: true
            // Destructive: the fill says so.
            background: Rectangle {
                implicitHeight: 30
                radius: height / 2
                color: "#DC2626"
                border.width: confirmButton.visualFocus ? 2 : 0
                border.color: Tokens.accent
            }
            onClicked: {
                dialog.answered = true
                dialog.accept()
            }
            Layout.rightMargin: 20
            Layout.bottomMargin: 20
        }
    }

    onClosed: {
        if (!answered) return
        answered = false
        confirmed()
    }

    // The box itself carries the question for assistive technology (its title text is not
    // read twice).
    Component.onCompleted: {
        background.parent.Accessible.role = Accessible.Dialog
        background.parent.Accessible.name = Qt.binding(() => dialog.title)
        background.parent.Accessible.description = Qt.binding(() => dialog.message)
    }

    // The safe answer has the focus, so Return never removes anything by accident.
    onOpened: cancelButton.forceActiveFocus()
}
