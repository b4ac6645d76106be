// The session object against FreeRDP's shadow server sharing an Xvfb display on
// 127.0.0.1: notifications on the main thread (a ManualDispatcher run by the test), frame
// buffers whose pictures match the X display, input arriving on the display, the ends of a
// session, and frames coalesced while the main thread does not run.

#include <dirent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "display_grab.h"
#include "manual_dispatcher.h"
#include "pelmora_shim_testing.h"
#include "rdp_session.h"
#include "session_recorder.h"
#include "support/live_servers.h"

namespace pelmora {
namespace {

using namespace std::chrono_literals;
using test::SessionRecorder;

constexpr int kWidth = 800;
constexpr int kHeight = 600;
// Colours may be rounded on the way; the probe's colours lie far apart.
constexpr int kTolerance = 24;

std::optional<std::vector<uint32_t>> grabDisplay(const std::string& display) {
    return test::grabDisplay(display, kWidth, kHeight);
}

bool near(uint32_t a, uint32_t b) {
    for (int shift : {0, 8, 16}) {
        const int ca = static_cast<int>((a >> shift) & 0xFF);
        const int cb = static_cast<int>((b >> shift) & 0xFF);
        if (std::abs(ca - cb) > kTolerance) return false;
    }
    return true;
}

// Pixels of the frame buffer's front picture (bytes B, G, R, X) that differ from the display.
size_t differences(const Framebuffer& framebuffer, const std::vector<uint32_t>& display) {
    if (framebuffer.width() != kWidth || framebuffer.height() != kHeight) return display.size();
    return framebuffer.withPixels([&](const uint8_t* pixels, size_t stride) {
        size_t wrong = 0;
        for (int y = 0; y < kHeight; ++y) {
            const uint8_t* row = pixels + static_cast<size_t>(y) * stride;
            for (int x = 0; x < kWidth; ++x) {
                const uint8_t* p = row + static_cast<size_t>(x) * 4;
                const uint32_t shown = uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
                if (!near(shown, display[static_cast<size_t>(y) * kWidth + x])) ++wrong;
            }
        }
        return wrong;
    });
}

// Names of this process's threads.
std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return names;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name)) names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

// A main-thread queue that also counts what was posted to it.
class CountingDispatcher final : public MainThreadDispatcher {
public:
    void post(std::function<void()> task) override {
        ++posts;
        queue.post(std::move(task));
    }
    ManualDispatcher queue;
    std::atomic<size_t> posts{0};
};

// One input event as the bridge handed it to FreeRDP's input calls: what went to the server.
struct SentWord {
    uint8_t kind = 0;  // 0 pointer, 1 extended pointer, 2 scancode, 3 Unicode
    uint16_t flags = 0;
    uint16_t code = 0;   // x or scancode
    uint16_t extra = 0;  // y or the extended-key flag
    bool accepted = true;
    friend bool operator==(const SentWord&, const SentWord&) = default;
};

std::ostream& operator<<(std::ostream& out, const SentWord& word) {
    return out << "{kind " << int{word.kind} << " flags 0x" << std::hex << word.flags << std::dec << " "
               << word.code << "," << word.extra << (word.accepted ? "}" : " refused}");
}

std::ostream& operator<<(std::ostream& out, const std::vector<SentWord>& words) {
    out << "[";
    for (const auto& word : words) out << " " << word;
    return out << " ]";
}

// Everything the bridge sent, from every session of this process. It lives as long as the
// process: a session thread may still report while it ends.
class SentInput {
public:
    static SentInput& instance() {
        static auto* sent = new SentInput();
        return *sent;
    }
    void observeNewSessions() const { pelmora_shim_testing_set_input_observer(&observer_); }

    [[nodiscard]] size_t size() const {
        std::lock_guard hold(lock_);
        return words_.size();
    }
    // The words sent after the first `from`, once there are at least `count` of them or the
    // timeout has passed.
    [[nodiscard]] std::vector<SentWord> after(size_t from, size_t count,
                                              std::chrono::milliseconds timeout) const {
        std::unique_lock hold(lock_);
        grew_.wait_for(hold, timeout, [&] { return words_.size() >= from + count; });
        return {words_.begin() + static_cast<std::ptrdiff_t>(std::min(from, words_.size())), words_.end()};
    }

private:
    SentInput() = default;
    static void sent(void* self, uint8_t kind, uint16_t flags, uint16_t code, uint16_t extra, bool accepted) {
        auto* input = static_cast<SentInput*>(self);
        {
            std::lock_guard hold(input->lock_);
            input->words_.push_back({kind, flags, code, extra, accepted});
        }
        input->grew_.notify_all();
    }

