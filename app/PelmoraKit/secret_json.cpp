/*
 * Parses and writes JSON objects, reporting bad input as none instead of throwing.
 */
#include "secret_json.h"

#include <QJsonDocument>

namespace PelmoraKit::SecretJson {

std::optional<QJsonObject> object(const QByteArray& bytes) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    return document.object();
}

bool isOptionalText(const QJsonValue& value) {
    return value.isString() || value.isNull() || value.isUndefined();
}

std::optional<QString> optionalText(const QJsonValue& value) {
    // A number or other wrong type gives none as well, so only isOptionalText tells it apart from
    // a missing member.
    if (!value.isString()) return std::nullopt;
    return value.toString();
}

void insertOptional(QJsonObject& object, QLatin1String name, const std::optional<QString>& text) {
    // An absent text leaves the object untouched, so a member already under that name stays.
    if (text) object.insert(name, *text);
}

QByteArray compact(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

}  // namespace PelmoraKit::SecretJson
