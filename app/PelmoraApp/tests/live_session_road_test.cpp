// The road of one session on real servers, in the program's own network: the fake account
// service and two host devices that forward their tunnels to FreeRDP's shadow server with
// NLA, sharing an X display that shows a known pattern; this computer has its device key in
// its secret directory and no sign-in yet. The main window starts at the sign-in screen: the
// e-mail address typed with xdotool, the code the service returned filled in, then the
// devices screen with the host's card online. Ctrl+, opens the settings, where sending system
// shortcuts is turned on: saved at once in the configuration folder, the other host's own
// value untouched. A click on the card opens the host's window, which asks for the Windows
// sign-in, typed in with xdotool, shows the remote pattern, sends keys typed on its window to
// the remote display, asks for one desktop size after a resize; Alt+Tab reaches the remote
// display only in full screen (with the keyboard grabbed while the window is active), and
// Ctrl+Super+F never does. Once the window is closed, the host sees the tunnel close after
// the grace period. Then the second host's window holds a tunnel while the settings sign out:
// the window closes, that host sees its tunnel close, the sign-in screen is back, the stored
// session is gone and the device key kept. Screenshots of each step (the screens of the main
// window in both appearances) go beside the test's output.

#include <QElapsedTimer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "PelmoraCore/device_functions.h"
#include "app_state.h"
#include "app_windows.h"
#include "appearance.h"
#include "base/secret_bytes.h"
#include "directory_store.h"
#include "identity.h"
#include "identity_store.h"
#include "qml_imports.h"
#include "session_preferences.h"
#include "session_view.h"
#include "session_window_controller.h"
#include "support/fake_service.h"
#include "support/input_printers.h"
#include "support/items.h"
#include "support/kit_helpers.h"
#include "support/live_desktop.h"
#include "support/live_servers.h"
#include "support/qml_scene.h"
#include "support/screenshots.h"
#include "support/tcp_peers.h"
#include "support/tunnel_host.h"
#include "support/x11_client.h"
#include "tokens.h"

namespace PelmoraApp {
namespace {

using namespace std::chrono_literals;
using test::LiveDesktop;
using test::need;
using test::processUntil;

constexpr int kRemoteWidth = 800;
constexpr int kRemoteHeight = 600;
constexpr int kTolerance = 24;
const char* const kEmail = "road@example.test";

QString q(const std::string& text) { return QString::fromStdString(text); }

QByteArray secretOf(const pelmora::DeviceKey& key) {
    const pelmora::SecretBytes seed = key.secret();
    return QByteArray(reinterpret_cast<const char*>(seed.span().data()),
                      static_cast<qsizetype>(seed.span().size()));
}

bool near(QRgb shown, uint32_t expected) {
    return std::abs(qRed(shown) - static_cast<int>(expected >> 16 & 0xFF)) <= kTolerance &&
           std::abs(qGreen(shown) - static_cast<int>(expected >> 8 & 0xFF)) <= kTolerance &&
           std::abs(qBlue(shown) - static_cast<int>(expected & 0xFF)) <= kTolerance;
}

// The application's RDP session, with what the window asked of it written down.
class WatchedSession final : public SessionPort {
public:
    struct SizeRequest {
        int64_t width, height, scalePercent;
        qint64 atMs;  // on the test's clock
    };

    WatchedSession(std::shared_ptr<SessionPort> inner, const QElapsedTimer& clock)
        : inner_(std::move(inner)), clock_(clock) {}

    void start() override { inner_->start(); }
    void stop() override { inner_->stop(); }
    void detachDelegate() override { inner_->detachDelegate(); }
    void send(const pelmora::RdpInput& input) override {
        inputs.push_back(input);
        inner_->send(input);
    }
    bool requestSize(int64_t width, int64_t height, int64_t scalePercent) override {
        sizeRequests.push_back({width, height, scalePercent, clock_.elapsed()});
        return inner_->requestSize(width, height, scalePercent);
    }
    void setClipboardText(const std::string& text) override { inner_->setClipboardText(text); }
    [[nodiscard]] std::shared_ptr<pelmora::Framebuffer> currentFramebuffer() const override {
        return inner_->currentFramebuffer();
    }

