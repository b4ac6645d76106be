import QtQuick
import QtQuick.Layouts
import Pelmora.UI

// A panel's headline: semibold, wrapping, in the main text colour.
Text {
    Layout.fillWidth: true
    wrapMode: Text.Wrap
    textFormat: Text.PlainText
    font.weight: Font.DemiBold
    font.pointSize: Qt.application.font.pointSize * 1.25
    color: Tokens.text
    Accessible.role: Accessible.Heading
    Accessible.name: text
}
