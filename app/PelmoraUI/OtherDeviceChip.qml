import QtQuick
import QtQuick.Controls.Basic
import Pelmora.UI

// A device of the account that accepts no connections: a capsule with the symbol of its kind,
// its name (plain text, cut beyond 220 points) and its kind in words. It offers removal only:
// a click asks first in a dialog of its own, the context menu (secondary click, the menu key,
// Shift+F10) asks for removal directly; either way the owner's `removeRequested` decides.
AbstractButton {
    id: chip

    property string name
    property string symbol: "desktopcomputer"
    property string kindText
    property string accessibleText: name + ", " + kindText

    signal removeRequested()

    // The chip's own question is open.
    readonly property bool confirming: confirmDialog.opened

    leftPadding: 12
    rightPadding: 12
    topPadding: 6
    bottomPadding: 6
    focusPolicy: Qt.StrongFocus

    Accessible.role: Accessible.Button
    Accessible.name: accessibleText

    onClicked: confirmDialog.open()

    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Menu || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier))) {
            contextMenu.popup(chip, 0, chip.height)
            event.accepted = true
        }
    }

    contentItem: Row {
        spacing: 7

        SymbolIcon {
            name: chip.symbol
            color: Tokens.muted
            width: implicitWidth
            height: implicitHeight
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            id: nameText
            objectName: "chipName"
            text: chip.name
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            width: Math.min(implicitWidth, 220)
            font.pointSize: Typography.body
            color: Tokens.text
            anchors.verticalCenter: parent.verticalCenter
            Accessible.ignored: true
        }
        Text {
            objectName: "chipKind"
            text: chip.kindText
            textFormat: Text.PlainText
            font.pointSize: Typography.caption
            color: Tokens.muted
            anchors.verticalCenter: parent.verticalCenter
            Accessible.ignored: true
        }
    }

    background: Rectangle {
        radius: height / 2
        color: Tokens.window
        border.width: chip.visualFocus ? 2 : 1
        border.color: chip.visualFocus ? Tokens.accent : Tokens.hairline
        opacity: chip.down ? 0.8 : 1.0
    }

    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: (eventPoint) => contextMenu.popup(chip, eventPoint.position.x, eventPoint.position.y)
    }

    Menu {
        id: contextMenu
        objectName: "chipMenu"

        MenuItem {
            id: removeItem
            objectName: "chipMenuRemove"
            text: Texts.text("Devices_Remove")
            onTriggered: chip.removeRequested()
            contentItem: Text {
                text: removeItem.text
                textFormat: Text.PlainText
                font: removeItem.font
                color: "#DC2626"
                verticalAlignment: Text.AlignVCenter
            }
        }
    }

    ConfirmDialog {
        id: confirmDialog
        objectName: "chipConfirm"
        title: chip.name
        confirmText: Texts.text("Devices_Remove")
        onConfirmed: chip.removeRequested()
    }
}
