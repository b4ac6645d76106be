#pragma once
// The names the application gives itself once its QGuiApplication exists: its settings file
// is ~/.config/Pelmora/Pelmora.conf (QSettings' organisation and application), its windows
// say "Pelmora", and the desktop matches them to its entry, pelmora.desktop.

namespace PelmoraApp {

void nameApplication();

}  // namespace PelmoraApp
