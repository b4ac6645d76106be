/*
 * Assembles the download page's address from parts, with the host fixed at compile time.
 */
#include "download_page.h"

namespace PelmoraUI {

QUrl DownloadPage::url() {
    QUrl page;
    page.setScheme(QStringLiteral("https"));
    page.setHost(QStringLiteral(PELMORA_DOWNLOAD_HOST));
    page.setPath(QStringLiteral("/download"));
    return page;
}

}  // namespace PelmoraUI
