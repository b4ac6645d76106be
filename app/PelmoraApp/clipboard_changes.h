#pragma once
// How often the system clipboard has changed since the application started: the change count
// that session windows compare to see whether the user copied something. Qt reports changes
// with QClipboard::dataChanged, also, synchronously, for the application's own writes, so a
// window that writes takes the count after its write. Main thread only.

#include <cstdint>

namespace PelmoraApp::ClipboardChanges {

// The count; the first call starts counting.
[[nodiscard]] uint64_t count();

}  // namespace PelmoraApp::ClipboardChanges
