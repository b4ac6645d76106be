import QtQuick
import Pelmora.UI

// Content set on a rounded panel: the panel colour behind it and a one-pixel hairline around
// it, sized to the content, which brings its own insets.
Rectangle {
    id: panel

    default property alias content: holder.data

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height
    radius: 12
    color: Tokens.panel
    border.width: 1
    border.color: Tokens.hairline

    Item {
        id: holder
        anchors.fill: parent
    }
}
