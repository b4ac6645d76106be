/*
 * Exercises an RdpNotifier by calling its callbacks directly, as the RDP library would, from the
 * test's own thread or from a second one. What those calls queue waits in a ManualDispatcher until
 * the test runs the queue, and a delegate turns the resulting notifications into text lines.
 * Expectations therefore compare logs, and in some tests also the picture on show with a model of
 * the library's desktop. The order is to make the calls, run the queue, then read the log, because
 * the log has no lock and belongs to the main thread.
 */
#include "rdp_notifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "desktop_picture.h"
#include "manual_dispatcher.h"

namespace pelmora {
namespace {

using namespace std::chrono_literals;
using test::DesktopPicture;
using test::frontPixels;
using test::mismatches;

// Gives the form the expected logs use: x 2, y 3, width 36 and height 25 become "2,3 36x25".
std::string describe(const PixelRect& r) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
           std::to_string(r.height);
}

// Writes every notification into a log, naming frame buffers by the order in which it
// first sees them, and notes any call that is not made on the main thread.
class RecordingDelegate : public RdpSessionDelegate {
public:
    // The notifier is optional and held weakly, so a recorder does not prolong the notifier's
    // life. Without one, resize entries carry a size but no buffer name.
    explicit RecordingDelegate(std::weak_ptr<RdpNotifier> notifier = {}) : notifier_(std::move(notifier)) {}

    void rdpConnected() override { note("connected"); }
    void rdpFrame(const std::shared_ptr<Framebuffer>& framebuffer, const PixelRect& dirty) override {
        note("frame " + name(framebuffer) + " " + describe(dirty));
        // The entry is logged first, so the hook runs with the log already up to date.
        if (onFrame) onFrame(framebuffer, dirty);
    }
    void rdpResized(int64_t width, int64_t height) override {
        std::string entry = "resized " + std::to_string(width) + "x" + std::to_string(height);
        // Asks for the buffer that is current when the notification runs, which can be newer than
        // the one the resize was reported for.
        if (auto notifier = notifier_.lock()) entry += " " + name(notifier->currentFramebuffer());
        note(entry);
    }
    void rdpPointer(const RdpPointer& pointer) override {
        pointers.push_back(pointer);
        // Hidden wins over an image; a pointer with neither is logged as the arrow.
        note(pointer.hidden ? "pointer hidden" : pointer.image ? "pointer image" : "pointer arrow");
    }
    void rdpClipboardText(const std::string& text) override { note("clipboard " + text); }
    void rdpReconnecting() override { note("reconnecting"); }
    void rdpEnded(const RdpEnd& end) override { note("ended " + end.describe()); }

    std::vector<std::string> log;
    std::vector<RdpPointer> pointers;
    std::function<void(const std::shared_ptr<Framebuffer>&, const PixelRect&)> onFrame;
    // Atomic because it counts exactly those calls that arrive on some other thread.
    std::atomic<int> offMainThread{0};

private:
    // A call on the wrong thread is counted but still logged, so a test sees both its text and its
    // count.
    void note(std::string entry) {
        if (std::this_thread::get_id() != mainThread_) ++offMainThread;
        log.push_back(std::move(entry));
    }
    // Compares pointers, not contents, and numbers from 1. A null buffer is "none" and uses up no
    // number.
    std::string name(const std::shared_ptr<Framebuffer>& framebuffer) {
        if (!framebuffer) return "none";
        for (size_t i = 0; i < seen_.size(); ++i) {
            if (seen_[i] == framebuffer) return "#" + std::to_string(i + 1);
        }
        seen_.push_back(framebuffer);
        return "#" + std::to_string(seen_.size());
    }

    std::weak_ptr<RdpNotifier> notifier_;
    // Strong references on purpose: a replaced buffer stays allocated, so a later one cannot get
    // its address and be mistaken for it.
    std::vector<std::shared_ptr<Framebuffer>> seen_;
    // Taken at construction, so the recorder must be created on the thread that will run the
    // dispatcher.
    const std::thread::id mainThread_ = std::this_thread::get_id();
};

// Member order matters: the notifier needs the dispatcher, and the delegate needs the notifier.
// That circle is why the notifier starts without a delegate and gets it in the constructor.
struct Fixture {
    std::shared_ptr<ManualDispatcher> dispatcher = std::make_shared<ManualDispatcher>();
    std::shared_ptr<RdpNotifier> notifier = RdpNotifier::create(dispatcher, {});
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>(notifier);

