#pragma once
// The palette made from the design tokens, so that the stock (Basic) controls, fields, menus,
// dialogs and the busy indicator draw in the same light or dark appearance as the screens
// around them. The tokens set it as the application's palette; the Basic style answers to
// its window's palette only, so a TokenPalette item placed anywhere in a window gives that
// window the palette too and keeps it in step with the appearance.

#include <QtQml/qqmlregistration.h>
#include <QPalette>
#include <QPointer>
#include <QQuickItem>

class QQuickWindow;

namespace PelmoraUI {

[[nodiscard]] QPalette tokenPalette(bool dark);

// Makes tokenPalette(dark) the application's palette; nothing without a GUI application.
void applyTokenPalette(bool dark);

// Gives `window` the palette of the tokens' current appearance.
void applyTokenPalette(QQuickWindow& window);

class TokenPalette : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT

public:
    explicit TokenPalette(QQuickItem* parent = nullptr);

protected:
    void itemChange(ItemChange change, const ItemChangeData& value) override;

private:
    void apply();

    QPointer<QQuickWindow> window_;
};

}  // namespace PelmoraUI
