/*
 * Keeps the resource root in one function, so the import path and the file addresses cannot drift
 * apart.
 */
#include "qml_imports.h"

#include <QQmlEngine>

namespace PelmoraUI {

QString qmlModuleRoot() { return QStringLiteral("qrc:/qt/qml"); }

QString qmlFile(const QString& modulePath, const QString& fileName) {
    return qmlModuleRoot() + "/" + modulePath + "/" + fileName;
}

void addModuleImportPath(QQmlEngine& engine) { engine.addImportPath(qmlModuleRoot()); }

}  // namespace PelmoraUI
