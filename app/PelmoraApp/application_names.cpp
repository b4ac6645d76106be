/*
 * Sets the process-wide names that a default-constructed QSettings picks up, so it must run before
 * the first one is made.
 */
#include "application_names.h"

#include <QGuiApplication>

#include "l10n.h"

namespace PelmoraApp {

void nameApplication() {
    QGuiApplication::setOrganizationName("Pelmora");
    QGuiApplication::setApplicationName("Pelmora");
    QGuiApplication::setApplicationDisplayName(PelmoraKit::L10n::text("Pelmora"));
    QGuiApplication::setDesktopFileName("pelmora");
}

}  // namespace PelmoraApp
