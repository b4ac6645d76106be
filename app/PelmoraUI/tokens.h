#pragma once
// The application's twelve named colours. Eight follow the light or dark appearance, four
// look the same in both. QML reads them from the singleton `Tokens` of the module Pelmora.UI,
// whose properties change (and redraw what binds them) when the appearance changes. The table
// is fixed; every function here may be called from any thread except where said otherwise.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>

#include <array>

class QJSEngine;
class QQmlEngine;

namespace PelmoraUI {

class Appearance;

// A colour with one value for the light and one for the dark appearance, each 0xRRGGBB;
// `alpha` is the opacity of both.
struct DynamicColour {
    QRgb light = 0;
    QRgb dark = 0;
    double alpha = 1.0;

    [[nodiscard]] QColor resolve(bool darkAppearance) const;
};

// An appearance-following colour.
[[nodiscard]] constexpr DynamicColour dynamicColour(QRgb light, QRgb dark) { return {light, dark, 1.0}; }
// A colour that looks the same in both appearances.
[[nodiscard]] constexpr DynamicColour fixedColour(QRgb value, double alpha = 1.0) {
    return {value, value, alpha};
}

enum class Token {
    window,      // the devices screen's background; the device chips' fill
    panel,       // panel backgrounds, secondary pill buttons
    hairline,    // one-pixel outlines
    text,        // main text
    muted,       // secondary text and icons
    accent,      // links
    primary,     // the fill of primary pill buttons
    offlineDot,  // status dot of an offline device
    onlineDot,   // status dot of an online device
    onArtText,   // text and icons on the pills over a card's artwork
    onArtPill,   // the pills over a card's artwork
    deep,        // the text of a card's main button
};

inline constexpr std::array<Token, 12> allTokens{
    Token::window,  Token::panel,      Token::hairline,  Token::text,      Token::muted,     Token::accent,
    Token::primary, Token::offlineDot, Token::onlineDot, Token::onArtText, Token::onArtPill, Token::deep};

[[nodiscard]] DynamicColour tokenColour(Token token);

class Tokens : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool dark READ dark NOTIFY changed)
    Q_PROPERTY(QColor window READ window NOTIFY changed)
    Q_PROPERTY(QColor panel READ panel NOTIFY changed)
    Q_PROPERTY(QColor hairline READ hairline NOTIFY changed)
    Q_PROPERTY(QColor text READ text NOTIFY changed)
    Q_PROPERTY(QColor muted READ muted NOTIFY changed)
    Q_PROPERTY(QColor accent READ accent NOTIFY changed)
    Q_PROPERTY(QColor primary READ primary NOTIFY changed)
    Q_PROPERTY(QColor offlineDot READ offlineDot NOTIFY changed)
    Q_PROPERTY(QColor onlineDot READ onlineDot NOTIFY changed)
    Q_PROPERTY(QColor onArtText READ onArtText NOTIFY changed)
    Q_PROPERTY(QColor onArtPill READ onArtPill NOTIFY changed)
    Q_PROPERTY(QColor deep READ deep NOTIFY changed)

public:
    // The one instance, made on first use on the main thread and kept until the application
    // ends; every QML engine gets this one.
    [[nodiscard]] static Tokens* instance();
    static Tokens* create(QQmlEngine* qmlEngine, QJSEngine* jsEngine);

    [[nodiscard]] bool dark() const;
    [[nodiscard]] QColor colour(Token token) const { return tokenColour(token).resolve(dark()); }

    [[nodiscard]] QColor window() const { return colour(Token::window); }
    [[nodiscard]] QColor panel() const { return colour(Token::panel); }
    [[nodiscard]] QColor hairline() const { return colour(Token::hairline); }
    [[nodiscard]] QColor text() const { return colour(Token::text); }
    [[nodiscard]] QColor muted() const { return colour(Token::muted); }
    [[nodiscard]] QColor accent() const { return colour(Token::accent); }
    [[nodiscard]] QColor primary() const { return colour(Token::primary); }
    [[nodiscard]] QColor offlineDot() const { return colour(Token::offlineDot); }
    [[nodiscard]] QColor onlineDot() const { return colour(Token::onlineDot); }
    [[nodiscard]] QColor onArtText() const { return colour(Token::onArtText); }
    [[nodiscard]] QColor onArtPill() const { return colour(Token::onArtPill); }
    [[nodiscard]] QColor deep() const { return colour(Token::deep); }

    // Where the appearance comes from; its reload() makes every colour follow a new choice.
    [[nodiscard]] Appearance& appearance() const { return *appearance_; }

signals:
    void changed();

private:
    Tokens();

    Appearance* appearance_;  // child of this object
};

}  // namespace PelmoraUI
