import QtQuick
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

    LinkButton {
        objectName: "downloadLink"
        leftPadding: 8
        rightPadding: 8
        bottomPadding: 6
        text: Texts.text("Devices_EmptyLink")
        onActivated: Qt.openUrlExternally(DownloadPage.url)
    }
}
