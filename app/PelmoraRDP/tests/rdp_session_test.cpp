// The session object without an RDP server: a listener on 127.0.0.1 that never answers
// stands in for one, so a session can start connecting and be stopped, or be refused
// before it connects at all.

#include "rdp_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "manual_dispatcher.h"
#include "session_recorder.h"

namespace pelmora {
namespace {

using namespace std::chrono_literals;
using test::SessionRecorder;

// A TCP listener on 127.0.0.1 that never accepts: connections wait in its backlog.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            return;
        }
        port_ = ntohs(addr.sin_port);
    }
    ~SilentListener() {
        if (fd_ >= 0) ::close(fd_);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    [[nodiscard]] uint16_t port() const { return port_; }
    // Whether a connection waits to be accepted.
    [[nodiscard]] bool connectionWaiting() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

RdpTarget loopbackTarget(uint16_t port) {
    return RdpTarget{.host = "127.0.0.1",
                     .port = port,
                     .user = "pelmora",
                     .password = "Secr3t-pelmora",
                     .width = 800,
                     .height = 600,
                     .scalePercent = 100,
                     .audio = AudioMode::off,
                     .quality = QualityPreset::automatic,
                     .clipboard = true,
                     .layoutId = 1033,
                     .autoReconnect = false,
                     .h264 = false};
}

// Runs the main thread's queue until the recorder has an end, within 20 s.
bool pumpUntilEnded(ManualDispatcher& dispatcher, const SessionRecorder& recorder) {
    return dispatcher.runUntil([&] { return !recorder.ends.empty(); }, 20s);
}

TEST(RdpSessionTest, EndsWithoutConnecting) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        void (*change)(RdpTarget&);
        bool stopBeforeStart;
        bool stopAfterStart;
        RdpEnd end;
        bool mayConnect;  // whether a TCP connection to the listener is allowed
    };
    const Case cases[] = {
        {"stop before start", [](RdpTarget&) {}, true, false, RdpEnd::userStopped(), false},
        {"stop while connecting", [](RdpTarget&) {}, false, true, RdpEnd::userStopped(), true},
        // Strings with a NUL inside would reach the server cut short: never connected.
        {"NUL inside the password", [](RdpTarget& t) { t.password = "Secr3t\0-pelmora"s; }, false, false,
         RdpEnd::other(0), false},
        {"NUL inside the user", [](RdpTarget& t) { t.user = "pel\0mora"s; }, false, false, RdpEnd::other(0),
         false},
        {"NUL inside the host", [](RdpTarget& t) { t.host = "127.0.0.1\0.example"s; }, false, false,
         RdpEnd::other(0), false},
        {"NUL inside the domain", [](RdpTarget& t) { t.domain = "WORK\0GROUP"s; }, false, false,
         RdpEnd::other(0), false},
        {"NUL inside the password and a stop", [](RdpTarget& t) { t.password = "\0"s; }, true, false,
         RdpEnd::other(0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SilentListener listener;
        ASSERT_NE(listener.port(), 0);
        RdpTarget target = loopbackTarget(listener.port());
        c.change(target);
        auto dispatcher = std::make_shared<ManualDispatcher>();
        auto recorder = std::make_shared<SessionRecorder>();
        auto session = RdpSession::create(target, dispatcher, recorder);
        EXPECT_EQ(session->target(), target);

        // Nothing exists to take these yet.
        EXPECT_FALSE(session->requestSize(1024, 768, 100));
        session->send(RdpInput::mouseMove(10, 10));
        session->setClipboardText("early");

        if (c.stopBeforeStart) session->stop();
        session->start();
        session->start();
        if (c.stopAfterStart) {
            std::this_thread::sleep_for(50ms);
            session->stop();
        }
        ASSERT_TRUE(pumpUntilEnded(*dispatcher, *recorder));
        // Anything still queued comes before the end; nothing may follow it.
        dispatcher->runPending();
        EXPECT_EQ(recorder->ends, std::vector<RdpEnd>{c.end})
            << (recorder->ends.empty() ? "" : recorder->ends.front().describe());
        EXPECT_EQ(recorder->log.back(), "ended " + c.end.describe());
        EXPECT_EQ(recorder->count("connected"), 0u);
        EXPECT_EQ(recorder->offMainThread, 0);
        EXPECT_EQ(session->currentFramebuffer(), nullptr);
        EXPECT_FALSE(session->requestSize(1024, 768, 100));
        if (!c.mayConnect) {
            EXPECT_FALSE(listener.connectionWaiting());
        }
    }
}

TEST(RdpSessionTest, TheDelegateIsHeldWeaklyAndLookedUpWhenANotificationRuns) {
    SilentListener listener;
    auto dispatcher = std::make_shared<ManualDispatcher>();
    auto first = std::make_shared<SessionRecorder>();
    auto session = RdpSession::create(loopbackTarget(listener.port()), dispatcher, first);
    std::weak_ptr<SessionRecorder> watchFirst = first;
    first.reset();
    EXPECT_TRUE(watchFirst.expired()) << "the session keeps its delegate alive";
    EXPECT_TRUE(session->delegate().expired());

    // A session without a live delegate runs and ends all the same.
    session->stop();
    session->start();
    ASSERT_TRUE(dispatcher->waitForTask(20s));

    // The end was queued while the first delegate was gone; it reaches the one found when
    // the task runs.
    auto second = std::make_shared<SessionRecorder>();
    session->setDelegate(second);
    EXPECT_EQ(session->delegate().lock(), second);
    dispatcher->runPending();
    EXPECT_EQ(second->ends, std::vector<RdpEnd>{RdpEnd::userStopped()});
}

TEST(RdpSessionTest, ASessionDroppedByItsOwnerLivesUntilItsThreadIsDone) {
    SilentListener listener;
    auto dispatcher = std::make_shared<ManualDispatcher>();
    auto recorder = std::make_shared<SessionRecorder>();
    auto session = RdpSession::create(loopbackTarget(listener.port()), dispatcher, recorder);
    std::weak_ptr<RdpSession> watch = session;
    session->start();
    std::this_thread::sleep_for(20ms);
    session->stop();
    session.reset();

    ASSERT_TRUE(pumpUntilEnded(*dispatcher, *recorder));
    EXPECT_EQ(recorder->ends, std::vector<RdpEnd>{RdpEnd::userStopped()});
    // The thread lets go of the session right after queuing the end.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!watch.expired() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(watch.expired());
}

TEST(RdpSessionTest, TheLibraryVersionIsAFreeRdp3Version) {
    const std::string version = freerdpVersion();
    EXPECT_EQ(version.rfind("3.", 0), 0u) << version;
}

}  // namespace
}  // namespace pelmora