    Fixture() { notifier->setDelegate(delegate); }
};

TEST(RdpNotifierTest, CallbacksFromAnotherThreadReachTheDelegateOnTheMainThreadInOrder) {
    Fixture f;
    const uint8_t cursor[4] = {10, 20, 30, 255};
    std::thread library([&] {
        f.notifier->connected();
        // The three pointer calls differ in what they pass: pixels with a size give an image,
        // pixels of size 0x0 a hidden pointer, and no pixels the arrow.
        f.notifier->pointer(cursor, 1, 1, 0, 0);
        f.notifier->pointer(cursor, 0, 0, 0, 0);
        f.notifier->pointer(nullptr, 0, 0, 0, 0);
        // A null text leaves no entry, so the nine calls here produce eight lines.
        f.notifier->clipboard(nullptr);
        f.notifier->clipboard("h\xc3\xa9llo");
        f.notifier->reconnecting();
        f.notifier->connected();
        f.notifier->ended(RdpEnd::networkLost());
    });
    library.join();
    EXPECT_TRUE(f.delegate->log.empty()) << "nothing runs before the main thread does";
    f.dispatcher->runPending();
    const std::vector<std::string> expected = {"connected",     "pointer image",          "pointer hidden",
                                               "pointer arrow", "clipboard h\xc3\xa9llo", "reconnecting",
                                               "connected",     "ended networkLost"};
    EXPECT_EQ(f.delegate->log, expected);
    EXPECT_EQ(f.delegate->offMainThread, 0);
    // The ASSERTs stop the test before the lines below index or dereference something that is not
    // there.
    ASSERT_EQ(f.delegate->pointers.size(), 3u);
    ASSERT_NE(f.delegate->pointers[0].image, nullptr);
    EXPECT_EQ(f.delegate->pointers[0].image->pixels()[2], 30) << "the image is a copy of its own";
}

// A script of bridge callbacks on a desktop of the RDP library, and main-thread turns.
struct Op {
    // resizeBlack and paintNoPixels make the same calls as resize and paint, but with a null pixel
    // pointer.
    enum Kind { resize, resizeBlack, paint, paintNoPixels, run } kind;
    int64_t width = 0;  // resize: the new size
    int64_t height = 0;
    PixelRect rect{};  // paint
};

Op resize(int64_t w, int64_t h) { return {Op::resize, w, h, {}}; }
Op resizeBlack(int64_t w, int64_t h) { return {Op::resizeBlack, w, h, {}}; }
Op paint(PixelRect rect) { return {Op::paint, 0, 0, rect}; }
Op paintNoPixels(PixelRect rect) { return {Op::paintNoPixels, 0, 0, rect}; }
Op run() { return {Op::run, 0, 0, {}}; }

struct FrameScript {
    const char* name;
    std::vector<Op> ops;
    std::vector<std::string> log;
    std::string currentSize;  // of currentFramebuffer at the end; "" for none
    // False skips the comparison; it does not demand that the pictures differ.
    bool frontIsDesktop;      // the shown picture matches the library's at the end
};

TEST(RdpNotifierTest, FramesAreCoalescedAndFollowResizes) {
    // Worked numbers: paints 2,3 10x5 and 30,20 8x8 span x 2 to 38 and y 3 to 28, hence "2,3
    // 36x25". A paint 60,40 10x10 on 64x48 is cut to 4x8. Where a resize follows a paint in the
    // same turn, the frame task was queued first, so "frame #2" is logged ahead of "resized 32x16
    // #2", and the paint of the old buffer is not announced.
    const FrameScript scripts[] = {
        {"a resize brings a full picture and no frame of its own",
         {resize(64, 48), run()},
         {"resized 64x48 #1"},
         "64x48",
         true},
        {"two paints before the main thread runs give one frame with their union",
         {resize(64, 48), run(), paint({2, 3, 10, 5}), paint({30, 20, 8, 8}), run()},
         {"resized 64x48 #1", "frame #1 2,3 36x25"},
         "64x48",
         true},
        {"each turn of the main thread announces what was painted since the last",
         {resize(64, 48), paint({0, 0, 4, 4}), run(), paint({10, 10, 2, 2}), run(), run()},
         {"resized 64x48 #1", "frame #1 0,0 4x4", "frame #1 10,10 2x2"},
         "64x48",
         true},
        {"a paint after a resize, before the frame task runs, is announced with the new buffer",
         {resize(64, 48), run(), paint({0, 0, 4, 4}), resize(32, 16), paint({1, 1, 2, 2}), run()},
         {"resized 64x48 #1", "frame #2 1,1 2x2", "resized 32x16 #2"},
         "32x16",
         true},
        {"a frame task for a replaced buffer finds nothing to do",
         {resize(64, 48), run(), paint({0, 0, 4, 4}), resize(32, 16), run()},
         {"resized 64x48 #1", "resized 32x16 #2"},
         "32x16",
         true},
        {"paints are clipped to the frame buffer",
         {resize(64, 48), run(), paint({60, 40, 10, 10}), run()},
         {"resized 64x48 #1", "frame #1 60,40 4x8"},
         "64x48",
         true},
        {"no frame buffer before the first resize: paints do nothing",
         {paint({0, 0, 4, 4}), run()},
         {},
         "",
         false},
        {"a paint without pixels does nothing",
         {resize(64, 48), run(), paintNoPixels({0, 0, 4, 4}), run()},
         {"resized 64x48 #1"},
         "64x48",
         true},
        {"a resize without pixels gives a black buffer that paints fill",
         {resizeBlack(64, 48), run(), paint({5, 5, 5, 5}), run()},
         {"resized 64x48 #1", "frame #1 5,5 5x5"},
         "64x48",
         false},
        {"a size with no frame buffer keeps the old one and announces nothing",
         {resize(64, 48), run(), resize(0, 600), resize(Framebuffer::maxSide + 1, 10), run(),
          paint({1, 1, 2, 2}), run()},
         {"resized 64x48 #1", "frame #1 1,1 2x2"},
         "64x48",
         false},
    };
    for (const auto& script : scripts) {
        SCOPED_TRACE(script.name);
        // A new fixture per script restarts the buffer numbers at #1.
        Fixture f;
        std::unique_ptr<DesktopPicture> desktop;
        uint32_t tag = 1;
        for (const auto& op : script.ops) {
            switch (op.kind) {
                case Op::resize:
                case Op::resizeBlack:
                    // The model is replaced even when the notifier refuses the size. After such a
                    // resize it no longer has the shown buffer's dimensions, so that script leaves
                    // out the picture comparison.
                    desktop = std::make_unique<DesktopPicture>(op.width, op.height);
                    desktop->paint({0, 0, op.width, op.height}, tag++);
                    f.notifier->resized(op.kind == Op::resize ? desktop->pixels() : nullptr,
                                        desktop->stride(), static_cast<uint32_t>(op.width),
                                        static_cast<uint32_t>(op.height));
                    break;
                case Op::paint:
                case Op::paintNoPixels: {
                    // A script may paint before any resize. This picture supplies real pixels and
                    // a stride, so it is the lack of a frame buffer, not of pixels, that makes the
                    // paint do nothing.
                    if (!desktop) desktop = std::make_unique<DesktopPicture>(64, 48);
                    // Without pixels the library reports no paint of its picture.
                    if (op.kind == Op::paint) desktop->paint(op.rect, tag++);
                    const auto& r = op.rect;
                    f.notifier->frame(op.kind == Op::paint ? desktop->pixels() : nullptr, desktop->stride(),
                                      static_cast<int32_t>(r.x), static_cast<int32_t>(r.y),
                                      static_cast<int32_t>(r.width), static_cast<int32_t>(r.height));
                    break;
                }
                case Op::run: f.dispatcher->runPending(); break;
            }
        }
        EXPECT_EQ(f.dispatcher->queued(), 0u);
        EXPECT_EQ(f.delegate->log, script.log);
        const auto current = f.notifier->currentFramebuffer();
        const std::string size =
            current ? std::to_string(current->width()) + "x" + std::to_string(current->height()) : "";
        EXPECT_EQ(size, script.currentSize);
        if (script.frontIsDesktop) {
            // A failed ASSERT leaves the whole test function, so the remaining scripts do not run.
            ASSERT_TRUE(current && desktop);
            EXPECT_EQ(mismatches(frontPixels(*current), current->width(), current->height(), *desktop,
                                 {{0, 0, current->width(), current->height()}}),
                      0u);
        }
    }
}

TEST(RdpNotifierTest, NotificationsGoToTheDelegateFoundWhenTheyRun) {
    auto dispatcher = std::make_shared<ManualDispatcher>();
    auto first = std::make_shared<RecordingDelegate>();
    auto notifier = RdpNotifier::create(dispatcher, first);
    // Weak, so that watching the notifier's lifetime does not extend it.
    std::weak_ptr<RdpNotifier> watch = notifier;

    // Queued while the first delegate is set, yet expected in the second one's log, because the
    // delegate is looked up when the task runs.
    notifier->connected();
    auto second = std::make_shared<RecordingDelegate>();
    notifier->setDelegate(second);
    notifier->clipboard("moved");
    dispatcher->runPending();
    EXPECT_TRUE(first->log.empty());
    EXPECT_EQ(second->log, (std::vector<std::string>{"connected", "clipboard moved"}));

    // Once the delegate is gone, notifications are dropped; the queued tasks keep the
    // notifier itself alive until they have run.
    notifier->reconnecting();
    notifier->ended(RdpEnd::userStopped());
    second.reset();
    notifier.reset();
    EXPECT_FALSE(watch.expired());
    // Both tasks still run and are counted, though no delegate is left to receive them.
    EXPECT_EQ(dispatcher->runPending(), 2u);
    EXPECT_TRUE(watch.expired());
}

// A painter thread paints and reports bursts of rectangles as fast as it can while the
// main thread shows frames. Every frame must announce every pixel in which the picture on
// show changed, and once the main thread has run out of work after a burst, the burst's
// last paint must be on show.
TEST(RdpNotifierTest, FramesAnnounceEveryChangeWhileThePainterRunsAhead) {
    constexpr int64_t w = 96;
    constexpr int64_t h = 64;
    constexpr int bursts = 400;
    Fixture f;
    DesktopPicture desktop(w, h);
    desktop.paint({0, 0, w, h}, 1);
    f.notifier->resized(desktop.pixels(), desktop.stride(), w, h);
    // Shows the first picture before the painter starts. No resize follows, so this one buffer
    // serves for the whole test.
    f.dispatcher->runPending();
    const auto framebuffer = f.notifier->currentFramebuffer();
    ASSERT_NE(framebuffer, nullptr);

    // This and the counter below need no lock: the frame hook that changes them runs on the main
    // thread.
    std::vector<uint32_t> shown = frontPixels(*framebuffer);
    size_t unannounced = 0;
    f.delegate->onFrame = [&](const std::shared_ptr<Framebuffer>& fb, const PixelRect& dirty) {
        auto now = frontPixels(*fb);
        for (int64_t y = 0; y < h; ++y) {
            for (int64_t x = 0; x < w; ++x) {
                const auto i = static_cast<size_t>(y * w + x);
                // Announcing too much is allowed; only a changed pixel outside the dirty rectangle
                // counts.
                if (now[i] != shown[i] && !dirty.contains(x, y)) ++unannounced;
            }
        }
        // The baseline moves on even after a miss, so one unannounced change is not counted again
        // with the next frame.
        shown = std::move(now);
    };

    // The painter starts burst b once the main thread has checked burst b - 1.
    std::atomic<int> painted{0};
    std::atomic<int> checked{0};
    std::atomic<bool> painterStuck{false};
    std::thread painter([&] {
        // The fixed seed repeats the same rectangles in each run; only the thread timing varies.
        std::mt19937 random(7);
        uint32_t tag = 2;
        for (int burst = 1; burst <= bursts; ++burst) {
            // One to four paints: burst 1 makes two, burst 3 makes four, burst 4 makes one.
            for (int i = 0; i < 1 + burst % 4; ++i) {
                // Rectangles may hang over the edge: x 95 with width 8 ends at 103 on a desktop 96
                // wide, so clipping is exercised too.
                const PixelRect rect{static_cast<int64_t>(random() % w), static_cast<int64_t>(random() % h),
                                     static_cast<int64_t>(1 + random() % 8),
                                     static_cast<int64_t>(1 + random() % 8)};
                desktop.paint(rect, tag);
                // Cycles through 2 to 250; tag 1 stays reserved for the initial picture.
                tag = tag == 250 ? 2 : tag + 1;
                // The library may report more than it painted.
                const PixelRect reported = random() % 2 == 0 ? rect : PixelRect{0, 0, w, h};
                f.notifier->frame(desktop.pixels(), desktop.stride(), static_cast<int32_t>(reported.x),
                                  static_cast<int32_t>(reported.y), static_cast<int32_t>(reported.width),
                                  static_cast<int32_t>(reported.height));
            }
            // Set only after the burst's last frame call has returned, so an empty queue seen
            // afterwards means the burst is finished.
            painted = burst;
            // The time limit lets the thread end, and the join below return, if the main thread
            // has given up.
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while (checked.load() < burst) {
                if (std::chrono::steady_clock::now() > deadline) {
                    painterStuck = true;
                    return;
                }
                std::this_thread::yield();
            }
        }
    });
    size_t lastPaintMissing = 0;
    for (int burst = 1; burst <= bursts; ++burst) {
        const bool idle = f.dispatcher->runUntil(
            [&] { return painted.load() >= burst && f.dispatcher->queued() == 0; }, 20s);
        // Leaves this burst unchecked, so the painter runs into its time limit and the count of
        // checked bursts falls short below.
        if (!idle) break;
        if (mismatches(frontPixels(*framebuffer), w, h, desktop, {{0, 0, w, h}}) != 0) ++lastPaintMissing;
        checked = burst;
    }
    // The thread uses this function's locals by reference and must end before they do. For that
    // reason only EXPECT is used once it has started: an ASSERT returning early would destroy a
    // running std::thread, which terminates the program.
    painter.join();
    EXPECT_FALSE(painterStuck);
    EXPECT_EQ(checked.load(), bursts);
    EXPECT_EQ(unannounced, 0u);
    EXPECT_EQ(lastPaintMissing, 0u) << "bursts whose last paint was not on show";
    EXPECT_EQ(f.delegate->offMainThread, 0);
}

}  // namespace
}  // namespace pelmora
