#pragma once
// Walking a session window along the connect flow, for the window's and the overlay's tests.

#include <QString>

#include "support/window_rig.h"

namespace PelmoraApp::test {

// Starts the window on a host that offers the session mode only and takes it through the
// tunnel and the Windows sign-in (user "alice") until its first RDP session is made. True
// when that session exists.
bool walkToSession(WindowRig& rig, SessionWindowController& window, const QString& password = "pw");

// The same, and the session reports that it is connected.
bool walkToLiveSession(WindowRig& rig, SessionWindowController& window);

}  // namespace PelmoraApp::test
