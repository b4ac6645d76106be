/*
 * Counts clipboard signals in a static that the first call connects, so earlier changes are not
 * included.
 */
#include "clipboard_changes.h"

#include <QClipboard>
#include <QGuiApplication>

namespace PelmoraApp::ClipboardChanges {

uint64_t count() {
    static uint64_t changes = 0;
    // Initialised once: if there is no clipboard at that moment, the count stays 0.
    static const bool watching = [] {
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (clipboard == nullptr) return false;
        QObject::connect(clipboard, &QClipboard::dataChanged, clipboard, [] { ++changes; });
        return true;
    }();
    (void)watching;
    return changes;
}

}  // namespace PelmoraApp::ClipboardChanges
