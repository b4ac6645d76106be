#include "token_palette.h"

#include <QGuiApplication>

#include "tokens.h"

namespace PelmoraUI {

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

}  // namespace PelmoraUI
