#pragma once
// The JSON form of the stored secret items: compact objects whose members are looked up by
// name, unknown ones ignored, and whose optional texts are left out when absent.

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace PelmoraKit::SecretJson {

// The object the bytes hold; none for anything else (bad JSON, an array, a bare value).
[[nodiscard]] std::optional<QJsonObject> object(const QByteArray& bytes);

// Whether `value` is a text, null or missing: what an optional text member may be.
[[nodiscard]] bool isOptionalText(const QJsonValue& value);
// The text of an optional text member; none for null or missing.
[[nodiscard]] std::optional<QString> optionalText(const QJsonValue& value);

// Adds `name` when `text` is present.
void insertOptional(QJsonObject& object, QLatin1String name, const std::optional<QString>& text);
[[nodiscard]] QByteArray compact(const QJsonObject& object);

}  // namespace PelmoraKit::SecretJson