    std::vector<SizeRequest> sizeRequests;
    std::vector<pelmora::RdpInput> inputs;

private:
    std::shared_ptr<SessionPort> inner_;
    const QElapsedTimer& clock_;
};

class LiveSessionRoad : public ::testing::Test {
protected:
    void SetUp() override {
        if (!LiveDesktop::privateNetworkFailure.empty()) {
            GTEST_SKIP() << "no network namespace of our own: " << LiveDesktop::privateNetworkFailure;
        }
        clock.start();
        remoteDisplay = pelmora::test::XvfbDisplay::start(kRemoteWidth, kRemoteHeight);
        ASSERT_TRUE(remoteDisplay) << "Xvfb did not start";
        probe = pelmora::test::X11Probe::start(remoteDisplay->name(), "pattern");
        ASSERT_TRUE(probe) << "the X11 probe did not start";
        shadow = pelmora::test::ShadowServer::start(*remoteDisplay, pelmora::test::ShadowOptions{});
        ASSERT_TRUE(shadow) << "freerdp-shadow-cli3 did not start";

        service = pelmora::test::FakeService::start();
        service->set_ice_servers(pelmora::IceServers{});
        const auto theirs =
            service->enroll(kEmail, hostKey.public_key().to_b64url(), "Studio", "windows", {"session"});
        hostId = q(theirs.deviceId);
        const std::string wsUrl = "ws://127.0.0.1:" + std::to_string(service->port()) + "/v1/ws";
        const boost::asio::ip::tcp::endpoint rdp(boost::asio::ip::make_address("127.0.0.1"), shadow->port());
        host = std::make_unique<pelmora::test::TunnelHost>(wsUrl, theirs.token, std::move(hostKey),
                                                           client.public_key(), rdp);
        const auto lab =
            service->enroll(kEmail, labKey.public_key().to_b64url(), "Lab", "windows", {"session"});
        labId = q(lab.deviceId);
        labHost = std::make_unique<pelmora::test::TunnelHost>(wsUrl, lab.token, std::move(labKey),
                                                              client.public_key(), rdp);

        // This computer's key in the secret directory, known to the host; the sign-in enrols it.
        ASSERT_TRUE(secrets.isValid());
        const auto store = std::make_shared<PelmoraKit::DirectoryStore>(secrets.path());
        store->set(PelmoraKit::IdentityStore::deviceKeyItem, secretOf(client));
        qputenv("PELMORA_SECRET_DIR", secrets.path().toUtf8());
        qputenv("PELMORA_APPEARANCE", "light");
        PelmoraUI::Tokens::instance()->appearance().reload();
        qputenv("PELMORA_SERVICE", QByteArray::fromStdString(service->base_url()));
        // A German keyboard here: the remote desktop is asked for its layout.
        ASSERT_TRUE(xdotool({"/usr/bin/setxkbmap", "-layout", "de"}));
    }

    // Runs an X11 tool on the display of the client's windows.
    bool xdotool(std::vector<std::string> argv) {
        return pelmora::test::run_x11_tool(LiveDesktop::display, std::move(argv)).has_value();
    }

    // The state of the application, as main makes it, with the RDP sessions watched and a
    // short grace period for the tunnels.
    std::unique_ptr<AppState> makeState() {
        AppState::Services services = AppState::applicationServices(engine);
        services.grace = 2s;
        services.sessions = [this, real = services.sessions](
                                const pelmora::RdpTarget& target,
                                std::weak_ptr<pelmora::RdpSessionDelegate> delegate) {
            targets.push_back(target);
            auto session = std::make_shared<WatchedSession>(real(target, std::move(delegate)), clock);
            sessions.push_back(session);
            return session;
        };
        return std::make_unique<AppState>(std::move(services));
    }

    // The next line of the remote display's probe that starts with `prefix`, while this
    // program's events go on (the key on its way is one of them).
    std::optional<std::string> probeLine(const std::string& prefix, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            if (auto line = probe->wait_for(prefix, 20ms)) return line;
        }
        return std::nullopt;
    }

