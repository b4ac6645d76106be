#pragma once
// Which key presses the local desktop keeps for itself instead of sending them to the remote
// desktop. The combinations are the Linux desktop's own: switching applications and
// workspaces, ending the X session, and quitting the client.

#include "key_combo.h"

namespace PelmoraKit::SystemShortcut {

// True when the local desktop keeps `combo`. Switching applications (Alt+Tab, Super+Tab,
// Alt+`, Super+Space), switching workspaces (Ctrl+Alt+arrows) and Ctrl+Alt+Backspace go to
// the remote desktop only in full screen with `sendSystemShortcuts` on; Super+Q never does.
// Further held modifiers (Shift, or Ctrl with the switching keys) change nothing.
[[nodiscard]] bool staysLocal(const KeyCombo& combo, bool fullScreen, bool sendSystemShortcuts);

}  // namespace PelmoraKit::SystemShortcut
