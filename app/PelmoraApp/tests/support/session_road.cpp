/*
 * Drives a session window through the connect flow step by step, stopping with false at the first
 * step that is not reached.
 */
#include "support/session_road.h"

#include "support/kit_helpers.h"

namespace PelmoraApp::test {

bool walkToSession(WindowRig& rig, SessionWindowController& window, const QString& password) {
    // Counted before the start, so a rig with two earlier sessions waits for a third.
    const size_t sessions = rig.sessions.size();
    const size_t openings = rig.opener->callCount();
    (void)window.start();
    if (!rig.waitForOpenings(openings + 1)) return false;
    rig.answerOpening(window);
    if (!window.flow().step().is<PelmoraKit::ConnectStep::WindowsSignIn>()) return false;
    window.overlay().submitSignIn("alice", password, false);
    return processUntil([&] { return rig.sessions.size() > sessions; });
}

bool walkToLiveSession(WindowRig& rig, SessionWindowController& window) {
    if (!walkToSession(rig, window)) return false;
    rig.lastDelegate()->rdpConnected();
    return window.isSessionLive();
}

}  // namespace PelmoraApp::test
