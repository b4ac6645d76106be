/*
 * Settles the account service's base URL in two steps: one source text is picked, then normalized.
 * The no-argument current() hands the process environment and application info to the two-argument
 * form, which picks the override, and resolve() works on plain values alone.
 */
#include "service_config.h"

#include "app_info.h"

namespace PelmoraKit {

QString ServiceConfig::production() { return QStringLiteral(PELMORA_PRODUCTION_SERVICE); }

QString ServiceConfig::current() {
    return current(QProcessEnvironment::systemEnvironment(), AppInfo::info());
}

QString ServiceConfig::current(const QProcessEnvironment& environment, const QJsonObject& info) {
    // A blank environment value still counts: it is chosen before trimming and then gives
    // production, not the application info.
    std::optional<QString> override;
    if (const QString fromEnvironment = environment.value(QStringLiteral("PELMORA_SERVICE"));
        !fromEnvironment.isEmpty()) {
        override = fromEnvironment;
    } else if (const QJsonValue fromInfo = info.value(QLatin1String("PelmoraService")); fromInfo.isString()) {
        override = fromInfo.toString();
    }
    return resolve(production(), override);
}

QString ServiceConfig::resolve(const QString& compiled, const std::optional<QString>& override) {
    QString result = override.value_or(QString()).trimmed();
    if (result.isEmpty()) result = compiled;
    // Runs after trimming, so a slash followed by blanks is found too. Just one goes: "a//"
    // becomes "a/".
    if (result.endsWith(QLatin1Char('/'))) result.chop(1);
    return result;
}

}  // namespace PelmoraKit
