import QtQuick
import QtQuick.Controls.Basic
import Pelmora.UI

// The capsule-shaped button: primary (filled, white text, semibold) or secondary (panel
// colour, hairline outline). Pressed, the whole button shows at 80 % opacity; a disabled one
// is drawn faded so it does not look as if it would answer.
Button {
    id: control

    property bool primary: false

    leftPadding: 16
    rightPadding: 16
    topPadding: 7
    bottomPadding: 7
    font.weight: primary ? Font.DemiBold : Font.Normal
    opacity: !enabled ? 0.45 : (down ? 0.8 : 1.0)
    focusPolicy: Qt.StrongFocus

    Accessible.role: Accessible.Button
    Accessible.name: text

    contentItem: Text {
        text: control.text
        textFormat: Text.PlainText
        font: control.font
        color: control.primary ? "white" : Tokens.text
        maximumLineCount: 1
        elide: Text.ElideRight
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }

    background: Rectangle {
        implicitHeight: 30
        radius: height / 2
        color: control.primary ? Tokens.primary : Tokens.panel
        border.width: control.visualFocus ? 2 : 1
        border.color: control.visualFocus ? Tokens.accent
                                          : (control.primary ? "transparent" : Tokens.hairline)
    }
}