    const pelmora_shim_testing_input_observer observer_{&SentInput::sent, this};
    mutable std::mutex lock_;
    mutable std::condition_variable grew_;
    std::vector<SentWord> words_;  // guarded by lock_
};

class LiveRdpSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        SentInput::instance().observeNewSessions();
        display_ = test::XvfbDisplay::start(kWidth, kHeight);
        ASSERT_TRUE(display_) << "Xvfb did not start";
        probe_ = test::X11Probe::start(display_->name(), "pattern");
        ASSERT_TRUE(probe_) << "the X11 probe did not start";
        server_ = test::ShadowServer::start(*display_, test::ShadowOptions{});
        ASSERT_TRUE(server_) << "freerdp-shadow-cli3 did not start";
    }

    [[nodiscard]] RdpTarget target() const {
        return RdpTarget{.host = "127.0.0.1",
                         .port = server_->port(),
                         .user = server_->options().user,
                         .password = server_->options().password,
                         .width = kWidth,
                         .height = kHeight,
                         .scalePercent = 100,
                         .audio = AudioMode::off,
                         .quality = QualityPreset::automatic,
                         .clipboard = true,
                         .layoutId = 1033,
                         .autoReconnect = false,
                         .h264 = false};
    }

    // A test that failed half-way leaves its session running; it ends here, while the servers
    // still run, so that no session thread outlives the test.
    void TearDown() override {
        for (const auto& made : sessions_) {
            if (auto session = made.lock()) session->stop();
        }
        (void)pumpUntil(
            [&] {
                return std::all_of(sessions_.begin(), sessions_.end(),
                                   [](const auto& s) { return s.expired(); });
            },
            20s);
    }

    std::shared_ptr<RdpSession> makeSession(const RdpTarget& target) {
        auto session = RdpSession::create(target, dispatcher_, recorder_);
        sessions_.push_back(session);
        return session;
    }

    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        return dispatcher_->queue.runUntil(done, timeout);
    }

    bool pumpUntilConnected() {
        return pumpUntil([&] { return recorder_->count("connected") > 0 || !recorder_->ends.empty(); },
                         20s) &&
               recorder_->count("connected") > 0;
    }

    // Runs the main thread until the session's frame buffer shows `picture`; the picture is
    // compared again after each notification only.
    bool pumpUntilShowing(const RdpSession& session, const std::vector<uint32_t>& picture,
                          std::chrono::milliseconds timeout) {
        size_t seen = SIZE_MAX;
        lastDifferences_ = picture.size();
        return pumpUntil(
            [&] {
                if (recorder_->log.size() == seen) return false;
                seen = recorder_->log.size();
                const auto framebuffer = session.currentFramebuffer();
                if (!framebuffer) return false;
                lastDifferences_ = differences(*framebuffer, picture);
                return lastDifferences_ == 0;
            },
            timeout);
    }

    bool pumpUntilEnded() {
        return pumpUntil([&] { return !recorder_->ends.empty(); }, 20s);
    }

    std::unique_ptr<test::XvfbDisplay> display_;
    std::unique_ptr<test::X11Probe> probe_;
    std::unique_ptr<test::ShadowServer> server_;
    std::shared_ptr<CountingDispatcher> dispatcher_ = std::make_shared<CountingDispatcher>();
    std::shared_ptr<SessionRecorder> recorder_ = std::make_shared<SessionRecorder>();
    std::vector<std::weak_ptr<RdpSession>> sessions_;
    size_t lastDifferences_ = 0;
};

