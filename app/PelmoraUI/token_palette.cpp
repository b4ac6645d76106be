#include "token_palette.h"

#include <QGuiApplication>
#include <QQuickWindow>

#include <array>
#include <utility>

#include "tokens.h"

namespace PelmoraUI {
namespace {

// The roles as the palette of a Qt Quick window names them.
constexpr std::array<std::pair<QPalette::ColorRole, const char*>, 20> kRoles{{
    {QPalette::Window, "window"},
    {QPalette::WindowText, "windowText"},
    {QPalette::Base, "base"},
    {QPalette::AlternateBase, "alternateBase"},
    {QPalette::Text, "text"},
    {QPalette::PlaceholderText, "placeholderText"},
    {QPalette::Button, "button"},
    {QPalette::ButtonText, "buttonText"},
    {QPalette::BrightText, "brightText"},
    {QPalette::Highlight, "highlight"},
    {QPalette::HighlightedText, "highlightedText"},
    {QPalette::Link, "link"},
    {QPalette::LinkVisited, "linkVisited"},
    {QPalette::Light, "light"},
    {QPalette::Midlight, "midlight"},
    {QPalette::Mid, "mid"},
    {QPalette::Dark, "dark"},
    {QPalette::Shadow, "shadow"},
    {QPalette::ToolTipBase, "toolTipBase"},
    {QPalette::ToolTipText, "toolTipText"},
}};

constexpr std::array<std::pair<QPalette::ColorGroup, const char*>, 3> kGroups{{
    {QPalette::Active, "active"},
    {QPalette::Inactive, "inactive"},
    {QPalette::Disabled, "disabled"},
}};

}  // namespace

QPalette tokenPalette(bool dark) {
    const auto colour = [dark](Token token) { return tokenColour(token).resolve(dark); };
    const QColor window = colour(Token::window);
    const QColor panel = colour(Token::panel);
    const QColor hairline = colour(Token::hairline);
    const QColor text = colour(Token::text);
    const QColor muted = colour(Token::muted);
    const QColor accent = colour(Token::accent);

    QPalette palette;
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, panel);
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::PlaceholderText, muted);
    palette.setColor(QPalette::Button, panel);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, Qt::white);
    palette.setColor(QPalette::Highlight, accent);
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, accent);
    palette.setColor(QPalette::LinkVisited, accent);
    palette.setColor(QPalette::Light, panel);
    palette.setColor(QPalette::Midlight, hairline);
    palette.setColor(QPalette::Mid, hairline);
    palette.setColor(QPalette::Dark, muted);
    palette.setColor(QPalette::Shadow, Qt::black);
    palette.setColor(QPalette::ToolTipBase, panel);
    palette.setColor(QPalette::ToolTipText, text);
    for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, muted);
    }
    return palette;
}

void applyTokenPalette(bool dark) {
    if (qGuiApp == nullptr) return;
    QGuiApplication::setPalette(tokenPalette(dark));
}

void applyTokenPalette(QQuickWindow& window) {
    // The window's palette is a QML object of Qt's own; its colour groups take colours by role name.
    auto* target = qvariant_cast<QObject*>(window.property("palette"));
    if (target == nullptr) return;
    const QPalette palette = tokenPalette(Tokens::instance()->dark());
    for (const auto& [group, groupName] : kGroups) {
        auto* colours = qvariant_cast<QObject*>(target->property(groupName));
        if (colours == nullptr) continue;
        for (const auto& [role, roleName] : kRoles)
            colours->setProperty(roleName, palette.color(group, role));
    }
}

TokenPalette::TokenPalette(QQuickItem* parent) : QQuickItem(parent) {
    connect(Tokens::instance(), &Tokens::changed, this, &TokenPalette::apply);
}

void TokenPalette::itemChange(ItemChange change, const ItemChangeData& value) {
    if (change == ItemSceneChange) {
        window_ = value.window;
        apply();
    }
    QQuickItem::itemChange(change, value);
}

void TokenPalette::apply() {
    if (window_ != nullptr) applyTokenPalette(*window_);
}

}  // namespace PelmoraUI
