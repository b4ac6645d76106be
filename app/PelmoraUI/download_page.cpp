#include "download_page.h"

namespace pelmora {

QUrl DownloadPage::url() {
    QUrl page;
    page.setScheme(QStringLiteral("https"));
    page.setHost(QStringLiteral(PELMORA_DOWNLOAD_HOST));
    page.setPath(QStringLiteral("/download"));
    return page;
}

}  // namespace pelmora
