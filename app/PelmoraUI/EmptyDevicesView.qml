import QtQuick
import QtQuick.Controls.Basic
import Pelmora.UI

// What the grid of hosts shows while the account has none: a grey strip of artwork, a
// sentence on how to add a PC, and a link to the download page in the default browser.
Column {
    id: empty

    spacing: 10
    padding: 8

    PcArtworkView {
        width: empty.width - 2 * empty.padding
        height: 56
        artwork: [0, 1, 0, 2, 1]
        offline: true
        cornerRadius: 8
        scrim: false
    }

    Text {
        objectName: "emptyText"
        width: empty.width - 2 * empty.padding
        leftPadding: 8
        rightPadding: 8
        text: Texts.text("Devices_Empty")
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pointSize: Typography.body
        color: Tokens.text
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    // A link, not a button: a Control would give assistive technology the button role.
    Text {
        id: link
        objectName: "downloadLink"
        leftPadding: 8
        rightPadding: 8
        bottomPadding: 6
        activeFocusOnTab: true
        text: Texts.text("Devices_EmptyLink")
        textFormat: Text.PlainText
        font.pointSize: Typography.callout
        font.weight: Font.DemiBold
        font.underline: hover.hovered || activeFocus
        color: Tokens.accent
        Accessible.role: Accessible.Link
        Accessible.name: text
        Accessible.focusable: true
        Accessible.onPressAction: link.open()

        function open() { Qt.openUrlExternally(DownloadPage.url) }

        Keys.onPressed: (event) => {
            if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
                link.open()
                event.accepted = true
            }
        }
        TapHandler { onTapped: link.open() }
        HoverHandler { id: hover; cursorShape: Qt.PointingHandCursor }
    }
}
