// The road of one session on real servers, in the program's own network: the fake account
// service and a host device that forwards its tunnel to FreeRDP's shadow server with NLA,
// sharing an X display that shows a known pattern; this computer has its device key in its
// secret directory and no sign-in yet. The main window starts at the sign-in screen: the
// e-mail address typed with xdotool, the code the service returned filled in, then the
// devices screen with the host's card online; a click on the card opens the host's window,
// which asks for the Windows sign-in, typed in with xdotool, shows the remote pattern, sends
// keys typed on its window to the remote display, asks for one desktop size after a resize,
// and, once the window is closed, the host sees the tunnel close after the grace period.
// Screenshots of each step (the screens of the main window in both appearances) go beside
// the test's output.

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
#include <string>
#include <vector>

#include "PelmoraCore/device_functions.h"
#include "app_state.h"
#include "appearance.h"
#include "directory_store.h"
#include "identity.h"
#include "identity_store.h"
#include "qml_imports.h"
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
#include "tokens.h"
#include "util/secret_bytes.h"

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
        host = std::make_unique<pelmora::test::TunnelHost>(
            wsUrl, theirs.token, std::move(hostKey), client.public_key(),
            boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), shadow->port()));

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

    // Saves the window in the light appearance, then in the dark one, and goes back to light.
    static void saveInBothAppearances(QQuickWindow& window, const QString& name) {
        for (const char* appearance : {"light", "dark"}) {
            qputenv("PELMORA_APPEARANCE", appearance);
            PelmoraUI::Tokens::instance()->appearance().reload();
            test::settle();
            QTest::qWait(50);
            test::saveScreenshot(window, name + "-" + appearance);
        }
        qputenv("PELMORA_APPEARANCE", "light");
        PelmoraUI::Tokens::instance()->appearance().reload();
        test::settle();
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
    QString hostId;
    std::unique_ptr<pelmora::test::TunnelHost> host;
    std::vector<pelmora::RdpTarget> targets;
    std::vector<std::shared_ptr<WatchedSession>> sessions;
};

TEST_F(LiveSessionRoad, FromTheSignInScreenToTheRemoteDesktopAndBack) {
    PelmoraUI::addModuleImportPath(engine);
    auto state = makeState();

    // The main window as the application loads it: the sign-in screen, nothing stored.
    QQmlComponent mainComponent(&engine, QUrl(PelmoraUI::qmlFile("Pelmora/App", "MainWindow.qml")));
    std::unique_ptr<QObject> mainObject(
        mainComponent.createWithInitialProperties({{"appState", QVariant::fromValue(state.get())}}));
    auto* mainWindow = qobject_cast<QQuickWindow*>(mainObject.get());
    ASSERT_TRUE(mainWindow != nullptr) << qPrintable(mainComponent.errorString());
    ASSERT_TRUE(processUntil([&] { return test::lookup(*mainWindow, "emailField") != nullptr; }, 10s));
    mainWindow->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(mainWindow));
    ASSERT_TRUE(processUntil([&] { return test::lookup(*mainWindow, "emailField")->hasActiveFocus(); }));
    saveInBothAppearances(*mainWindow, "live-0-sign-in");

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
    saveInBothAppearances(*mainWindow, "live-0-code-step");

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
    saveInBothAppearances(*mainWindow, "live-0-devices");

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

    // Closing stops the session; the tunnel stays for the grace period, then closes.
    const qint64 closedAt = clock.elapsed();
    window.close();
    EXPECT_TRUE(processUntil([&] { return state->sessions().empty() && state->closingCount() == 0; }, 10s))
        << "the RDP session never ended";
    QTest::qWait(static_cast<int>(std::max<qint64>(0, 1000 - (clock.elapsed() - closedAt))));
    EXPECT_FALSE(host->close_reason().has_value()) << "closed before the grace period";
    ASSERT_TRUE(processUntil([&] { return host->close_reason().has_value(); }, 10s));
    EXPECT_EQ(host->close_reason()->reason, "bye");
    // The scheduler's timers are precise: the grace period never ends early.
    EXPECT_GE(clock.elapsed() - closedAt, 2000);
    mainObject.reset();
    state.reset();
}

}  // namespace
}  // namespace PelmoraApp