TEST_F(LiveRdpSessionTest, FramesFollowTheDisplayUntilTheSessionIsStopped) {
    auto session = makeSession(target());
    session->start();
    session->start();
    ASSERT_TRUE(pumpUntilConnected()) << recorder_->log.back();
    const std::vector<std::string> first = {"resized 800x600", "connected"};
    ASSERT_GE(recorder_->milestones().size(), 2u);
    EXPECT_EQ(recorder_->milestones(), first) << "the size comes first, then the connection";
    int named = 0;
    for (const auto& name : threadNames()) named += name == "pelmora.freerdp";
    EXPECT_GE(named, 1) << "no thread is named pelmora.freerdp";

    const auto pattern = grabDisplay(display_->name());
    ASSERT_TRUE(pattern);
    EXPECT_TRUE(pumpUntilShowing(*session, *pattern, 10s))
        << lastDifferences_ << " pixels differ from the display";

    // Another picture covers the display; every pixel that changes must be announced.
    const size_t framesBefore = recorder_->frames.size();
    auto stripes = test::X11Probe::start(display_->name(), "animate", 3'600'000);
    ASSERT_TRUE(stripes);
    const auto striped = grabDisplay(display_->name());
    ASSERT_TRUE(striped);
    EXPECT_TRUE(pumpUntilShowing(*session, *striped, 10s))
        << lastDifferences_ << " pixels differ from the display";
    PixelRect announced{};
    for (size_t i = framesBefore; i < recorder_->frames.size(); ++i) {
        announced = PixelRect::unite(announced, recorder_->frames[i].dirty);
        EXPECT_EQ(recorder_->frames[i].framebuffer, session->currentFramebuffer());
    }
    size_t unannounced = 0;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const size_t i = static_cast<size_t>(y) * kWidth + x;
            if (!near((*pattern)[i], (*striped)[i]) && !announced.contains(x, y)) ++unannounced;
        }
    }
    EXPECT_EQ(unannounced, 0u);

    session->stop();
    ASSERT_TRUE(pumpUntilEnded());
    dispatcher_->queue.runPending();
    EXPECT_EQ(recorder_->ends, std::vector<RdpEnd>{RdpEnd::userStopped()});
    EXPECT_EQ(recorder_->log.back(), "ended userStopped");
    EXPECT_EQ(recorder_->count("connected"), 1u) << "start() twice ran one session";
    EXPECT_EQ(recorder_->offMainThread, 0);

    // Ended: the last picture stays, nothing reaches a bridge session any more.
    const auto last = session->currentFramebuffer();
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(differences(*last, *striped), 0u);
    EXPECT_FALSE(session->requestSize(1024, 768, 100));
    session->send(RdpInput::mouseMove(5, 5));
    session->setClipboardText("after the end");
}

