pragma Singleton
import QtQuick

// The text styles the screens use, as point sizes that follow the application's font: the
// body style is the application's own size and the others keep their proportions to it.
QtObject {
    readonly property real body: Qt.application.font.pointSize > 0 ? Qt.application.font.pointSize : 10
    readonly property real title: body * 1.7
    readonly property real title2: body * 1.3
    readonly property real headline: body   // with semibold weight
    readonly property real callout: body * 0.92
    readonly property real footnote: body * 0.8
    readonly property real caption: body * 0.8
}
