import QtQuick
import QtQuick.Controls.Basic
import Pelmora.UI

// An on/off switch drawn from the tokens: the accent tints it while it is on, in both
// appearances, a ring shows the keyboard focus, and a disabled one is faded. Assistive
// technology hears a check box with the switch's text as its name.
Switch {
    id: toggle

    focusPolicy: Qt.StrongFocus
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
