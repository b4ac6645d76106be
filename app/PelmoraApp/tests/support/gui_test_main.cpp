// The main of every PelmoraApp test program but the live ones, with the application's QML
// modules linked in.

#include <QtQml/qqmlextensionplugin.h>

#include "support/offscreen_gui.h"

Q_IMPORT_QML_PLUGIN(Pelmora_UIPlugin)
Q_IMPORT_QML_PLUGIN(Pelmora_AppPlugin)

int main(int argc, char** argv) { return PelmoraUI::test::runOffscreenGuiTests(argc, argv); }
