#pragma once
// Screenshots of the GUI tests, saved as PNG files under the build folder's
// Testing/screenshots/<test program>/ (or $PELMORA_SCREENSHOT_DIR), for a person to look at.

#include <QImage>
#include <QString>

class QQuickWindow;

namespace PelmoraApp::test {

// The folder, made on first use; its path is printed once.
[[nodiscard]] QString screenshotDir();

// Saves `image` as <name>.png; the file's path, or an empty text when it could not be written.
QString saveScreenshot(const QImage& image, const QString& name);
// Renders the window and saves it.
QString saveScreenshot(QQuickWindow& window, const QString& name);
// Saves the window as <name>-light and <name>-dark, each in its appearance, and goes back to
// the light one.
void saveInBothAppearances(QQuickWindow& window, const QString& name);

}  // namespace PelmoraApp::test
