#pragma once
// Session windows on the real connect flow and connector, with tunnels the test answers
// (ControlledOpener), saved sign-ins in memory, settings in a file of the test's own, RDP
// sessions that record (RecordingSession) and a clock the test sets. Each session the window
// makes is kept with the delegate it reports to, so the test can play the RDP session.

#include <QQmlEngine>
#include <QSettings>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <vector>

#include "connector.h"
#include "credential_store.h"
#include "device_row.h"
#include "memory_store.h"
#include "session_window_controller.h"
#include "support/kit_helpers.h"
#include "support/recording_session.h"

namespace PelmoraApp::test {

// Resizes the window and runs events until it has the size.
void resizeWindow(QQuickWindow& window, int width, int height);

// A Windows PC offering `modes`.
[[nodiscard]] PelmoraKit::DeviceRow hostRow(
    QList<PelmoraKit::HostMode> modes = {PelmoraKit::HostMode::session}, QString name = "Studio");

class WindowRig {
public:
    WindowRig();
    ~WindowRig();

    // A window for `host`, shown, not started.
    std::unique_ptr<SessionWindowController> open(const PelmoraKit::DeviceRow& host,
                                                  std::optional<PelmoraKit::HostMode> mode = std::nullopt);

    // Runs events until the opener has `count` calls.
    bool waitForOpenings(size_t count);
    // Answers the last opening with a tunnel on `port`, and runs events until the flow has
    // left the connecting step.
    void answerOpening(SessionWindowController& window, uint16_t port = 3389);
    // The session the window made last, and its delegate as the window gave it.
    [[nodiscard]] RecordingSession& lastSession() const { return *sessions.back(); }
    [[nodiscard]] std::shared_ptr<pelmora::RdpSessionDelegate> lastDelegate() const {
        return sessions.back()->delegate.lock();
    }

    QTemporaryDir dir;
    QQmlEngine engine;
    std::shared_ptr<ControlledOpener> opener = std::make_shared<ControlledOpener>();
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::shared_ptr<PelmoraKit::Connector> connector;
    std::shared_ptr<PelmoraKit::MemoryStore> secrets = std::make_shared<PelmoraKit::MemoryStore>();
    PelmoraKit::CredentialStore credentials{secrets};
    std::shared_ptr<QSettings> settings;
    std::vector<std::shared_ptr<RecordingSession>> sessions;
    double clock = 100.0;
    bool active = true;
    uint32_t layoutId = 1031;
};

}  // namespace PelmoraApp::test
