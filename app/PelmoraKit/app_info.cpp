/*
 * Takes the id from a compile-time macro and everything else from a JSON resource, which is read
 * and parsed again on each call.
 */
#include "app_info.h"

#include <QFile>
#include <QJsonDocument>

namespace PelmoraKit {

QString AppInfo::applicationId() { return QStringLiteral(PELMORA_APPLICATION_ID); }

QJsonObject AppInfo::info() {
    QFile file(QStringLiteral(":/Pelmora/Info.json"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

QString AppInfo::version() { return info().value(QLatin1String("version")).toString(); }

}  // namespace PelmoraKit