TEST_F(LiveRdpSessionTest, InputReachesTheDisplay) {
    auto session = makeSession(target());
    session->start();
    ASSERT_TRUE(pumpUntilConnected());
    // Input counts once the server shows the desktop.
    const auto pattern = grabDisplay(display_->name());
    ASSERT_TRUE(pattern);
    ASSERT_TRUE(pumpUntilShowing(*session, *pattern, 10s));

    // Each input is checked twice: as it left the bridge for the server (FreeRDP's input call
    // and its verdict) and as the display got it, so that a loss on the way tells whose it is.
    const SentInput& sent = SentInput::instance();
    auto where = [&] {
        std::string at =
            test::run_x11_tool(display_->name(), {"/usr/bin/xdotool", "getmouselocation"}).value_or("");
        while (!at.empty() && at.back() == '\n') at.pop_back();
        return at;
    };
    // Moves the pointer and waits until the display has it there.
    auto moveTo = [&](int x, int y) -> ::testing::AssertionResult {
        const size_t before = sent.size();
        session->send(RdpInput::mouseMove(x, y));
        const std::string wanted = "x:" + std::to_string(x) + " y:" + std::to_string(y) + " ";
        std::string at = where();
        for (int i = 0; i < 50 && at.find(wanted) == std::string::npos; ++i) {
            std::this_thread::sleep_for(100ms);
            at = where();
        }
        const auto out = sent.after(before, 1, 2s);
        const std::vector<SentWord> move = {
            {0, 0x0800, static_cast<uint16_t>(x), static_cast<uint16_t>(y), true}};
        if (out != move) return ::testing::AssertionFailure() << "the bridge sent " << out << " for the move";
        if (at.find(wanted) == std::string::npos) {
            return ::testing::AssertionFailure() << "the bridge sent the move to " << x << "," << y
                                                 << " but the display has the pointer at " << at;
        }
        return ::testing::AssertionSuccess();
    };
    // The shadow server drops a plain move to where it last sampled the display's pointer
    // (once a frame), even when the pointer has moved on since: a quick return to a place the
    // pointer held a moment ago never arrives. So the pointer goes only to places it has not
    // held before, or to where it already is.
    for (const auto& [x, y] : {std::pair{709, 93}, std::pair{12, 588}, std::pair{799, 0}}) {
        EXPECT_TRUE(moveTo(x, y));
    }

    // Each event list, the words the bridge sends for it, then the lines the probe prints for
    // it, in this order. The server presses buttons where the display has the pointer, so
    // the pointer goes there first.
    struct Case {
        const char* name;
        std::pair<int, int> at;
        std::vector<RdpInput> inputs;
        std::vector<SentWord> words;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"left click",
         {611, 157},
         {RdpInput::mouseButton(MouseButton::left, true, 611, 157),
          RdpInput::mouseButton(MouseButton::left, false, 611, 157)},
         {{0, 0x9000, 611, 157}, {0, 0x1000, 611, 157}},
         {"button press 1 611 157", "button release 1 611 157"}},
        {"right and middle click",
         {40, 500},
         {RdpInput::mouseButton(MouseButton::right, true, 40, 500),
          RdpInput::mouseButton(MouseButton::right, false, 40, 500),
          RdpInput::mouseButton(MouseButton::middle, true, 40, 500),
          RdpInput::mouseButton(MouseButton::middle, false, 40, 500)},
         {{0, 0xA000, 40, 500}, {0, 0x2000, 40, 500}, {0, 0xC000, 40, 500}, {0, 0x4000, 40, 500}},
         {"button press 3 40 500", "button release 3 40 500", "button press 2 40 500",
          "button release 2 40 500"}},
        {"back and forward",
         {300, 300},
         {RdpInput::mouseButton(MouseButton::back, true, 300, 300),
          RdpInput::mouseButton(MouseButton::back, false, 300, 300),
          RdpInput::mouseButton(MouseButton::forward, true, 300, 300),
          RdpInput::mouseButton(MouseButton::forward, false, 300, 300)},
         {{1, 0x8001, 300, 300}, {1, 0x0001, 300, 300}, {1, 0x8002, 300, 300}, {1, 0x0002, 300, 300}},
         {"button press 8 300 300", "button release 8 300 300", "button press 9 300 300",
          "button release 9 300 300"}},
        // Horizontal amounts go out with their sign inverted: 120 to the right is a step of
        // -120, which the server turns into button 7 when it does not drop it (below).
        {"wheel: vertical first, then horizontal",
         {200, 200},
         {RdpInput::wheel(120, -120, 200, 200)},
         {{0, 0x0388, 200, 200}, {0, 0x0588, 200, 200}},
         {"button press 5 200 200", "button release 5 200 200"}},
        {"wheel away from the user",
         {200, 200},
         {RdpInput::wheel(0, 120, 200, 200)},
         {{0, 0x0278, 200, 200}},
         {"button press 4 200 200", "button release 4 200 200"}},
        {"keys: a, then Shift+b",
         {200, 200},
         {RdpInput::key(0x1E, false, true), RdpInput::key(0x1E, false, false),
          RdpInput::key(0x2A, false, true), RdpInput::key(0x30, false, true),
          RdpInput::key(0x30, false, false), RdpInput::key(0x2A, false, false)},
         {{2, 1, 0x1E, 0},
          {2, 0, 0x1E, 0},
          {2, 1, 0x2A, 0},
          {2, 1, 0x30, 0},
          {2, 0, 0x30, 0},
          {2, 0, 0x2A, 0}},
         {"key press 38 a", "key release 38 a", "key press 50 Shift_L", "key press 56 b", "key release 56 b",
          "key release 50 Shift_L"}},
        {"an extended key: right arrow",
         {200, 200},
         {RdpInput::key(0x4D, true, true), RdpInput::key(0x4D, true, false)},
         {{2, 1, 0x4D, 1}, {2, 0, 0x4D, 1}},
         {"key press 114 Right", "key release 114 Right"}},
    };
    // The shadow server also drops a horizontal wheel step whose position is where it last
    // sampled the pointer (it spares only the vertical wheel from the rule above, though a
    // server is to ignore a wheel event's position), so the display may or may not show it;
    // the bridge's words above tell that it was sent.
    const std::vector<std::string> mayBeDropped = {"button press 7 200 200", "button release 7 200 200"};
    auto nextLine = [&] {
        for (;;) {
            const auto line = probe_->next_line(5s);
            if (!line) return std::string("nothing within 5 s");
            if (std::find(mayBeDropped.begin(), mayBeDropped.end(), *line) == mayBeDropped.end())
                return *line;
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(moveTo(c.at.first, c.at.second));
        const size_t before = sent.size();
        for (const auto& input : c.inputs) session->send(input);
        for (const auto& line : c.lines) EXPECT_EQ(nextLine(), line);
        EXPECT_EQ(sent.after(before, c.words.size(), 2s), c.words);
    }

    session->stop();
    ASSERT_TRUE(pumpUntilEnded());
    EXPECT_EQ(recorder_->ends, std::vector<RdpEnd>{RdpEnd::userStopped()});
}

