import QtQuick
import Pelmora.UI

// Text that acts when clicked, in the accent colour, underlined while the pointer is over it
// or it has the keyboard; Tab reaches it and Return, Enter or Space activate it. Assistive
// technology hears it as a link unless `accessibleRole` says otherwise.
Text {
    id: link

    property int accessibleRole: Accessible.Link
    signal activated()

    activeFocusOnTab: true
    textFormat: Text.PlainText
    font.pointSize: Typography.callout
    font.weight: Font.DemiBold
    font.underline: hover.hovered || activeFocus
    color: Tokens.accent

    Accessible.role: accessibleRole
    Accessible.name: text
    Accessible.focusable: true
    Accessible.onPressAction: link.activated()

    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
            link.activated()
            event.accepted = true
        }
    }
    TapHandler { onTapped: link.activated() }
    HoverHandler { id: hover; cursorShape: Qt.PointingHandCursor }
}
