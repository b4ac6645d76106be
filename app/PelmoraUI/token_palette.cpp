/*
 * Turns the design tokens into a QPalette and delivers it by two routes: to the whole application,
 * or to one window through the properties of its QML palette object. A TokenPalette item drives
 * the second route, applying the palette when it enters a window and again each time the tokens
 * change. The role table and the colour list in tokenPalette must cover the same roles, or a
 * window would be given a default colour.
 */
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

// These names are looked up at run time, so a misspelt one is not caught by the compiler: its
// group is skipped.
constexpr std::array<std::pair<QPalette::ColorGroup, const char*>, 3> kGroups{{
    {QPalette::Active, "active"},
    {QPalette::Inactive, "inactive"},
    {QPalette::Disabled, "disabled"},
}};

}  // namespace

// Several roles share a token, so each shared colour is resolved once. The result depends only on
// the argument and the token table, not on the current appearance.
QPalette tokenPalette(bool dark) {
    const auto colour = [dark](Token token) { return tokenColour(token).resolve(dark); };
    const QColor panel = colour(Token::panel);
    const QColor hairline = colour(Token::hairline);
    const QColor text = colour(Token::text);
    const QColor muted = colour(Token::muted);
    const QColor accent = colour(Token::accent);
    const std::pair<QPalette::ColorRole, QColor> roles[] = {
        {QPalette::Window, colour(Token::window)},
        {QPalette::WindowText, text},
        {QPalette::Base, panel},
        {QPalette::AlternateBase, colour(Token::window)},
        {QPalette::Text, text},
        {QPalette::PlaceholderText, muted},
        {QPalette::Button, panel},
        {QPalette::ButtonText, text},
        {QPalette::BrightText, Qt::white},
        {QPalette::Highlight, accent},
        {QPalette::HighlightedText, Qt::white},
        {QPalette::Link, accent},
        {QPalette::LinkVisited, accent},
        {QPalette::Light, panel},
        {QPalette::Midlight, hairline},
        {QPalette::Mid, hairline},
        {QPalette::Dark, muted},
        {QPalette::Shadow, Qt::black},
        {QPalette::ToolTipBase, panel},
        {QPalette::ToolTipText, text},
    };
    QPalette palette;
    // Without a group, setColor writes the active, inactive and disabled colours together. It has
    // to run before the loop below, or it would overwrite the muted disabled texts. In light,
    // ButtonText ends as 0x1F2328 when enabled and 0x5B6169 when disabled.
    for (const auto& [role, value] : roles) palette.setColor(role, value);
    // Disabled texts in the secondary colour.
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
    // Three groups of twenty roles make sixty property writes; a group the object lacks is passed
    // over and the others are still set.
    for (const auto& [group, groupName] : kGroups) {
        auto* colours = qvariant_cast<QObject*>(target->property(groupName));
        if (colours == nullptr) continue;
        for (const auto& [role, roleName] : kRoles)
            colours->setProperty(roleName, palette.color(group, role));
    }
}

TokenPalette::TokenPalette(QQuickItem* parent) : QQuickItem(parent) {
    // Nothing is applied here, as the item learns its window only through itemChange.
    connect(Tokens::instance(), &Tokens::changed, this, &TokenPalette::apply);
}

void TokenPalette::itemChange(ItemChange change, const ItemChangeData& value) {
    // Also sent when the item leaves a window, with a null window: apply() then does nothing, and
    // the old window keeps its last palette.
    if (change == ItemSceneChange) {
        window_ = value.window;
        apply();
    }
    QQuickItem::itemChange(change, value);
}

void TokenPalette::apply() {
    // The QPointer turns null if the window is destroyed first, so a later token change does not
    // touch it.
    if (window_ != nullptr) applyTokenPalette(*window_);
}

}  // namespace PelmoraUI