    // The key presses the remote display saw up to the one of `last` ("key press 56 b"); the
    // keys typed before it were on their way first, so what is missing never came.
    std::vector<std::string> pressesUpTo(const std::string& last) {
        std::vector<std::string> seen;
        while (auto line = probeLine("key press")) {
            seen.push_back(*line);
            if (*line == last) return seen;
        }
        ADD_FAILURE() << "the remote display never saw " << last << "; it saw "
                      << ::testing::PrintToString(seen);
        return seen;
    }
    // Types `combo` and then "b" on this computer's keyboard; whether the remote display saw
    // the combination's `key` before the b.
    bool reachesRemote(const std::string& combo, const std::string& key) {
        EXPECT_TRUE(xdotool({"/usr/bin/xdotool", "key", combo, "b"}));
        const auto seen = pressesUpTo("key press 56 b");
        return std::any_of(seen.begin(), seen.end(),
                           [&](const std::string& line) { return line.ends_with(" " + key); });
    }

    // Clicks the middle of the item with this computer's mouse.
    bool clickOn(QQuickItem& item) {
        const QPoint centre = item.window()->mapToGlobal(
            item.mapToScene(QPointF(item.width() / 2, item.height() / 2)).toPoint());
        return xdotool({"/usr/bin/xdotool", "mousemove", std::to_string(centre.x()),
                        std::to_string(centre.y()), "click", "1"});
    }

    // Where desktop pixel (x, y) lies in the window.
    static QPoint windowPointOf(const SessionView& view, double x, double y) {
        const QRectF picture = view.pictureRect();
        return QPointF(picture.x() + x / view.desktopSize().width() * picture.width(),
                       picture.y() + y / view.desktopSize().height() * picture.height())
            .toPoint();
    }

    // Whether the window shows the probe's four quadrants at their centres.
    static bool showsPattern(QQuickWindow& window, const SessionView& view) {
        if (view.desktopSize() != QSizeF(kRemoteWidth, kRemoteHeight)) return false;
        const QImage shot = window.grabWindow();
        const QPoint centres[4] = {windowPointOf(view, 200, 150), windowPointOf(view, 600, 150),
                                   windowPointOf(view, 200, 450), windowPointOf(view, 600, 450)};
        for (int i = 0; i < 4; ++i) {
            if (!near(shot.pixel(centres[i]), pelmora::test::kQuadrantColours[i])) return false;
        }
        return true;
    }

    QElapsedTimer clock;
    QQmlEngine engine;
    QTemporaryDir secrets;
    std::unique_ptr<pelmora::test::XvfbDisplay> remoteDisplay;
    std::unique_ptr<pelmora::test::X11Probe> probe;
    std::unique_ptr<pelmora::test::ShadowServer> shadow;
    std::unique_ptr<pelmora::test::FakeService> service;
    pelmora::DeviceKey client = pelmora::DeviceKey::generate();
    pelmora::DeviceKey hostKey = pelmora::DeviceKey::generate();
    pelmora::DeviceKey labKey = pelmora::DeviceKey::generate();
    QString hostId;
    QString labId;
    std::unique_ptr<pelmora::test::TunnelHost> host;
    std::unique_ptr<pelmora::test::TunnelHost> labHost;
    std::vector<pelmora::RdpTarget> targets;
    std::vector<std::shared_ptr<WatchedSession>> sessions;
};

TEST_F(LiveSessionRoad, FromTheSignInScreenToTheRemoteDesktopAndBack) {
    PelmoraUI::addModuleImportPath(engine);
    auto state = makeState();
    auto windows = std::make_unique<AppWindows>(engine, *state);

    // The main window as the application loads it: the sign-in screen, nothing stored.
    QQmlComponent mainComponent(&engine, QUrl(PelmoraUI::qmlFile("Pelmora/App", "MainWindow.qml")));
    std::unique_ptr<QObject> mainObject(
        mainComponent.createWithInitialProperties({{"appState", QVariant::fromValue(state.get())},
                                                   {"appWindows", QVariant::fromValue(windows.get())}}));
    auto* mainWindow = qobject_cast<QQuickWindow*>(mainObject.get());
    ASSERT_TRUE(mainWindow != nullptr) << qPrintable(mainComponent.errorString());
    windows->setMainWindow(mainWindow);
    ASSERT_TRUE(processUntil([&] { return test::lookup(*mainWindow, "emailField") != nullptr; }, 10s));
    mainWindow->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(mainWindow));
    ASSERT_TRUE(processUntil([&] { return test::lookup(*mainWindow, "emailField")->hasActiveFocus(); }));
    test::saveInBothAppearances(*mainWindow, "live-0-sign-in");

