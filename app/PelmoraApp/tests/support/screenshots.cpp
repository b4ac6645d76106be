/*
 * Grabs windows or takes ready images and writes them as PNG files into one folder per process.
 * Switching appearance goes through an environment variable that the shared tokens read again on
 * reload, so it affects the whole process and not just the window being saved.
 */
#include "support/screenshots.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QQuickWindow>
#include <QTest>

#include <cstdio>

#include "appearance.h"
#include "support/kit_helpers.h"
#include "tokens.h"

namespace PelmoraApp::test {

QString screenshotDir() {
    // A static initialised by a lambda: the variable is read and the folder made once, so later
    // changes to the variable have no effect.
    static const QString dir = [] {
        QString path = qEnvironmentVariable("PELMORA_SCREENSHOT_DIR");
        if (path.isEmpty()) {
            path = QString(PELMORA_SCREENSHOT_ROOT) + "/" +
                   QFileInfo(QCoreApplication::applicationFilePath()).fileName();
        }
        QDir().mkpath(path);
        std::printf("screenshots in %s\n", qPrintable(path));
        return path;
    }();
    return dir;
}

QString saveScreenshot(const QImage& image, const QString& name) {
    const QString path = screenshotDir() + "/" + name + ".png";
    if (image.isNull() || !image.save(path)) return {};
    return path;
}

QString saveScreenshot(QQuickWindow& window, const QString& name) {
    return saveScreenshot(window.grabWindow(), name);
}

void saveInBothAppearances(QQuickWindow& window, const QString& name) {
    for (const char* appearance : {"light", "dark"}) {
        qputenv("PELMORA_APPEARANCE", appearance);
        PelmoraUI::Tokens::instance()->appearance().reload();
        settle();
        // Gives the window time to draw the new colours before it is grabbed.
        QTest::qWait(50);
        saveScreenshot(window, name + "-" + appearance);
    }
    qputenv("PELMORA_APPEARANCE", "light");
    PelmoraUI::Tokens::instance()->appearance().reload();
    settle();
}

}  // namespace PelmoraApp::test
