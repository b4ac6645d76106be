import QtQuick
import QtQuick.Controls.Basic
import Pelmora.UI

// A text field of the sign-in form: plain, on a rounded field of the window colour with a
// hairline. It names itself to assistive technology by its placeholder's words, also once
// something is typed.
TextField {
    id: field

    leftPadding: 12
    rightPadding: 12
    topPadding: 9
    bottomPadding: 9
    font.pointSize: Typography.body
    color: Tokens.text
    placeholderTextColor: Tokens.muted
    selectionColor: Tokens.accent
    selectedTextColor: "white"
    selectByMouse: true

    Accessible.name: placeholderText

    background: Rectangle {
        radius: 10
        color: Tokens.window
        border.width: field.activeFocus ? 2 : 1
        border.color: field.activeFocus ? Tokens.accent : Tokens.hairline
    }
}