    // The e-mail address typed on this computer's keyboard; the service returns the code.
    ASSERT_TRUE(xdotool({"/usr/bin/xdotool", "type", "--delay", "20", kEmail}));
    ASSERT_TRUE(processUntil([&] {
        return test::lookup(*mainWindow, "emailField")->property("text").toString() == QString(kEmail);
    }));
    ASSERT_TRUE(xdotool({"/usr/bin/xdotool", "key", "Return"}));
    ASSERT_TRUE(processUntil(
        [&] {
            QQuickItem* code = test::lookup(*mainWindow, "codeField");
            return code != nullptr && code->isVisible() && code->hasActiveFocus();
        },
        20s));
    const auto devCode = service->dev_code(kEmail);
    ASSERT_TRUE(devCode.has_value());
    EXPECT_EQ(test::lookup(*mainWindow, "codeField")->property("text").toString(), q(*devCode));
    test::saveInBothAppearances(*mainWindow, "live-0-code-step");

    // Verified: the devices screen, with the host's card online within 10 s.
    ASSERT_TRUE(xdotool({"/usr/bin/xdotool", "key", "Return"}));
    ASSERT_TRUE(processUntil([&] { return test::lookup(*mainWindow, "devicesView") != nullptr; }, 20s))
        << "still signing in";
    const QString cardName = "card-" + hostId;
    EXPECT_TRUE(processUntil(
        [&] {
            QQuickItem* card = test::lookup(*mainWindow, cardName);
            return card != nullptr && card->property("online").toBool();
        },
        10s))
        << "the host's card never showed online";
    QQuickItem* card = test::lookup(*mainWindow, cardName);
    ASSERT_TRUE(card != nullptr);
    EXPECT_EQ(card->property("primaryAction").toInt(), 1) << "connect";
    test::settle();
    test::saveInBothAppearances(*mainWindow, "live-0-devices");

