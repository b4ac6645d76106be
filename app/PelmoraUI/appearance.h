#pragma once
// Whether the application draws in its dark or its light appearance. The user's choice comes
// from "PELMORA_APPEARANCE" ("dark" or "light"), else from the desktop's colour-scheme setting
// (the freedesktop settings portal, followed while the application runs), else from the
// palette at start-up: a dark window colour means dark. Main thread only.

#include <QDBusVariant>
#include <QObject>
#include <QString>

#include <optional>

namespace PelmoraUI {

class Appearance : public QObject {
    Q_OBJECT

public:
    // Where the current answer came from: the later sources are asked only when the earlier
    // ones have none.
    enum class Source { environment, portal, palette };

    explicit Appearance(QObject* parent = nullptr);

    [[nodiscard]] bool isDark() const { return dark_; }
    [[nodiscard]] Source source() const { return source_; }

    // The choice an environment value makes: "dark" or "light" (any letter case, white space
    // around it ignored); nothing for anything else.
    [[nodiscard]] static std::optional<bool> fromEnvironmentValue(const QString& value);
    // The portal's "color-scheme" value: 1 prefers dark, 2 prefers light, anything else
    // (0, no preference) is no answer.
    [[nodiscard]] static std::optional<bool> fromColourScheme(uint value);

    // Looks at every source again, as at start-up.
    void reload();

signals:
    void darkChanged();

private slots:
    void portalSettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    [[nodiscard]] static std::optional<bool> readPortal();
    [[nodiscard]] static bool paletteIsDark();
    void set(bool dark, Source source);

    bool dark_ = false;
    Source source_ = Source::palette;
};

}  // namespace PelmoraUI
