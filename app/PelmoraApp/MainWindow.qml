import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Pelmora.UI
import Pelmora.App

// The main window for now: the account's hosts, each with a button that opens its session
// window. While signed out it says so.
ApplicationWindow {
    id: window

    required property AppState appState

    title: Texts.text("Pelmora")
    width: 640
    height: 480
    minimumWidth: 600
    minimumHeight: 460
    visible: true
    color: Tokens.window

    HostListModel {
        id: hosts
        account: window.appState ? window.appState.account : null
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 12

        Text {
            text: Texts.text("Devices_Title")
            textFormat: Text.PlainText
            font.weight: Font.DemiBold
            font.pointSize: Qt.application.font.pointSize * 1.5
            color: Tokens.text
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }

        Text {
            objectName: "signedOutNote"
            visible: !hosts.signedIn
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            color: Tokens.muted
            text: Texts.text("SignIn_Title")
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Text {
            objectName: "noHostsNote"
            visible: hosts.signedIn && hosts.count === 0
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            color: Tokens.muted
            text: Texts.text("Devices_Empty")
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        ListView {
            id: list
            objectName: "hostList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 8
            clip: true
            model: hosts
            Accessible.role: Accessible.List
            Accessible.name: Texts.text("Devices_Title")

            delegate: Panel {
                id: card
                required property string hostId
                required property string name
                required property bool online
                width: ListView.view.width
                implicitHeight: 56
                Accessible.role: Accessible.ListItem
                Accessible.name: name + ", " + (online ? Texts.text("Card_Online") : Texts.text("Card_Offline"))

                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 16
                    anchors.rightMargin: 12
                    spacing: 10

                    Rectangle {
                        width: 10
                        height: 10
                        radius: 5
                        color: card.online ? Tokens.onlineDot : Tokens.offlineDot
                        Accessible.ignored: true
                    }
                    Text {
                        Layout.fillWidth: true
                        text: card.name
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        color: Tokens.text
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    Text {
                        text: card.online ? Texts.text("Card_Online") : Texts.text("Card_Offline")
                        textFormat: Text.PlainText
                        color: Tokens.muted
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    PillButton {
                        objectName: "connect-" + card.hostId
                        primary: true
                        text: Texts.text("Devices_Connect")
                        Accessible.name: Texts.text("Devices_Connect") + " " + card.name
                        onClicked: if (window.appState) window.appState.openHost(card.hostId, "")
                    }
                }
            }
        }
    }
}
