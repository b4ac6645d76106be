import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Pelmora.UI
import Pelmora.App

// The devices screen: the title, the signed-in e-mail address and the refresh button; a grid
// of host cards (as many columns of at least 260 as fit, 12 apart), or the empty state in the
// first cell while the account has no host; below it the account's other devices as chips.
// Cards are made as they scroll into view. A card's main action asks the screen's owner to
// open a session window (`openSession`); removal asks first in an alert.
Rectangle {
    id: screen

    required property QtObject account
    // A session window on the host, in "session" or "share" mode.
    signal openSession(string hostId, string mode)

    readonly property int padding: 24
    readonly property int spacing: 12
    readonly property int minimumColumn: 260
    // What the cards may use of the width.
    readonly property real available: Math.max(0, width - 2 * padding)
    readonly property int columns: Math.max(1, Math.floor((available + spacing) / (minimumColumn + spacing)))
    readonly property real cardWidth: (available + spacing) / columns - spacing

    color: Tokens.window

    // The keyboard goes refresh button → cards in order → chips, whatever order the grid
    // made its parts in; a card out of view is scrolled to and made first.
    function focusCard(index) {
        grid.currentIndex = index
        grid.positionViewAtIndex(index, GridView.Contain)
        const cell = grid.itemAtIndex(index)
        if (cell)
            cell.card.forceActiveFocus(Qt.TabFocusReason)
    }
    function focusChip(last) {
        const chips = grid.footerItem ? grid.footerItem.chips : null
        if (!chips || chips.count === 0)
            return false
        chips.itemAt(last ? chips.count - 1 : 0).forceActiveFocus(Qt.TabFocusReason)
        return true
    }

    // The stock controls of this window (fields, menus, the spinner) in the same appearance.
    TokenPalette { }

    DevicesController {
        id: controller
        objectName: "devicesController"
        account: screen.account
        onOpenRequested: (hostId, mode) => screen.openSession(hostId, mode)
        onRemovalPendingChanged: if (removalPending) removalAlert.open()
    }

    GridView {
        id: grid
        objectName: "hostGrid"
        anchors.fill: parent
        leftMargin: screen.padding
        // Each cell brings the spacing at its right; the last one's goes into the padding.
        rightMargin: screen.padding - screen.spacing
        topMargin: screen.padding
        bottomMargin: screen.padding
        // A hair less than the share of one column, so that rounding never costs one.
        cellWidth: screen.cardWidth + screen.spacing - 0.01
        cellHeight: 150 + screen.spacing
        model: controller.hosts
        keyNavigationEnabled: true
        activeFocusOnTab: false
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        Accessible.role: Accessible.List
        Accessible.name: Texts.text("Devices_Title")

        header: Column {
            width: screen.available

            RowLayout {
                width: parent.width
                spacing: 8

                ColumnLayout {
                    Layout.alignment: Qt.AlignTop
                    Layout.fillWidth: true
                    spacing: 3

                    Text {
                        objectName: "devicesTitle"
                        Layout.fillWidth: true
                        text: Texts.text("Devices_Title")
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.pointSize: Typography.title
                        font.weight: Font.DemiBold
                        color: Tokens.text
                        Accessible.role: Accessible.Heading
                        Accessible.name: text
                    }
                    Text {
                        objectName: "devicesEmail"
                        visible: controller.email.length > 0
                        Layout.fillWidth: true
                        // What the service knows as the address: plain text.
                        text: controller.email
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.pointSize: Typography.callout
                        color: Tokens.muted
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }

                AbstractButton {
                    id: refreshButton
                    objectName: "refreshButton"
                    Layout.alignment: Qt.AlignTop
                    implicitWidth: 30
                    implicitHeight: 30
                    focusPolicy: Qt.StrongFocus
                    text: Texts.text("Devices_Refresh")
                    Accessible.name: text
                    onClicked: controller.refresh()
                    Keys.onReturnPressed: clicked()
                    Keys.onEnterPressed: clicked()
                    Keys.onTabPressed: (event) => {
                        if (grid.count > 0)
                            screen.focusCard(0)
                        else
                            event.accepted = false
                    }
                    ToolTip.visible: hovered || visualFocus
                    ToolTip.delay: 600
                    ToolTip.text: text

                    background: Rectangle {
                        radius: width / 2
                        color: Tokens.panel
                        border.width: refreshButton.visualFocus ? 2 : 1
                        border.color: refreshButton.visualFocus ? Tokens.accent : Tokens.hairline
                        opacity: refreshButton.down ? 0.8 : 1.0
                    }
                    contentItem: SymbolIcon {
                        name: "arrow.clockwise"
                        color: Tokens.text
                    }
                    padding: 7
                }
            }

            Item { width: 1; height: 16 }

            EmptyDevicesView {
                objectName: "emptyState"
                visible: controller.hosts.count === 0
                width: screen.cardWidth
            }
        }

        delegate: Item {
            id: cell

            required property int index
            required property string deviceId
            required property string name
            required property bool online
            required property string statusLine
            required property string accessibleText
            required property int primaryAction
            required property bool offersShare

            property alias card: card

            width: grid.cellWidth
            height: grid.cellHeight

            PcCardView {
                id: card
                objectName: "card-" + cell.deviceId
                // On the card itself: an item that takes Tab moves the focus before its parent hears it.
                Keys.onTabPressed: (event) => {
                    if (cell.index + 1 < grid.count)
                        screen.focusCard(cell.index + 1)
                    else
                        event.accepted = screen.focusChip(false)
                }
                Keys.onBacktabPressed: (event) => {
                    if (cell.index > 0)
                        screen.focusCard(cell.index - 1)
                    else
                        event.accepted = false
                }
                width: screen.cardWidth
                height: 150
                deviceId: cell.deviceId
                name: cell.name
                online: cell.online
                statusLine: cell.statusLine
                accessibleText: cell.accessibleText
                primaryAction: cell.primaryAction
                offersShare: cell.offersShare
                focus: cell.GridView.isCurrentItem
                onActiveFocusChanged: if (activeFocus) grid.currentIndex = cell.index
                onPrimaryRequested: controller.openPrimary(cell.deviceId)
                onShareRequested: controller.openShared(cell.deviceId)
                onRemoveRequested: controller.requestRemoval(cell.deviceId)
            }
        }

        footer: Column {
            property alias chips: chipRepeater

            width: screen.available
            visible: controller.otherDevices.count > 0

            Text {
                objectName: "othersHeading"
                // The last row of cards brings its spacing with it.
                topPadding: controller.hosts.count > 0 ? 20 - screen.spacing : 20
                bottomPadding: 8
                text: Texts.text("Devices_Others")
                textFormat: Text.PlainText
                font.pointSize: Typography.callout
                font.weight: Font.DemiBold
                color: Tokens.muted
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }

            FlowLayout {
                objectName: "chips"
                width: parent.width
                spacing: 8

                Repeater {
                    id: chipRepeater
                    model: controller.otherDevices

                    OtherDeviceChip {
                        required property int index
                        required property string deviceId
                        required name
                        required symbol
                        required kindText
                        required accessibleText

                        objectName: "chip-" + deviceId
                        onRemoveRequested: controller.requestRemoval(deviceId)
                        Keys.onBacktabPressed: (event) => {
                            if (index === 0 && grid.count > 0)
                                screen.focusCard(grid.count - 1)
                            else
                                event.accepted = false
                        }
                    }
                }
            }
        }
    }

    ConfirmDialog {
        id: removalAlert
        objectName: "removalAlert"
        title: controller.removalQuestion
        confirmText: Texts.text("Devices_Remove")
        onConfirmed: controller.confirmRemoval()
        onClosed: controller.cancelRemoval()
    }
}
