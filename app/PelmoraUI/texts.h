#pragma once
// Every text the QML files show, by its localisation key: the QML face of L10n. A key
// without a text shows as the key itself. Main thread only.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QStringList>

namespace PelmoraUI {

class Texts : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit Texts(QObject* parent = nullptr) : QObject(parent) {}

    // The text of `key` in the user's language.
    Q_INVOKABLE QString text(const QString& key) const;
    // The text of `key` with its "%@" places filled by `arguments`, in order.
    Q_INVOKABLE QString format(const QString& key, const QStringList& arguments) const;
};

}  // namespace PelmoraUI
