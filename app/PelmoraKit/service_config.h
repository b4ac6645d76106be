#pragma once
// The base URL of the account service: "PELMORA_SERVICE" when that environment variable is set
// and not empty, else the application info's "PelmoraService" when it is a text, else the
// built-in production URL; trimmed, an empty result giving production, one trailing "/"
// dropped. Nothing is checked beyond that: scheme, host and path pass as they are.

#include <QJsonObject>
#include <QProcessEnvironment>
#include <QString>

#include <optional>

namespace PelmoraKit {

class ServiceConfig final {
public:
    ServiceConfig() = delete;

    // The built-in base URL, an HTTPS URL with no path and no trailing slash.
    [[nodiscard]] static QString production();
    // Decided anew on every call from the process environment and the application info.
    [[nodiscard]] static QString current();
    // The same rule over the given environment and application info.
    [[nodiscard]] static QString current(const QProcessEnvironment& environment, const QJsonObject& info);
    // `override` trimmed of white space and line breaks, or `compiled` as it is when that leaves
    // nothing; then one trailing "/" dropped.
    [[nodiscard]] static QString resolve(const QString& compiled, const std::optional<QString>& override);
};

}  // namespace PelmoraKit
