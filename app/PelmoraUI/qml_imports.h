#pragma once
// Where QML engines find the application's modules: in the resources under /qt/qml, which
// Qt 6.4 does not search by itself. Every engine that loads the application's QML is given
// the path before it loads anything.

#include <QString>

class QQmlEngine;

namespace PelmoraUI {

// "qrc:/qt/qml": the root of the modules' resources.
[[nodiscard]] QString qmlModuleRoot();

// A module's file by its module path and name: qmlFile("Pelmora/App", "Main.qml").
[[nodiscard]] QString qmlFile(const QString& modulePath, const QString& fileName);

void addModuleImportPath(QQmlEngine& engine);

}  // namespace PelmoraUI
