#pragma once
// The product's download page, opened from the empty device list: "https://<host>/download",
// the host chosen by the build (PELMORA_DOWNLOAD_HOST).

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QUrl>

namespace PelmoraUI {

class DownloadPage : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QUrl url READ url CONSTANT)

public:
    explicit DownloadPage(QObject* parent = nullptr) : QObject(parent) {}

    [[nodiscard]] static QUrl url();
};

}  // namespace PelmoraUI
