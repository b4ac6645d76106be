import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Pelmora.UI

// The card of one host device: its artwork with a status pill and a menu, its name, a status
// line and the main button. The card decides from `primaryAction` and `offersShare` which
// actions it offers; its owner decides what they do (the three signals). Every text that came
// from the service is plain text. To assistive technology the card is one element named by
// `accessibleText`; the keyboard reaches it with Tab, Return or Space run the main action and
// the menu key (or Shift+F10) opens the menu.
FocusScope {
    id: card

    property string deviceId
    property string name
    property bool online: false
    property string statusLine
    property string accessibleText
    // 0: none, 1: connect (a desktop session), 2: share screen.
    property int primaryAction: 0
    property bool offersShare: false
    property bool compact: false

    signal primaryRequested()
    signal shareRequested()
    signal removeRequested()

    readonly property bool actionable: primaryAction !== 0

    implicitWidth: 260
    implicitHeight: compact ? 140 : 150
    activeFocusOnTab: true

    Accessible.role: actionable ? Accessible.Button : Accessible.StaticText
    Accessible.name: accessibleText
    Accessible.focusable: true
    Accessible.onPressAction: if (actionable) card.primaryRequested()

    function openMenu() { menu.popup(moreButton, 0, moreButton.height + 4) }

    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
            if (actionable) card.primaryRequested()
            event.accepted = true
        } else if (event.key === Qt.Key_Menu || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier))) {
            card.openMenu()
            event.accepted = true
        }
    }

    PcArtworkView {
        anchors.fill: parent
        deviceId: card.deviceId
        offline: !card.online
        cornerRadius: 12
        scrim: true
    }

    // A click anywhere but on the menu or the main button runs the main action, when there is one.
    MouseArea {
        objectName: "cardArea"
        anchors.fill: parent
        cursorShape: card.actionable ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: {
            card.forceActiveFocus()
            if (card.actionable) card.primaryRequested()
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            spacing: 8

            Rectangle {
                objectName: "statusPill"
                implicitWidth: pillRow.implicitWidth + 16
                implicitHeight: pillRow.implicitHeight + 6
                radius: height / 2
                color: Tokens.onArtPill

                Row {
                    id: pillRow
                    anchors.centerIn: parent
                    spacing: 5

                    Rectangle {
                        objectName: "statusDot"
                        width: 7
                        height: 7
                        radius: 3.5
                        anchors.verticalCenter: parent.verticalCenter
                        color: card.online ? Tokens.onlineDot : Tokens.offlineDot
                    }
                    Text {
                        text: Texts.text(card.online ? "Card_Online" : "Card_Offline")
                        textFormat: Text.PlainText
                        font.pointSize: Typography.caption
                        color: Tokens.onArtText
                        Accessible.ignored: true
                    }
                }
            }

            Item { Layout.fillWidth: true; Layout.minimumWidth: 8 }

            AbstractButton {
                id: moreButton
                objectName: "moreButton"
                implicitWidth: 32
                implicitHeight: 24
                focusPolicy: Qt.NoFocus
                Accessible.role: Accessible.Button
                Accessible.name: Texts.text("Card_More")
                onClicked: card.openMenu()

                background: Rectangle {
                    radius: height / 2
                    color: Tokens.onArtPill
                    opacity: moreButton.down ? 0.8 : 1.0
                }
                contentItem: SymbolIcon {
                    name: "ellipsis"
                    color: Tokens.onArtText
                }
                padding: 5
            }
        }

        Item { Layout.fillHeight: true }

        RowLayout {
            Layout.fillWidth: true
            spacing: 10

            ColumnLayout {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignBottom
                spacing: 1

                Text {
                    objectName: "cardName"
                    Layout.fillWidth: true
                    text: card.name
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.pointSize: Typography.headline
                    font.weight: Font.DemiBold
                    color: "white"
                    Accessible.ignored: true
                }
                Text {
                    objectName: "cardStatus"
                    Layout.fillWidth: true
                    text: card.statusLine
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.pointSize: Typography.caption
                    color: "white"
                    opacity: 0.9
                    Accessible.ignored: true
                }
            }

            AbstractButton {
                id: mainButton
                objectName: "mainButton"
                visible: card.actionable
                Layout.alignment: Qt.AlignBottom
                focusPolicy: Qt.NoFocus
                leftPadding: 14
                rightPadding: 14
                topPadding: 6
                bottomPadding: 6
                text: Texts.text(card.primaryAction === 1 ? "Devices_Connect" : "Devices_ShareScreen")
                Accessible.role: Accessible.Button
                Accessible.name: text
                onClicked: {
                    card.forceActiveFocus()
                    card.primaryRequested()
                }

                contentItem: Text {
                    text: mainButton.text
                    textFormat: Text.PlainText
                    font.pointSize: Typography.callout
                    font.weight: Font.DemiBold
                    color: Tokens.deep
                    maximumLineCount: 1
                }
                background: Rectangle {
                    radius: height / 2
                    color: "white"
                    opacity: mainButton.down ? 0.8 : 1.0
                }
            }
        }
    }

    // Where the keyboard is.
    Rectangle {
        anchors.fill: parent
        anchors.margins: -3
        radius: 15
        color: "transparent"
        border.width: 2
        border.color: Tokens.accent
        visible: card.activeFocus
    }

    Menu {
        id: menu
        objectName: "cardMenu"

        MenuItem {
            objectName: "menuShare"
            text: Texts.text("Devices_ShareScreen")
            visible: card.offersShare
            height: visible ? implicitHeight : 0
            onTriggered: card.shareRequested()
        }
        MenuItem {
            id: removeItem
            objectName: "menuRemove"
            text: Texts.text("Devices_Remove")
            onTriggered: card.removeRequested()
            contentItem: Text {
                text: removeItem.text
                textFormat: Text.PlainText
                font: removeItem.font
                color: "#DC2626"
                verticalAlignment: Text.AlignVCenter
            }
        }
    }
}