TEST_F(LiveRdpSessionTest, SessionsEndAsTheyShould) {
    enum class Stop { none, beforeStart, onMainOnceConnected, fromAnotherThreadOnceConnected };
    struct Case {
        const char* name;
        Stop stop;
        const char* password;  // nullptr: the right one
        RdpEnd end;
        size_t connected;
    };
    const Case cases[] = {
        {"stopped before start", Stop::beforeStart, nullptr, RdpEnd::userStopped(), 0},
        {"stopped once connected", Stop::onMainOnceConnected, nullptr, RdpEnd::userStopped(), 1},
        {"stopped from another thread", Stop::fromAnotherThreadOnceConnected, nullptr, RdpEnd::userStopped(),
         1},
        {"wrong password", Stop::none, "not-the-password", RdpEnd::authFailed(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder_ = std::make_shared<SessionRecorder>();
        RdpTarget t = target();
        if (c.password) t.password = c.password;
        auto session = makeSession(t);
        if (c.stop == Stop::beforeStart) session->stop();
        session->start();
        if (c.stop == Stop::onMainOnceConnected || c.stop == Stop::fromAnotherThreadOnceConnected) {
            ASSERT_TRUE(pumpUntilConnected());
            if (c.stop == Stop::onMainOnceConnected) {
                session->stop();
            } else {
                std::thread([&] { session->stop(); }).join();
            }
        }
        ASSERT_TRUE(pumpUntilEnded());
        dispatcher_->queue.runPending();
        ASSERT_FALSE(recorder_->ends.empty());
        EXPECT_EQ(recorder_->ends, std::vector<RdpEnd>{c.end}) << recorder_->ends.front().describe();
        EXPECT_EQ(recorder_->log.back(), "ended " + c.end.describe());
        EXPECT_EQ(recorder_->count("connected"), c.connected);
        EXPECT_FALSE(session->requestSize(1024, 768, 100));
        EXPECT_EQ(recorder_->offMainThread, 0);
    }
}

TEST_F(LiveRdpSessionTest, FramesAreCoalescedWhileTheMainThreadIsSlow) {
    auto session = makeSession(target());
    session->start();
    ASSERT_TRUE(pumpUntilConnected());
    const auto pattern = grabDisplay(display_->name());
    ASSERT_TRUE(pattern);
    ASSERT_TRUE(pumpUntilShowing(*session, *pattern, 10s));

    // While the main thread runs, each frame shown lets the next one be announced.
    auto stripes = test::X11Probe::start(display_->name(), "animate", 15);
    ASSERT_TRUE(stripes);
    const size_t shownBefore = recorder_->frames.size();
    ASSERT_TRUE(pumpUntil([&] { return recorder_->frames.size() >= shownBefore + 3; }, 15s))
        << "the moving stripes gave " << recorder_->frames.size() - shownBefore << " frames";

    // The main thread stops: one frame task waits, however much is painted meanwhile. The
    // stripes go on moving, then end, and the display shows the pattern again.
    dispatcher_->queue.runPending();
    const size_t postsBefore = dispatcher_->posts;
    const size_t framesBefore = recorder_->frames.size();
    ASSERT_TRUE(dispatcher_->queue.waitForTask(10s)) << "no paint came";
    std::this_thread::sleep_for(500ms);
    stripes.reset();
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(dispatcher_->posts - postsBefore, 1u);
    EXPECT_EQ(dispatcher_->queue.queued(), 1u);

    // Its one frame announces everything painted since the main thread last ran.
    dispatcher_->queue.runPending();
    ASSERT_EQ(recorder_->frames.size(), framesBefore + 1);
    EXPECT_EQ(recorder_->frames.back().dirty, (PixelRect{0, 0, kWidth, kHeight}));
    EXPECT_EQ(differences(*session->currentFramebuffer(), *pattern), 0u)
        << "the frame does not show the last paint";

    session->stop();
    ASSERT_TRUE(pumpUntilEnded());
    EXPECT_EQ(recorder_->ends, std::vector<RdpEnd>{RdpEnd::userStopped()});
}

}  // namespace
}  // namespace pelmora
