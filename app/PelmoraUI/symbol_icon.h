#pragma once
// A symbol of the application's own set (bundled SVG files, drawn in one colour) as a QML item
// (SymbolIcon): "arrow.clockwise", "ellipsis", "iphone", "candybarphone", "laptopcomputer",
// "desktopcomputer". The symbol is drawn in `color`, scaled to fit the item and centred; an
// unknown name draws nothing. Its implicit size is the symbol's own at 16 pixels high.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QQuickPaintedItem>
#include <QString>

namespace PelmoraUI {

class SymbolIcon : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)

public:
    explicit SymbolIcon(QQuickItem* parent = nullptr);

    [[nodiscard]] const QString& name() const { return name_; }
    void setName(const QString& name);
    [[nodiscard]] const QColor& color() const { return color_; }
    void setColor(const QColor& color);

    // The resource path of a symbol's SVG file.
    [[nodiscard]] static QString symbolPath(const QString& name);
    // Whether the set holds the symbol.
    [[nodiscard]] static bool exists(const QString& name);

    void paint(QPainter* painter) override;

signals:
    void nameChanged();
    void colorChanged();

private:
    QString name_;
    QColor color_{Qt::black};
};

}  // namespace PelmoraUI
