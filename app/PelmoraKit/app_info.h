#pragma once
// What the build says about the application: its id, a fixed text of the program (the
// keychain service of its secrets), and the application info the build writes into the
// resource :/Pelmora/Info.json ("PelmoraService" when the build names a service, "version").

#include <QJsonObject>
#include <QString>

namespace PelmoraKit {

class AppInfo final {
public:
    AppInfo() = delete;

    [[nodiscard]] static QString applicationId();
    // The whole application info; empty when the resource is missing or not an object.
    [[nodiscard]] static QJsonObject info();
    // The application's version, "0.1.0"; empty when the info has none.
    [[nodiscard]] static QString version();
};

}  // namespace PelmoraKit