    // Ctrl+, on the main window opens the settings; a click turns on sending system shortcuts,
    // saved at once as the global value in the configuration folder. The other host's own
    // value stays as it was.
    QSettings& settings = *state->settings();
    PelmoraKit::SessionPreferences labOwn;
    labOwn.clipboard = false;
    labOwn.save(settings, labId);
    settings.sync();
    const QByteArray labStored = settings.value("sessionPreferences." + labId).toByteArray();
    ASSERT_TRUE(xdotool({"/usr/bin/xdotool", "key", "ctrl+comma"}));
    ASSERT_TRUE(processUntil(
        [&] { return windows->settingsWindow() && windows->settingsWindow()->isExposed(); }, 10s))
        << "Ctrl+, opened no settings";
    QQuickWindow& settingsWindow = *windows->settingsWindow();
    test::settle();
    QQuickItem& shortcutsToggle = need(settingsWindow, "systemShortcutsToggle");
    EXPECT_FALSE(shortcutsToggle.property("checked").toBool());
    ASSERT_TRUE(clickOn(shortcutsToggle));
    const QString configFile = settings.fileName();
    EXPECT_TRUE(configFile.startsWith(qEnvironmentVariable("XDG_CONFIG_HOME"))) << configFile.toStdString();
    const auto savedOnDisk = [&] {
        const QSettings disk(configFile, QSettings::NativeFormat);
        return PelmoraKit::SessionPreferences::decode(disk.value("sessionPreferences").toByteArray());
    };
    ASSERT_TRUE(processUntil([&] { return savedOnDisk() && savedOnDisk()->sendSystemShortcuts; }, 5s))
        << "not saved in " << configFile.toStdString();
    PelmoraKit::SessionPreferences expected;
    expected.sendSystemShortcuts = true;
    EXPECT_EQ(*savedOnDisk(), expected) << "the whole value, the rest as it was";
    EXPECT_EQ(
        QSettings(configFile, QSettings::NativeFormat).value("sessionPreferences." + labId).toByteArray(),
        labStored);
    // The toggle's knob has reached its end.
    QTest::qWait(200);
    test::saveScreenshot(settingsWindow, "live-0-settings");
    settingsWindow.close();
    mainWindow->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(mainWindow));

    // A click on the card, with this computer's mouse, opens the host's window; no saved
    // sign-in, so the flow asks for one.
    const QPoint onCard =
        mainWindow->mapToGlobal(card->mapToScene(QPointF(card->width() / 3, card->height() / 2)).toPoint());
    ASSERT_TRUE(xdotool({"/usr/bin/xdotool", "mousemove", std::to_string(onCard.x()),
                         std::to_string(onCard.y()), "click", "1"}));
    ASSERT_TRUE(processUntil([&] { return state->sessions().size() == 1; }, 10s))
        << "the card opened nothing";
    ASSERT_EQ(state->sessions().size(), 1u);
    SessionWindowController& window = *state->sessions().front();
    QQuickWindow& w = *window.window();
    ASSERT_TRUE(processUntil([&] { return need(w, "signInPanel").isVisible(); }, 30s))
        << window.flow().step().describe();
    EXPECT_EQ(w.title(), "Studio");
    w.requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    ASSERT_TRUE(processUntil([&] { return need(w, "userField").hasActiveFocus(); }));
    test::saveScreenshot(w, "live-1-sign-in-asked");

    // The sign-in, typed on this computer's keyboard.
    ASSERT_TRUE(xdotool({"/usr/bin/xdotool", "type", "--delay", "20", shadow->options().user}));
    ASSERT_TRUE(processUntil(
        [&] { return need(w, "userField").property("text").toString() == q(shadow->options().user); }));
    ASSERT_TRUE(xdotool({"/usr/bin/xdotool", "key", "Return"}));
    ASSERT_TRUE(processUntil([&] { return need(w, "passwordField").hasActiveFocus(); }));
    ASSERT_TRUE(xdotool({"/usr/bin/xdotool", "type", "--delay", "20", shadow->options().password}));
    ASSERT_TRUE(processUntil([&] {
        return need(w, "passwordField").property("text").toString() == q(shadow->options().password);
    }));
    test::saveScreenshot(w, "live-1-sign-in-typed");
    ASSERT_TRUE(xdotool({"/usr/bin/xdotool", "key", "Return"}));

    // The remote desktop, fitted into the window.
    ASSERT_TRUE(processUntil([&] { return window.isSessionLive(); }, 30s)) << window.flow().step().describe();
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].user, shadow->options().user);
    EXPECT_EQ(targets[0].layoutId, 1031u) << "the German layout read from X11";
    EXPECT_EQ(targets[0].width, 1280);
    EXPECT_EQ(targets[0].height, 800);
    SessionView& view = *window.sessionView();
    EXPECT_TRUE(processUntil([&] { return showsPattern(w, view); }, 20s))
        << "the remote pattern never showed";
    test::saveScreenshot(w, "live-2-desktop");

    // Keys typed on the window arrive at the remote display, by their position: the Super key
    // as Ctrl there.
    EXPECT_TRUE(view.hasActiveFocus());
    ASSERT_TRUE(xdotool({"/usr/bin/xdotool", "key", "a"}));
    const auto pressed = probeLine("key press");
    ASSERT_TRUE(pressed) << "no key reached the remote display; sent: "
                         << ::testing::PrintToString(sessions.front()->inputs);
    EXPECT_EQ(*pressed, "key press 38 a");
    EXPECT_EQ(probeLine("key release").value_or(""), "key release 38 a");
    ASSERT_TRUE(xdotool({"/usr/bin/xdotool", "key", "Super_L"}));
    EXPECT_EQ(probeLine("key press").value_or(""), "key press 37 Control_L");
    EXPECT_EQ(probeLine("key release").value_or(""), "key release 37 Control_L");
    test::saveScreenshot(w, "live-3-keys");

    // A resize in three steps asks for one size, half a second after the last step.
    qint64 lastChange = 0;
    QObject::connect(&w, &QWindow::widthChanged, &w, [&] { lastChange = clock.elapsed(); });
    for (const QSize size : {QSize(1000, 700), QSize(1010, 710), QSize(1021, 721)}) {
        w.resize(size);
        ASSERT_TRUE(processUntil([&] { return w.size() == size; }, 5s));
        QTest::qWait(150);
    }
    WatchedSession& session = *sessions.front();
    ASSERT_TRUE(processUntil([&] { return !session.sizeRequests.empty(); }, 5s));
    QTest::qWait(800);
    ASSERT_EQ(session.sizeRequests.size(), 1u);
    EXPECT_EQ(session.sizeRequests[0].width, 1020) << "the width made even";
    EXPECT_EQ(session.sizeRequests[0].height, 721);
    EXPECT_EQ(session.sizeRequests[0].scalePercent, 100);
    EXPECT_GE(session.sizeRequests[0].atMs - lastChange, 450);
    EXPECT_LE(session.sizeRequests[0].atMs - lastChange, 1500);
    EXPECT_TRUE(processUntil([&] { return showsPattern(w, view); }, 10s));
    test::saveScreenshot(w, "live-4-resized");

    // Sending system shortcuts is on for this window. In a window Alt+Tab stays here.
    ASSERT_TRUE(window.preferences().sendSystemShortcuts);
    EXPECT_FALSE(reachesRemote("alt+Tab", "Tab")) << "outside full screen";
    // Ctrl+Super+F enters full screen and never reaches the remote display; in full screen the
    // window grabs the keyboard while it is active, and Alt+Tab goes to the remote desktop.
    EXPECT_FALSE(reachesRemote("ctrl+super+f", "f"));
    ASSERT_TRUE(processUntil([&] { return w.windowStates().testFlag(Qt::WindowFullScreen); }));
    EXPECT_TRUE(processUntil([&] { return window.keyboardGrabbed(); }));
    EXPECT_TRUE(test::keyboardGrabbedElsewhere(LiveDesktop::display)) << "X11 knows of no grab";
    EXPECT_TRUE(reachesRemote("alt+Tab", "Tab")) << "in full screen";
    test::saveScreenshot(w, "live-5-full-screen");
    // Another window active: the grab ends, and comes back with the window's turn.
    mainWindow->requestActivate();
    EXPECT_TRUE(processUntil([&] { return !w.isActive(); }));
    EXPECT_FALSE(window.keyboardGrabbed());
    EXPECT_FALSE(test::keyboardGrabbedElsewhere(LiveDesktop::display));
    w.requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    EXPECT_TRUE(processUntil([&] { return window.keyboardGrabbed(); }));
    // Had the preference been off, full screen would keep Alt+Tab here too.
    view.setSendSystemShortcuts(false);
    EXPECT_FALSE(reachesRemote("alt+Tab", "Tab")) << "full screen without the preference";
    view.setSendSystemShortcuts(true);
    // Leaving full screen ends the grab.
    EXPECT_FALSE(reachesRemote("ctrl+super+f", "f"));
    ASSERT_TRUE(processUntil([&] { return !w.windowStates().testFlag(Qt::WindowFullScreen); }));
    EXPECT_FALSE(window.keyboardGrabbed());
    EXPECT_FALSE(test::keyboardGrabbedElsewhere(LiveDesktop::display));
    EXPECT_FALSE(reachesRemote("alt+Tab", "Tab")) << "back in a window";
    // In full screen again, then closed: the grab goes with the window.
    EXPECT_FALSE(reachesRemote("ctrl+super+f", "f"));
    ASSERT_TRUE(processUntil([&] { return window.keyboardGrabbed(); }));

    // Closing stops the session; the tunnel stays for the grace period, then closes.
    // The host's end is stamped when it is first seen, while the session still ends, so a
    // slow end on a loaded machine neither hides an early close nor looks like one.
    const qint64 closedAt = clock.elapsed();
    window.close();
    EXPECT_FALSE(window.keyboardGrabbed());
    EXPECT_FALSE(test::keyboardGrabbedElsewhere(LiveDesktop::display));
    std::optional<qint64> hostClosedAt;
    const auto watchHost = [&] {
        if (!hostClosedAt && host->close_reason().has_value()) hostClosedAt = clock.elapsed();
    };
    EXPECT_TRUE(processUntil(
        [&] {
            watchHost();
            return state->sessions().empty() && state->closingCount() == 0;
        },
        10s))
        << "the RDP session never ended";
    ASSERT_TRUE(processUntil(
        [&] {
            watchHost();
            return hostClosedAt.has_value();
        },
        10s));
    EXPECT_EQ(host->close_reason()->reason, "bye");
    // The scheduler's timers are precise: the grace period never ends early.
    EXPECT_GE(*hostClosedAt - closedAt, 2000) << "closed before the grace period";

    // The second host's window, holding its tunnel while it asks for the Windows sign-in.
    mainWindow->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(mainWindow));
    QQuickItem* labCard = test::lookup(*mainWindow, "card-" + labId);
    ASSERT_TRUE(labCard != nullptr);
    ASSERT_TRUE(processUntil([&] { return labCard->property("online").toBool(); }, 10s));
    ASSERT_TRUE(clickOn(*labCard));
    ASSERT_TRUE(processUntil([&] { return state->sessions().size() == 1; }, 10s));
    SessionWindowController& labWindow = *state->sessions().front();
    ASSERT_TRUE(processUntil([&] { return need(*labWindow.window(), "signInPanel").isVisible(); }, 30s))
        << labWindow.flow().step().describe();
    ASSERT_TRUE(labHost->connection() != nullptr) << "the tunnel is open at the host";
    EXPECT_FALSE(labHost->close_reason().has_value());

    // Signing out in the settings (raised again by Ctrl+,), after its question: the window
    // closes, the host sees its tunnel close, the sign-in screen is back; the stored session
    // is gone and the device key stays.
    mainWindow->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(mainWindow));
    ASSERT_TRUE(xdotool({"/usr/bin/xdotool", "key", "ctrl+comma"}));
    ASSERT_TRUE(processUntil([&] { return settingsWindow.isExposed() && settingsWindow.isActive(); }, 10s));
    EXPECT_EQ(windows->settingsWindow(), &settingsWindow) << "the one settings window";
    EXPECT_TRUE(need(settingsWindow, "systemShortcutsToggle").property("checked").toBool());
    test::settle();
    ASSERT_TRUE(clickOn(need(settingsWindow, "signOutButton")));
    QObject* question = settingsWindow.findChild<QObject*>("signOutQuestion", Qt::FindChildrenRecursively);
    ASSERT_TRUE(question != nullptr);
    ASSERT_TRUE(processUntil([&] { return question->property("opened").toBool(); }));
    test::saveScreenshot(settingsWindow, "live-6-sign-out-question");
    QQuickItem* confirm = nullptr;
    for (QQuickItem* candidate : question->findChildren<QQuickItem*>("confirmDestructive"))
        confirm = candidate;
    ASSERT_TRUE(confirm != nullptr);
    ASSERT_TRUE(clickOn(*confirm));
    ASSERT_TRUE(processUntil(
        [&] { return state->account().state().kind() == PelmoraKit::SignInState::Kind::signedOut; }, 10s));
    EXPECT_TRUE(state->sessions().empty()) << "the window closed";
    EXPECT_TRUE(processUntil([&] { return labHost->close_reason().has_value(); }, 10s))
        << "the host's tunnel stayed open";
    EXPECT_TRUE(processUntil([&] { return test::lookup(*mainWindow, "emailField") != nullptr; }, 10s))
        << "no sign-in screen";
    EXPECT_FALSE(
        PelmoraKit::DirectoryStore(secrets.path()).read(PelmoraKit::IdentityStore::sessionItem).hasValue());
    const auto key =
        PelmoraKit::DirectoryStore(secrets.path()).read(PelmoraKit::IdentityStore::deviceKeyItem);
    ASSERT_TRUE(key.hasValue());
    EXPECT_EQ(key.value(), secretOf(client)) << "the same device key";
    test::saveScreenshot(settingsWindow, "live-6-signed-out-settings");
    test::saveInBothAppearances(*mainWindow, "live-6-signed-out");
    windows.reset();
    mainObject.reset();
    state.reset();
}

}  // namespace
}  // namespace PelmoraApp
