/*
 * Drives the application as a person would: it builds the real state and windows in this process,
 * types and clicks through xdotool, and reads the outcome from the QML items. Each step returns an
 * empty string on success, or a sentence saying what failed. Steps wait with time limits because
 * input travels through the X server and back into this program's event loop. They rely on the
 * focus and field contents left by earlier steps, so their order matters. front_ follows the
 * window a step works in.
 */
#include "road.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include <cstdlib>

#include "qml_imports.h"
#include "road_world.h"
#include "session_view.h"
#include "session_window_controller.h"
#include "support/fake_service.h"
#include "support/live_servers.h"

namespace PelmoraDemo {
namespace {

using namespace std::chrono_literals;

// The largest difference allowed in each colour channel: an expected 128 accepts 104 to 152.
constexpr int kTolerance = 24;
// A step out of order, or after the window it acts on closed.
const char* const kNoMainWindow = "the main window is not open";
const char* const kNoSessionWindow = "no session window is open";

// Depth first, parent before children, along the visual tree; the first match wins when a name
// occurs twice.
QQuickItem* findInTree(QQuickItem& root, const QString& objectName) {
    if (root.objectName() == objectName) return &root;
    for (QQuickItem* child : root.childItems()) {
        if (QQuickItem* found = findInTree(*child, objectName)) return found;
    }
    return nullptr;
}

// `expected` is packed as 0xRRGGBB. The channels are compared one by one, so a large error in one
// is not evened out by the others.
bool near(QRgb shown, uint32_t expected) {
    return std::abs(qRed(shown) - static_cast<int>(expected >> 16 & 0xFF)) <= kTolerance &&
           std::abs(qGreen(shown) - static_cast<int>(expected >> 8 & 0xFF)) <= kTolerance &&
           std::abs(qBlue(shown) - static_cast<int>(expected & 0xFF)) <= kTolerance;
}

// Where desktop pixel (x, y) lies in the window.
QPoint windowPointOf(const PelmoraApp::SessionView& view, double x, double y) {
    // The picture may be scaled and offset within the window. With the picture at x = 10 and 400
    // wide for a desktop 800 wide, desktop x = 200 lands at 10 + 200 / 800 * 400 = 110.
    const QRectF picture = view.pictureRect();
    return QPointF(picture.x() + x / view.desktopSize().width() * picture.width(),
                   picture.y() + y / view.desktopSize().height() * picture.height())
        .toPoint();
}

// A missing item reads as empty text, so a wait can poll a field before it exists.
QString textOf(const QQuickItem* item) { return item ? item->property("text").toString() : QString(); }

bool focused(const QQuickWindow& window, const QString& objectName) {
    QQuickItem* item = findItem(window, objectName);
    return item != nullptr && item->isVisible() && item->hasActiveFocus();
}

}  // namespace

// The visual tree comes first; the search through the window's QObject children then finds items
// that have an owner there but no place under contentItem.
QQuickItem* findItem(const QQuickWindow& window, const QString& objectName) {
    if (QQuickItem* found = findInTree(*window.contentItem(), objectName)) return found;
    return window.findChild<QQuickItem*>(objectName, Qt::FindChildrenRecursively);
}

// A fixed pause during which timers, input and painting go on; a plain sleep would hold them up.
void runEvents(std::chrono::milliseconds duration) {
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}

Road::Road(RoadWorld& world, std::string display, std::chrono::milliseconds grace)
    : world_(world), display_(std::move(display)) {
    clock_.start();
    PelmoraUI::addModuleImportPath(engine_);
    PelmoraApp::AppState::Services services = PelmoraApp::AppState::applicationServices(engine_);
    services.grace = grace;
    // Wraps the real session factory, which is copied into `real` before this assignment replaces
    // it. Each target is recorded and each session is wrapped in a WatchedSession that sessions_
    // shares, so resize() can read the size requests later. The wrapper gets clock_, which is why
    // the clock starts first.
    services.sessions = [this, real = services.sessions](
                            const pelmora::RdpTarget& target,
                            std::weak_ptr<pelmora::RdpSessionDelegate> delegate) {
        targets_.push_back(target);
        auto session = std::make_shared<WatchedSession>(real(target, std::move(delegate)), clock_);
        sessions_.push_back(session);
        return session;
    };
    state_ = std::make_unique<PelmoraApp::AppState>(std::move(services));
    windows_ = std::make_unique<PelmoraApp::AppWindows>(engine_, *state_);
}

Road::~Road() {
    // The sessions end and the windows go before the state they show, the state before the
    // engine that made them.
    shutdown();
    state_.reset();
}

// The windows go while state_ and the engine still exist, because their QML refers to both. The
// last line carries out pending deleteLater calls now, since no event loop may run afterwards. The
// destructor calls this again after an explicit call; the resets then find nothing left.
void Road::shutdown() {
    if (state_) state_->shutdown();
    windows_.reset();
    mainObject_.reset();
    mainWindow_ = nullptr;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// True when the tool gave a result. Several steps ignore this, because the wait that follows
// notices input that had no effect.
bool Road::runTool(std::vector<std::string> argv) const {
    return pelmora::test::run_x11_tool(display_, std::move(argv)).has_value();
}

// The first open session window, or null when there is none; the walk opens a single host.
PelmoraApp::SessionWindowController* Road::sessionWindow() const {
    const auto windows = state_->sessions();
    return windows.empty() ? nullptr : windows.front();
}

// Goes from the item's own coordinates to the scene and then to the screen, since xdotool moves
// the real pointer and the click takes the same path as a user's.
bool Road::click(const QQuickItem& item) const {
    const QPoint centre =
        item.window()->mapToGlobal(item.mapToScene(QPointF(item.width() / 2, item.height() / 2)).toPoint());
    return runTool({"/usr/bin/xdotool", "mousemove", std::to_string(centre.x()), std::to_string(centre.y()),
                    "click", "1"});
}

bool Road::showsPattern(QQuickWindow& window, const PelmoraApp::SessionView& view) {
    // Checked first, since windowPointOf divides by the desktop size and the points below fit just
    // this one.
    if (view.desktopSize() != QSizeF(RoadWorld::remoteWidth, RoadWorld::remoteHeight)) return false;
    const QImage shot = window.grabWindow();
    // The centres of the four quadrants of an 800 by 600 desktop, left to right and then top to
    // bottom, the order in which kQuadrantColours is indexed. Centres lie far from the borders,
    // where scaling blends two colours.
    const QPoint centres[4] = {windowPointOf(view, 200, 150), windowPointOf(view, 600, 150),
                               windowPointOf(view, 200, 450), windowPointOf(view, 600, 450)};
    for (int i = 0; i < 4; ++i) {
        if (!near(shot.pixel(centres[i]), pelmora::test::kQuadrantColours[i])) return false;
    }
    return true;
}

std::optional<std::string> Road::probeLine(const std::string& prefix, std::chrono::milliseconds limit) {
    // This program's events go on while it waits: the key on its way is one of them.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Each round gives events up to 10 ms and then the probe up to 20 ms, so the wait can run
    // slightly past `limit`.
    while (std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (auto line = world_.probe().wait_for(prefix, 20ms)) return line;
    }
    return std::nullopt;
}

// xdotool types into whichever window has the focus, so steps that bring up another window call
// this before any key is sent. It can take about 7 s in waits alone before it gives up.
std::string Road::activate(QQuickWindow& window) {
    window.requestActivate();
    if (waitUntil([&] { return window.isActive(); }, 2s)) return "";
    // A window manager may keep the focus where it is; it gives it when asked through X.
    runTool({"/usr/bin/xdotool", "windowactivate", "--sync", std::to_string(window.winId())});
    if (waitUntil([&] { return window.isActive(); }, 5s)) return "";
    return "the window \"" + window.title().toStdString() + "\" never became active";
}

std::string Road::showSignIn() {
    QQmlComponent component(&engine_, QUrl(PelmoraUI::qmlFile("Pelmora/App", "MainWindow.qml")));
    // The properties are set during creation, so the window's first bindings already see the
    // state. mainObject_ owns the window and mainWindow_ merely points to it; the cast gives null
    // both when loading failed and when the root is no window.
    mainObject_.reset(
        component.createWithInitialProperties({{"appState", QVariant::fromValue(state_.get())},
                                               {"appWindows", QVariant::fromValue(windows_.get())}}));
    mainWindow_ = qobject_cast<QQuickWindow*>(mainObject_.get());
    if (mainWindow_ == nullptr)
        return "the main window did not load: " + component.errorString().toStdString();
    windows_->setMainWindow(mainWindow_);
    front_ = mainWindow_;
    if (!waitUntil([&] { return findItem(*mainWindow_, "emailField") != nullptr; }, 10s)) {
        return "the main window shows no sign-in screen";
    }
    if (std::string failure = activate(*mainWindow_); !failure.empty()) return failure;
    if (!waitUntil([&] { return focused(*mainWindow_, "emailField"); }, 10s))
        return "the e-mail field has no focus";
    return "";
}

std::string Road::requestCode() {
    if (mainWindow_ == nullptr) return kNoMainWindow;
    QQuickWindow& w = *mainWindow_;
    if (!runTool({"/usr/bin/xdotool", "type", "--delay", "20", RoadWorld::email}))
        return "xdotool could not type";
    // The keys arrive one by one through the event loop, so the whole address must be in the field
    // before Return, or a part of it would be submitted.
    if (!waitUntil([&] { return textOf(findItem(w, "emailField")) == RoadWorld::email; }, 10s)) {
        return "the e-mail field shows \"" + textOf(findItem(w, "emailField")).toStdString() + "\"";
    }
    runTool({"/usr/bin/xdotool", "key", "Return"});
    if (!waitUntil([&] { return focused(w, "codeField"); }, 20s)) return "the code step never showed";
    // The code is read from the service just to compare: nothing is typed here, so the application
    // itself must have filled the field.
    const auto code = world_.service().dev_code(RoadWorld::email);
    if (!code) return "the service sent no code";
    if (!waitUntil([&] { return textOf(findItem(w, "codeField")) == QString::fromStdString(*code); }, 5s)) {
        return "the code field shows \"" + textOf(findItem(w, "codeField")).toStdString() +
               "\", not the code " + *code;
    }
    return "";
}

std::string Road::showDevices() {
    if (mainWindow_ == nullptr) return kNoMainWindow;
    QQuickWindow& w = *mainWindow_;
    // Submits the code that requestCode() left in the field.
    runTool({"/usr/bin/xdotool", "key", "Return"});
    if (!waitUntil([&] { return findItem(w, "devicesView") != nullptr; }, 20s)) return "still signing in";
    const QString cardName = "card-" + world_.hostId();
    if (!waitUntil(
            [&] {
                // Looked up afresh on each poll, so a card that is replaced while the devices load
                // leaves no stale pointer.
                QQuickItem* card = findItem(w, cardName);
                return card != nullptr && card->property("online").toBool();
            },
            10s)) {
        return "the host's card never showed online";
    }
    if (findItem(w, cardName)->property("primaryAction").toInt() != 1)
        return "the card's main action is not connect";
    // The card's entrance settles before the picture.
    runEvents(100ms);
    return "";
}

std::string Road::openHost() {
    if (mainWindow_ == nullptr) return kNoMainWindow;
    QQuickWindow& w = *mainWindow_;
    QQuickItem* card = findItem(w, "card-" + world_.hostId());
    if (card == nullptr) return "the host's card is gone";
    // A third of the way across and halfway down: on a card 300 by 90 this is (100, 45).
    const QPoint onCard =
        w.mapToGlobal(card->mapToScene(QPointF(card->width() / 3, card->height() / 2)).toPoint());
    runTool({"/usr/bin/xdotool", "mousemove", std::to_string(onCard.x()), std::to_string(onCard.y()), "click",
             "1"});
    if (!waitUntil([&] { return sessionWindow() != nullptr; }, 10s)) return "the card opened nothing";
    PelmoraApp::SessionWindowController& window = *sessionWindow();
    QQuickWindow& session = *window.window();
    // Set before the waits below, so that a failure in them leaves front_ on the session window
    // and not on the main one.
    front_ = &session;
    if (!waitUntil(
            [&] {
                QQuickItem* panel = findItem(session, "signInPanel");
                return panel != nullptr && panel->isVisible();
            },
            30s)) {
        return "the window never asked for the Windows sign-in: " + window.flow().step().describe();
    }
    if (session.title() != RoadWorld::hostName)
        return "the window is titled \"" + session.title().toStdString() + "\"";
    if (std::string failure = activate(session); !failure.empty()) return failure;
    if (!waitUntil([&] { return focused(session, "userField"); }, 10s)) return "the user field has no focus";
    return "";
}

// Starts with the focus that openHost() left in the user field. The password is typed but not
// submitted; showRemoteDesktop() presses Return.
std::string Road::typeWindowsSignIn() {
    if (sessionWindow() == nullptr) return kNoSessionWindow;
    QQuickWindow& w = *sessionWindow()->window();
    // The account comes from the options of the running server, so what is typed matches what it
    // was started with.
    const pelmora::test::ShadowOptions& account = world_.shadow().options();
    runTool({"/usr/bin/xdotool", "type", "--delay", "20", account.user});
    if (!waitUntil([&] { return textOf(findItem(w, "userField")) == QString::fromStdString(account.user); },
                   10s)) {
        return "the user field shows \"" + textOf(findItem(w, "userField")).toStdString() + "\"";
    }
    runTool({"/usr/bin/xdotool", "key", "Return"});
    if (!waitUntil([&] { return focused(w, "passwordField"); }, 10s))
        return "Return did not move to the password";
    runTool({"/usr/bin/xdotool", "type", "--delay", "20", account.password});
    if (!waitUntil(
            [&] { return textOf(findItem(w, "passwordField")) == QString::fromStdString(account.password); },
            10s)) {
        return "the password field does not hold what was typed";
    }
    return "";
}

std::string Road::showRemoteDesktop() {
    if (sessionWindow() == nullptr) return kNoSessionWindow;
    PelmoraApp::SessionWindowController& window = *sessionWindow();
    runTool({"/usr/bin/xdotool", "key", "Return"});
    // A live session may not have drawn yet, so going live and showing the picture are separate
    // waits with their own messages.
    if (!waitUntil([&] { return window.isSessionLive(); }, 30s)) {
        return "the session never went live: " + window.flow().step().describe();
    }
    if (!waitUntil([&] { return showsPattern(*window.window(), *window.sessionView()); }, 20s)) {
        return "the remote desktop's picture never showed";
    }
    return "";
}

std::string Road::typeKeys(const std::vector<KeyCheck>& keys) {
    if (sessionWindow() == nullptr) return kNoSessionWindow;
    PelmoraApp::SessionWindowController& window = *sessionWindow();
    if (!window.sessionView()->hasActiveFocus()) return "the remote desktop has no keyboard focus";
    for (const KeyCheck& check : keys) {
        runTool({"/usr/bin/xdotool", "key", check.key});
        // Waits for any key press, not for the expected line, so a wrong key is reported at once
        // by what it gave instead of as a timeout.
        const std::string pressed = probeLine("key press", 10s).value_or("nothing");
        if (pressed != check.pressed) {
            return "typing " + check.key + " gave \"" + pressed + "\" on the remote display, not \"" +
                   check.pressed + "\"";
        }
        const std::string released = probeLine("key release", 10s).value_or("nothing");
        if (released != check.released) {
            return "releasing " + check.key + " gave \"" + released + "\", not \"" + check.released + "\"";
        }
    }
    return "";
}

std::string Road::resize() {
    if (sessionWindow() == nullptr || sessions_.empty()) return kNoSessionWindow;
    PelmoraApp::SessionWindowController& window = *sessionWindow();
    QQuickWindow& w = *window.window();
    WatchedSession& session = *sessions_.back();
    // Requests made before this point, for instance while connecting, are left out of the count.
    const size_t before = session.sizeRequests.size();
    // Uses the clock the WatchedSession was given, so the last change of width and the session's
    // own times are comparable. The connection is cut on both ways out of the loop, as the window
    // lives on after this step.
    const QMetaObject::Connection watch =
        QObject::connect(&w, &QWindow::widthChanged, &w, [this] { lastResizeMs_ = clock_.elapsed(); });
    // Three changes in quick succession stand for one drag of the window's edge. A request for
    // each would make the count before + 3, where before + 1 is expected. The last width is odd on
    // purpose: 1021 must be asked for as 1020, while the height stays 721.
    for (const QSize size : {QSize(1000, 700), QSize(1010, 710), QSize(1021, 721)}) {
        w.resize(size);
        if (!waitUntil([&] { return w.size() == size; }, 5s)) {
            QObject::disconnect(watch);
            return "the window did not take the size " + std::to_string(size.width()) + "×" +
                   std::to_string(size.height());
        }
        runEvents(150ms);
    }
    QObject::disconnect(watch);
    if (!waitUntil([&] { return session.sizeRequests.size() > before; }, 5s))
        return "no desktop size was asked for";
    // Nothing more comes after the one request.
    runEvents(800ms);
    if (session.sizeRequests.size() != before + 1) {
        return std::to_string(session.sizeRequests.size() - before) +
               " desktop sizes were asked for, not one";
    }
    const WatchedSession::SizeRequest& asked = session.sizeRequests.back();
    // The width made even, at the window's scale.
    if (asked.width != 1020 || asked.height != 721 || asked.scalePercent != 100) {
        return "the desktop size asked for is " + std::to_string(asked.width) + "×" +
               std::to_string(asked.height) + " at " + std::to_string(asked.scalePercent) +
               " %, not 1020×721 at 100 %";
    }
    // showsPattern() insists on RoadWorld's desktop size, so this passes when the unchanged
    // desktop is fitted to the new window, not when the desktop itself takes the size asked for.
    if (!waitUntil([&] { return showsPattern(w, *window.sessionView()); }, 10s)) {
        return "the resized window does not show the remote desktop";
    }
    return "";
}

std::string Road::openSettings() {
    if (mainWindow_ == nullptr) return kNoMainWindow;
    // After the earlier steps the session window has the focus, and the shortcut would go there.
    if (std::string failure = activate(*mainWindow_); !failure.empty()) return failure;
    runTool({"/usr/bin/xdotool", "key", "ctrl+comma"});
    if (!waitUntil(
            [&] {
                QQuickWindow* settings = windows_->settingsWindow();
                return settings != nullptr && settings->isExposed() && settings->isActive();
            },
            10s)) {
        return "Ctrl+, brought no settings window to the front";
    }
    front_ = windows_->settingsWindow();
    // The window's first layout settles before its picture.
    runEvents(200ms);
    return "";
}

std::string Road::signOut(const std::function<void(QQuickWindow&)>& onQuestion) {
    QQuickWindow* settings = windows_->settingsWindow();
    if (settings == nullptr || !settings->isVisible()) return "the settings window is not open";
    QQuickItem* button = findItem(*settings, "signOutButton");
    if (button == nullptr) return "the settings show no sign-out button";
    click(*button);
    // Searched once, without a wait: the question must already exist along with the settings
    // window, and just its opening is waited for.
    QObject* question = settings->findChild<QObject*>("signOutQuestion", Qt::FindChildrenRecursively);
    if (question == nullptr || !waitUntil([&] { return question->property("opened").toBool(); }, 10s)) {
        return "signing out asked nothing";
    }
    // Lets a caller look at the settings while the question is still open; an empty function is
    // skipped.
    if (onQuestion) onQuestion(*settings);
    // The question's own button (the dialog's content is not among the window's items).
    QQuickItem* confirm = nullptr;
    // With several matches the last one is used.
    for (QQuickItem* candidate : question->findChildren<QQuickItem*>("confirmDestructive"))
        confirm = candidate;
    if (confirm == nullptr) return "the question has no button to sign out";
    click(*confirm);
    if (!waitUntil(
            [&] { return state_->account().state().kind() == PelmoraKit::SignInState::Kind::signedOut; },
            10s)) {
        return "still signed in";
    }
    // Checked without a wait: by the time the account reads as signed out, the session windows
    // must already be gone from the state.
    if (!state_->sessions().empty()) return "a session window stayed open";
    if (!waitUntil([&] { return findItem(*mainWindow_, "emailField") != nullptr; }, 10s)) {
        return "the main window did not go back to the sign-in screen";
    }
    front_ = mainWindow_;
    return "";
}

}  // namespace PelmoraDemo
