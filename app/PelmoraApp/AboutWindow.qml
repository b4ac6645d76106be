import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Pelmora.UI

// The acknowledgements: a small window, modal for the whole application while it shows, with
// the RDP library and its licence and one button that closes it. Showing it blocks nothing:
// the application's own event loop keeps running.
Window {
    id: window

    required property string message

    title: Texts.text("Settings_Acknowledgements")
    flags: Qt.Dialog
    modality: Qt.ApplicationModal
    width: 400
    height: Math.max(160, content.implicitHeight + 40)
    minimumWidth: 400
    maximumWidth: 400
    color: Tokens.window

    TokenPalette { }

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 20
        spacing: 8

        Text {
            objectName: "aboutTitle"
            Layout.fillWidth: true
            text: window.title
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pointSize: Typography.headline
            font.weight: Font.DemiBold
            color: Tokens.text
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Text {
            objectName: "aboutMessage"
            Layout.fillWidth: true
            text: window.message
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Tokens.text
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Item { Layout.fillHeight: true }
        PillButton {
            id: okButton
            objectName: "aboutOk"
            Layout.alignment: Qt.AlignRight
            primary: true
            text: Texts.text("Common_Ok")
            onClicked: window.close()
            Keys.onReturnPressed: window.close()
            Keys.onEnterPressed: window.close()
        }
    }

    Shortcut {
        sequence: "Escape"
        onActivated: window.close()
    }

    onVisibleChanged: if (visible) okButton.forceActiveFocus()
}
