#pragma once
// The generated picture of a device as a QML item (PcArtworkView): from a device id, or from
// a fixed artwork of five numbers [palette, x1, y1, x2, y2] when no id is given. It takes the
// size its owner gives it and has none of its own. It is hidden from assistive technology:
// its owner describes the device in words.

#include <QtQml/qqmlregistration.h>
#include <QList>
#include <QQuickPaintedItem>
#include <QString>

#include <optional>

#include "pc_card.h"

namespace PelmoraUI {

class PcArtworkView : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString deviceId READ deviceId WRITE setDeviceId NOTIFY changed)
    Q_PROPERTY(QList<int> artwork READ artworkNumbers WRITE setArtworkNumbers NOTIFY changed)
    Q_PROPERTY(bool offline READ offline WRITE setOffline NOTIFY changed)
    Q_PROPERTY(qreal cornerRadius READ cornerRadius WRITE setCornerRadius NOTIFY changed)
    Q_PROPERTY(bool scrim READ scrim WRITE setScrim NOTIFY changed)

public:
    explicit PcArtworkView(QQuickItem* parent = nullptr);

    [[nodiscard]] const QString& deviceId() const { return deviceId_; }
    void setDeviceId(const QString& deviceId);
    [[nodiscard]] QList<int> artworkNumbers() const;
    // Five numbers in range; anything else is ignored.
    void setArtworkNumbers(const QList<int>& numbers);
    [[nodiscard]] bool offline() const { return offline_; }
    void setOffline(bool offline);
    [[nodiscard]] qreal cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(qreal radius);
    [[nodiscard]] bool scrim() const { return scrim_; }
    void setScrim(bool scrim);

    // What is drawn: the id's artwork, else the fixed one.
    [[nodiscard]] PelmoraKit::Artwork artwork() const;

    void paint(QPainter* painter) override;

signals:
    void changed();

private:
    // Sets a field; a new value is a new picture.
    template <typename T>
    void change(T& field, const T& value);

    QString deviceId_;
    PelmoraKit::Artwork fixed_;
    bool offline_ = false;
    qreal cornerRadius_ = 0;
    bool scrim_ = false;
};

}  // namespace PelmoraUI
