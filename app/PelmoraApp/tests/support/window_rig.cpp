/*
 * Sets up session windows with everything around them under the test's control. Each window gets
 * services that call back into the rig, and each session it makes is kept in order of creation. A
 * test opens a window, starts it, waits for the tunnel opening and answers it, after which the
 * flow moves on. The rig must outlive its windows.
 */
#include "support/window_rig.h"

#include <QSignalSpy>
#include <QTest>

#include "qml_imports.h"
#include "support/kit_helpers.h"

namespace PelmoraApp::test {
using pelmora::RdpSessionDelegate;
using pelmora::RdpTarget;
using PelmoraKit::Connector;
using PelmoraKit::ConnectStep;
using PelmoraKit::DeviceRow;
using PelmoraKit::HostMode;
using PelmoraUI::addModuleImportPath;

DeviceRow hostRow(QList<HostMode> modes, QString name) {
    return DeviceRow{.id = "h7k2m4q9r3t5v8w2x6y4z7a3b5",
                     .name = std::move(name),
                     .platform = "windows",
                     .online = true,
                     .modes = std::move(modes),
                     .publicKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                     .lastSeenAt = 1'700'000'000'000};
}

// The folder, opener and scheduler are declared before the connector and the settings, so they are
// ready for these initialisers.
WindowRig::WindowRig()
    : connector(Connector::make(opener, scheduler)),
      settings(std::make_shared<QSettings>(dir.filePath("settings.ini"), QSettings::IniFormat)) {
    addModuleImportPath(engine);
}

WindowRig::~WindowRig() {
    // Openings left in flight would keep their flows' coroutines waiting for ever.
    for (size_t i = 0; i < opener->callCount(); ++i) {
        if (!opener->call(i).answered)
            opener->fail(i, std::make_exception_ptr(std::runtime_error("test over")));
    }
    // Lets the failed openings run through their flows before the connector is closed.
    settle();
    connector->closeAll();
}

void resizeWindow(QQuickWindow& window, int width, int height) {
    // The platform reports the new size with an event of its own, after the call.
    QSignalSpy widthChanges(&window, &QWindow::widthChanged);
    QSignalSpy heightChanges(&window, &QWindow::heightChanged);
    // An unchanged size sends no signal, so waiting for one would be in vain. From 800x600 to
    // 800x700 only the height reports, hence the sum of both counts.
    const bool changes = window.width() != width || window.height() != height;
    window.resize(width, height);
    if (changes) (void)processUntil([&] { return widthChanges.count() + heightChanges.count() > 0; });
}

std::unique_ptr<SessionWindowController> WindowRig::open(const DeviceRow& host,
                                                         std::optional<HostMode> mode) {
    // The clock, layout and active callbacks read the rig's fields at every call, so a test can
    // change them while the window is open.
    SessionWindowController::Services services{
        .connector = connector,
        .credentials = credentials,
        .engine = &engine,
        .settings = settings,
        .sessions =
            [this](const RdpTarget& target, std::weak_ptr<RdpSessionDelegate> delegate) {
                // The session holds its delegate weakly, so keeping it in the rig does not keep
                // the delegate alive, and lastDelegate() may return null.
                auto session = std::make_shared<RecordingSession>(target, std::move(delegate));
                sessions.push_back(session);
                return session;
            },
        .clock = [this] { return clock; },
        .layoutId = [this] { return layoutId; },
        .applicationActive = [this] { return active; },
    };
    auto window = std::make_unique<SessionWindowController>(host, mode, std::move(services));
    window->show();
    window->window()->requestActivate();
    (void)QTest::qWaitForWindowExposed(window->window());
    return window;
}

bool WindowRig::waitForOpenings(size_t count) {
    return processUntil([&] { return opener->callCount() >= count; });
}

void WindowRig::answerOpening(SessionWindowController& window, uint16_t port) {
    // Needs at least one opening, so waitForOpenings() comes first: with none the index would wrap
    // below zero. With three calls it answers index 2.
    opener->succeed(opener->callCount() - 1, port);
    (void)processUntil([&] { return !window.flow().step().is<ConnectStep::Connecting>(); });
}

}  // namespace PelmoraApp::test
