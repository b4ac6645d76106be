/*
 * Defines each token's light and dark colour and the one Tokens object that serves C++ and QML
 * alike. An appearance change first refreshes the application palette and then reaches listeners
 * through the changed signal.
 */
#include "tokens.h"

#include <QCoreApplication>
#include <QJSEngine>

#include "appearance.h"
#include "token_palette.h"

namespace PelmoraUI {

QColor DynamicColour::resolve(bool darkAppearance) const {
    QColor colour(darkAppearance ? dark : light);
    // Set last, because a colour built from a plain RGB number starts out opaque.
    colour.setAlphaF(static_cast<float>(alpha));
    return colour;
}

DynamicColour tokenColour(Token token) {
    switch (token) {
        case Token::window: return dynamicColour(0xF6F7F9, 0x0F1115);
        case Token::panel: return dynamicColour(0xFFFFFF, 0x181B22);
        case Token::hairline: return dynamicColour(0xE8EAEE, 0x2A2F3A);
        case Token::text: return dynamicColour(0x1F2328, 0xE8EAF0);
        case Token::muted: return dynamicColour(0x5B6169, 0x9AA1AD);
        case Token::accent: return dynamicColour(0x2563EB, 0x60A5FA);
        case Token::primary: return dynamicColour(0x1E3A8A, 0x2563EB);
        case Token::offlineDot: return dynamicColour(0x9CA3AF, 0x6B7280);
        case Token::onlineDot: return fixedColour(0x22C55E);
        case Token::onArtText: return fixedColour(0x1F2328);
        case Token::onArtPill: return fixedColour(0xFFFFFF, 0.9);
        case Token::deep: return fixedColour(0x1E3A8A);
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers can
    // warn about an unhandled token.
    return fixedColour(0x000000);
}

// Runs inside instance()'s static initialiser, so nothing called from here may call instance()
// again. The palette is applied once by hand because darkChanged reports only later changes.
Tokens::Tokens() : appearance_(new Appearance(this)) {
    // The stock controls follow through the application palette.
    applyTokenPalette(appearance_->isDark());
    connect(appearance_, &Appearance::darkChanged, this,
            [this] { applyTokenPalette(appearance_->isDark()); });
    // Connected second, since slots run in connection order: listeners find the application
    // palette already updated.
    connect(appearance_, &Appearance::darkChanged, this, &Tokens::changed);
}

Tokens* Tokens::instance() {
    // Parented to the application so it goes with it; QML never owns it.
    static Tokens* const tokens = [] {
        auto* made = new Tokens();
        if (QCoreApplication::instance() != nullptr) made->setParent(QCoreApplication::instance());
        return made;
    }();
    return tokens;
}

Tokens* Tokens::create(QQmlEngine*, QJSEngine*) {
    Tokens* tokens = instance();
    // Without this an engine could delete the shared object on its own destruction, leaving other
    // users a dangling pointer.
    QJSEngine::setObjectOwnership(tokens, QJSEngine::CppOwnership);
    return tokens;
}

bool Tokens::dark() const { return appearance_->isDark(); }

}  // namespace PelmoraUI
