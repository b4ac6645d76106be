#include "framebuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktop_picture.h"

namespace pelmora {
namespace {

using test::DesktopPicture;
using test::frontPixels;
using test::mismatches;
using test::paintedPixel;

struct CreateCase {
    int64_t width;
    int64_t height;
    bool made;
    size_t stride;  // expected bytes per row when made
};

TEST(FramebufferTest, CreationRefusesSizesBelowOneAndAboveTheCap) {
    constexpr int64_t huge = std::numeric_limits<int64_t>::max();
    const CreateCase cases[] = {
        {0, 600, false, 0},
        {600, 0, false, 0},
        {-1, 10, false, 0},
        {10, -1, false, 0},
        {1, 1, true, 64},
        {16, 3, true, 64},
        {17, 3, true, 128},
        {1920, 2, true, 7680},
        {1921, 2, true, 7744},
        {Framebuffer::maxSide, 1, true, static_cast<size_t>(Framebuffer::maxSide) * 4},
        {1, Framebuffer::maxSide, true, 64},
        {Framebuffer::maxSide + 1, 1, false, 0},
        {1, Framebuffer::maxSide + 1, false, 0},
        {huge, huge, false, 0},
        {huge, 1, false, 0},
        {std::numeric_limits<int64_t>::min(), 1, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        auto framebuffer = Framebuffer::create(c.width, c.height);
        ASSERT_EQ(framebuffer != nullptr, c.made);
        if (!framebuffer) continue;
        EXPECT_EQ(framebuffer->width(), c.width);
        EXPECT_EQ(framebuffer->height(), c.height);
        EXPECT_EQ(framebuffer->stride(), c.stride);
        framebuffer->withPixels([&](const uint8_t* pixels, size_t stride) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(pixels) % 64, 0u);
            EXPECT_EQ(stride, c.stride);
            // A new picture is black.
            EXPECT_EQ(pixels[0], 0);
            EXPECT_EQ(pixels[stride * static_cast<size_t>(c.height) - 1], 0);
        });
    }
}

TEST(PixelBufferTest, CreationRefusesOverflowingSizes) {
    EXPECT_EQ(PixelBuffer::create(std::numeric_limits<int64_t>::max(), 1), nullptr);
    EXPECT_EQ(PixelBuffer::create(1, std::numeric_limits<int64_t>::max()), nullptr);
    EXPECT_EQ(PixelBuffer::create(int64_t{1} << 40, int64_t{1} << 40), nullptr);
    EXPECT_EQ(PixelBuffer::create(0, 1), nullptr);
}

// One step of a script: paint the desktop (and, unless silent, write the rectangle into
// the frame buffer), or present and compare.
struct Step {
    enum Op { paint, paintSilently, present } op;
    PixelRect rect{};                         // paint: the painted rectangle
    uint32_t tag = 0;                         // paint: what the paint leaves
    std::optional<PixelRect> shownChanged{};  // present: the rectangle announced, none: no swap
};

struct Probe {
    int64_t x;
    int64_t y;
    uint32_t tag;  // paintedPixel(tag, x, y) expected in the front picture; 0 for black
};

struct ScriptCase {
    const char* name;
    std::vector<Step> steps;
    // After the script: the front picture is the desktop inside these rectangles and black
    // elsewhere (checked when no step paints silently) ...
    std::vector<PixelRect> shown;
    // ... and holds these pixels.
    std::vector<Probe> probes;
};

constexpr int64_t W = 64;
constexpr int64_t H = 48;

Step paint(PixelRect rect, uint32_t tag) { return {Step::paint, rect, tag, std::nullopt}; }
Step paintSilently(PixelRect rect, uint32_t tag) { return {Step::paintSilently, rect, tag, std::nullopt}; }
Step present(std::optional<PixelRect> changed) { return {Step::present, {}, 0, changed}; }

TEST(FramebufferTest, WritesAndPresentsFollowTheScript) {
    const PixelRect a{2, 3, 10, 5};
    const PixelRect b{30, 20, 8, 8};
    const PixelRect c{60, 44, 4, 4};
    const ScriptCase cases[] = {
        {"nothing to show right after creation", {present(std::nullopt)}, {}, {{0, 0, 0}}},
        {"one write shows once",
         {paint(a, 1), present(a), present(std::nullopt)},
         {a},
         {{2, 3, 1}, {11, 7, 1}, {12, 7, 0}, {1, 3, 0}}},
        {"two writes before a present are shown together",
         {paint(a, 1), paint(b, 2), present(PixelRect::unite(a, b))},
         {a, b},
         {}},
        // Each copy after a swap also covers the previous frame's rectangles, so the second
        // picture, which got only A, is shown with A, B and C, and nothing between them.
        {"the back picture catches up with what the front got",
         {paint(a, 1), present(a), paint(b, 2), present(b), paint(c, 3), present(c)},
         {a, b, c},
         {{2, 3, 1}, {30, 20, 2}, {63, 47, 3}}},
        {"a frame's spread rectangles are caught up one by one",
         {paint(a, 1), paint(c, 2), present(PixelRect::unite(a, c)), paint(b, 3), present(b)},
         {a, b, c},
         {{2, 3, 1}, {60, 44, 2}, {30, 20, 3}, {20, 20, 0}}},
        // A frame whose rectangles cover at least half of their bounding box is caught up
        // as that box, in one copy; one that covers less, one rectangle at a time.
        {"rectangles covering half of their box are caught up as the box",
         {paint({0, 0, 10, 10}, 1), paint({30, 0, 10, 10}, 2), present(PixelRect{0, 0, 40, 10}), paint(c, 3),
          present(c)},
         {{0, 0, 40, 10}, c},
         {{20, 5, 200}, {39, 9, 2}}},
        {"rectangles covering less than half of their box are caught up one by one",
         {paint({0, 0, 10, 10}, 1), paint({31, 0, 10, 10}, 2), present(PixelRect{0, 0, 41, 10}), paint(c, 3),
          present(c)},
         {{0, 0, 10, 10}, {31, 0, 10, 10}, c},
         {{20, 5, 0}, {40, 9, 2}}},
        {"a later write over the same place wins",
         {paint(a, 1), present(a), paint({4, 4, 2, 2}, 2), present(PixelRect{4, 4, 2, 2}),
          paint({5, 5, 1, 1}, 3), present(PixelRect{5, 5, 1, 1})},
         {a},
         {{4, 4, 2}, {5, 5, 3}, {2, 3, 1}}},
        {"a rectangle past the right and bottom edges is clipped",
         {paint({60, 40, 10, 10}, 1), present(PixelRect{60, 40, 4, 8})},
         {{60, 40, 4, 8}},
         {{63, 47, 1}}},
        {"a rectangle past the left and top edges is clipped",
         {paint({-5, -5, 10, 10}, 1), present(PixelRect{0, 0, 5, 5})},
         {{0, 0, 5, 5}},
         {{0, 0, 1}, {4, 4, 1}}},
        {"rectangles wholly outside or empty change nothing",
         {paint({W, 0, 5, 5}, 1), paint({0, H, 5, 5}, 1), paint({-10, -10, 10, 10}, 1),
          paint({5, 5, 0, 4}, 1), paint({5, 5, 4, -1}, 1), present(std::nullopt)},
         {},
         {{0, 0, 0}}},
        // Only the painted rectangle and what the back picture lacks are copied: a change
        // of the desktop elsewhere, never written, does not appear.
        {"a copy touches only the painted area and the catch-up",
         {paint(a, 1), present(a), paintSilently({50, 2, 4, 4}, 9), paint(b, 2), present(b),
          paint({0, 40, 2, 2}, 3), present(PixelRect{0, 40, 2, 2})},
         {},
         {{2, 3, 1}, {30, 20, 2}, {0, 40, 3}, {50, 2, 0}, {53, 5, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto framebuffer = Framebuffer::create(W, H);
        ASSERT_NE(framebuffer, nullptr);
        DesktopPicture desktop(W, H);
        desktop.paint({0, 0, W, H}, 200);  // what the library shows before any paint
        bool silent = false;
        const PixelBuffer* shownSurface = &framebuffer->surface();
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& step = c.steps[i];
            switch (step.op) {
                case Step::paint:
                    desktop.paint(step.rect, step.tag);
                    framebuffer->write(desktop.source(), step.rect);
                    break;
                case Step::paintSilently:
                    desktop.paint(step.rect, step.tag);
                    silent = true;
                    break;
                case Step::present: {
                    const auto shown = framebuffer->present();
                    ASSERT_EQ(shown.has_value(), step.shownChanged.has_value());
                    if (!shown) {
                        EXPECT_EQ(&framebuffer->surface(), shownSurface);
                        break;
                    }
                    EXPECT_EQ(shown->changed, *step.shownChanged);
                    EXPECT_NE(shown->surface, shownSurface) << "a swap shows the other picture";
                    EXPECT_EQ(shown->surface, &framebuffer->surface());
                    shownSurface = shown->surface;
                    break;
                }
            }
        }
        const auto front = frontPixels(*framebuffer);
        if (!silent) {
            EXPECT_EQ(mismatches(front, W, H, desktop, c.shown), 0u);
        }
        for (const auto& probe : c.probes) {
            const uint32_t expected = probe.tag == 0 ? 0 : paintedPixel(probe.tag, probe.x, probe.y);
            EXPECT_EQ(front[static_cast<size_t>(probe.y * W + probe.x)], expected)
                << "at " << probe.x << ", " << probe.y;
        }
    }
}

TEST(FramebufferTest, AFrameOfMoreRectanglesThanListedIsCaughtUpAsItsBox) {
    // One-pixel rectangles on a grid: as a list they cover a small part of their box.
    for (const size_t count : {Framebuffer::listedRects, Framebuffer::listedRects + 1}) {
        SCOPED_TRACE(std::to_string(count) + " rectangles");
        auto framebuffer = Framebuffer::create(W, H);
        ASSERT_NE(framebuffer, nullptr);
        DesktopPicture desktop(W, H);
        desktop.paint({0, 0, W, H}, 200);
        std::vector<PixelRect> frame;
        for (size_t i = 0; i < count; ++i) {
            frame.push_back({static_cast<int64_t>(i % 16) * 4, static_cast<int64_t>(i / 16) * 4, 1, 1});
        }
        for (const auto& rect : frame) {
            desktop.paint(rect, 1);
            framebuffer->write(desktop.source(), rect);
        }
        ASSERT_TRUE(framebuffer->present());
        const PixelRect later{0, 40, 2, 2};
        desktop.paint(later, 2);
        framebuffer->write(desktop.source(), later);
        ASSERT_TRUE(framebuffer->present());

        std::vector<PixelRect> shown = frame;
        shown.push_back(later);
        if (count > Framebuffer::listedRects) {
            shown.push_back({0, 0, 61, static_cast<int64_t>((count - 1) / 16) * 4 + 1});
        }
        EXPECT_EQ(mismatches(frontPixels(*framebuffer), W, H, desktop, shown), 0u);
    }
}

TEST(FramebufferTest, ReadsOnlyWithinTheSourcePicture) {
    // A frame buffer larger than the picture it copies from (one left in place when a
    // smaller one could not be made) reads nothing outside that picture; the sanitizer
    // sees any read past the source's last row.
    auto framebuffer = Framebuffer::create(W, H);
    ASSERT_NE(framebuffer, nullptr);
    DesktopPicture large(W, H);
    large.paint({0, 0, W, H}, 1);
    framebuffer->write(large.source(), {0, 0, W, H});
    ASSERT_TRUE(framebuffer->present());

    const std::vector<uint8_t> small(static_cast<size_t>(20 * 4 * 10), 0x7f);
    const PixelSource source{small.data(), 20 * 4, 20, 10};
    framebuffer->write(source, {0, 0, W, H});
    const auto shown = framebuffer->present();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->changed, (PixelRect{0, 0, 20, 10}));
    const auto front = frontPixels(*framebuffer);
    EXPECT_EQ(front[0], 0x7f7f7f7fu);
    EXPECT_EQ(front[9 * W + 19], 0x7f7f7f7fu);
    // The catch-up of the rest is left out: this picture never had it, and stays black.
    EXPECT_EQ(front[10 * W], 0u);
    EXPECT_EQ(front[20], 0u);
}

TEST(FramebufferTest, InvalidSourcesCopyNothing) {
    auto framebuffer = Framebuffer::create(8, 8);
    ASSERT_NE(framebuffer, nullptr);
    const std::vector<uint8_t> bytes(8 * 4 * 8, 0xff);
    const PixelSource cases[] = {
        {nullptr, 32, 8, 8},       {bytes.data(), 31, 8, 8},  // a row does not fit the stride
        {bytes.data(), 32, -1, 8}, {bytes.data(), 32, 8, -1}, {bytes.data(), 32, 0, 0},
    };
    for (const auto& source : cases) framebuffer->write(source, {0, 0, 8, 8});
    EXPECT_FALSE(framebuffer->present());
}

// The pictures as the display would see them over a frame buffer's life: the front after
// each present, and the rectangle each present announced.
struct Shown {
    std::vector<std::vector<uint32_t>> fronts;
    std::vector<std::optional<PixelRect>> changed;
};

enum class Calls {
    eachThenPresent,   // one write per rectangle, then present()
    batchThenPresent,  // one write of the frame, then present()
    oneCall,           // writeAndPresent() of the frame
};

// Paints `frames` into a desktop of width × height and writes each frame into a new frame
// buffer with `calls`, presenting after each frame. After each present, the front picture
// must hold the desktop wherever any frame so far painted; elsewhere the desktop as it
// was first or black, as a catch-up may copy more than was painted.
Shown playFrames(int64_t width, int64_t height, const std::vector<std::vector<PixelRect>>& frames,
                 Calls calls) {
    auto framebuffer = Framebuffer::create(width, height);
    EXPECT_NE(framebuffer, nullptr);
    if (!framebuffer) return {};
    DesktopPicture desktop(width, height);
    desktop.paint({0, 0, width, height}, 200);
    const DesktopPicture first = desktop;
    std::vector<bool> painted(static_cast<size_t>(width * height));
    Shown shown;
    uint32_t tag = 1;
    for (const auto& frame : frames) {
        for (const auto& rect : frame) {
            desktop.paint(rect, tag++ % 199 + 1);
            const auto inside = PixelRect::intersect(rect, {0, 0, width, height});
            for (int64_t y = inside ? inside->y : 0; inside && y < inside->maxY(); ++y) {
                for (int64_t x = inside->x; x < inside->maxX(); ++x)
                    painted[static_cast<size_t>(y * width + x)] = true;
            }
        }
        std::optional<Framebuffer::Presentation> presented;
        switch (calls) {
            case Calls::eachThenPresent:
                for (const auto& rect : frame) framebuffer->write(desktop.source(), rect);
                presented = framebuffer->present();
                break;
            case Calls::batchThenPresent:
                framebuffer->write(desktop.source(), frame);
                presented = framebuffer->present();
                break;
            case Calls::oneCall: presented = framebuffer->writeAndPresent(desktop.source(), frame); break;
        }
        shown.changed.push_back(presented ? std::optional(presented->changed) : std::nullopt);
        shown.fronts.push_back(frontPixels(*framebuffer));
        size_t wrong = 0;
        for (int64_t y = 0; y < height; ++y) {
            for (int64_t x = 0; x < width; ++x) {
                const uint32_t pixel = shown.fronts.back()[static_cast<size_t>(y * width + x)];
                const bool fine = painted[static_cast<size_t>(y * width + x)]
                                      ? pixel == desktop.at(x, y)
                                      : pixel == 0 || pixel == first.at(x, y);
                if (!fine) ++wrong;
            }
        }
        EXPECT_EQ(wrong, 0u) << "after frame " << shown.fronts.size();
    }
    return shown;
}

// Every way of writing `frames` shows the same pictures and announces the same rectangles.
void expectTheSameShown(int64_t width, int64_t height, const std::vector<std::vector<PixelRect>>& frames) {
    const Shown single = playFrames(width, height, frames, Calls::eachThenPresent);
    for (const Calls calls : {Calls::batchThenPresent, Calls::oneCall}) {
        SCOPED_TRACE(calls == Calls::oneCall ? "writeAndPresent" : "batch then present");
        const Shown other = playFrames(width, height, frames, calls);
        EXPECT_EQ(other.changed, single.changed);
        EXPECT_EQ(other.fronts, single.fronts);
    }
}

TEST(FramebufferTest, ABatchWritesWhatOneWriteEachWould) {
    // Odd sizes, so rows end inside the stride's padding and rectangles meet every edge.
    struct BatchCase {
        const char* name;
        int64_t width;
        int64_t height;
        std::vector<std::vector<PixelRect>> frames;
    };
    const std::vector<BatchCase> cases = {
        {"later rectangles inside the catch-up, beside it and across it",
         37,
         23,
         {{{1, 1, 10, 10}},
          {{20, 5, 5, 5}, {2, 2, 3, 3}, {1, 1, 10, 10}, {8, 8, 20, 2}},
          {{0, 0, 1, 1}, {36, 22, 1, 1}, {30, 0, 7, 23}}}},
        {"rectangles clipped at every edge, outside and empty ones skipped, also first",
         17,
         9,
         {{{-3, -3, 5, 5}, {15, 7, 10, 10}, {17, 0, 3, 3}, {0, 9, 2, 2}, {4, 4, 0, 3}},
          {{40, 40, 2, 2}, {5, 5, 3, -1}, {16, 0, 4, 20}},
          {{-100, 2, 200, 1}}}},
        {"a frame of nothing but rectangles outside shows nothing new",
         5,
         3,
         {{{0, 0, 5, 3}}, {{5, 0, 1, 1}, {0, 3, 1, 1}, {-1, -1, 1, 1}}, {{2, 1, 1, 1}}}},
        {"one pixel", 1, 1, {{{0, 0, 1, 1}, {0, 0, 1, 1}}, {{-1, -1, 3, 3}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectTheSameShown(c.width, c.height, c.frames);
    }

    // Many frames of many rectangles anywhere, some past the edges: a fault in which
    // rectangles the batch skips shows as a pixel the display never gets.
    std::mt19937 random(17);
    std::uniform_int_distribution<int64_t> place(-8, 70);
    std::uniform_int_distribution<int64_t> side(0, 24);
    std::uniform_int_distribution<int> count(1, 12);
    std::vector<std::vector<PixelRect>> frames(40);
    for (auto& frame : frames) {
        frame.resize(static_cast<size_t>(count(random)));
        for (auto& rect : frame) rect = {place(random), place(random), side(random), side(random)};
    }
    {
        SCOPED_TRACE("random rectangles");
        expectTheSameShown(61, 45, frames);
    }

    // Frames of small rectangles spread over the picture, as a list or, past the bound,
    // as their box; often repainting the places of the frame before, in the same order,
    // after one or two others, or under one large rectangle, which the catch-up then
    // leaves to the frame's own copies.
    std::uniform_int_distribution<int> pattern(0, 4);
    std::uniform_int_distribution<size_t> many(1, Framebuffer::listedRects + 8);
    std::uniform_int_distribution<int64_t> small(0, 3);
    std::vector<std::vector<PixelRect>> spread(60);
    for (size_t i = 0; i < spread.size(); ++i) {
        auto& frame = spread[i];
        const int kind = i == 0 ? 0 : pattern(random);
        if (kind >= 1 && kind <= 3) {
            for (int extra = 0; extra < kind - 1; ++extra) {
                frame.push_back({place(random), place(random), small(random) + 1, small(random) + 1});
            }
            frame.insert(frame.end(), spread[i - 1].begin(), spread[i - 1].end());
            if (frame.size() > Framebuffer::listedRects + 8) frame.resize(Framebuffer::listedRects);
        } else if (kind == 4) {
            frame = {{place(random) / 2, place(random) / 2, 40, 30}};
        } else {
            frame.resize(many(random));
            for (auto& rect : frame) rect = {place(random), place(random), small(random), small(random)};
        }
    }
    {
        SCOPED_TRACE("spread rectangles");
        expectTheSameShown(61, 45, spread);
    }
}

TEST(FramebufferTest, CopiesLeaveTheRowPaddingAlone) {
    // 17 pixels make 68 bytes of a 128-byte row: nothing may land in the other 60, where a
    // copy of the wrong length would go unseen by the sanitizer.
    constexpr int64_t width = 17;
    constexpr int64_t height = 5;
    auto framebuffer = Framebuffer::create(width, height);
    ASSERT_NE(framebuffer, nullptr);
    DesktopPicture desktop(width, height);
    desktop.paint({0, 0, width, height}, 7);
    const PixelRect frame[] = {{0, 0, width, height}, {16, 4, 5, 5}, {-2, 0, 3, 5}};
    for (int round = 0; round < 2; ++round) {
        framebuffer->write(desktop.source(), frame);
        ASSERT_TRUE(framebuffer->present());
        framebuffer->withPixels([&](const uint8_t* pixels, size_t stride) {
            ASSERT_EQ(stride, 128u);
            for (int64_t y = 0; y < height; ++y) {
                const uint8_t* row = pixels + static_cast<size_t>(y) * stride;
                for (size_t byte = static_cast<size_t>(width) * 4; byte < stride; ++byte) {
                    ASSERT_EQ(row[byte], 0) << "row " << y << " byte " << byte;
                }
            }
        });
        EXPECT_EQ(mismatches(frontPixels(*framebuffer), width, height, desktop, {{0, 0, width, height}}), 0u);
    }
}

TEST(FramebufferTest, AReaderKeepsCopiesOutOfItsPictureAfterASwap) {
    for (const bool oneCall : {false, true}) {
        SCOPED_TRACE(oneCall ? "writeAndPresent" : "write, then present");
        auto framebuffer = Framebuffer::create(8, 8);
        ASSERT_NE(framebuffer, nullptr);
        DesktopPicture desktop(8, 8);
        desktop.paint({0, 0, 8, 8}, 1);
        framebuffer->write(desktop.source(), {0, 0, 8, 8});
        ASSERT_TRUE(framebuffer->present());

        std::atomic<bool> reading{false};
        std::atomic<bool> writing{false};
        std::atomic<bool> written{false};
        std::thread writer;
        framebuffer->withPixels([&](const uint8_t* pixels, size_t) {
            writer = std::thread([&] {
                while (!reading) std::this_thread::yield();
                // The picture being read becomes the back one, and the next copy is due in it.
                desktop.paint({0, 0, 8, 8}, 2);
                if (oneCall) {
                    if (!framebuffer->writeAndPresent(desktop.source(), {0, 0, 8, 8})) return;
                } else {
                    framebuffer->write(desktop.source(), {0, 0, 8, 8});
                    if (!framebuffer->present()) return;
                }
                writing = true;
                if (oneCall) {
                    (void)framebuffer->writeAndPresent(desktop.source(), {0, 0, 8, 8});
                } else {
                    framebuffer->write(desktop.source(), {0, 0, 8, 8});
                }
                written = true;
            });
            reading = true;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!writing && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            ASSERT_TRUE(writing);
            // A copy that did not wait for this reader would be done long before this.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_FALSE(written);
            uint32_t first = 0;
            std::memcpy(&first, pixels, 4);
            EXPECT_EQ(first, paintedPixel(1, 0, 0));
        });
        writer.join();
        EXPECT_TRUE(written);
        if (!oneCall) {
            ASSERT_TRUE(framebuffer->present());
        }
        EXPECT_EQ(frontPixels(*framebuffer)[63], paintedPixel(2, 7, 7));
    }
}

TEST(FramebufferTest, AReaderAlwaysSeesOneWholeFrame) {
    // The bridge's thread writes and presents frames while the display reads the front
    // picture over and over: a read never sees a copy under way, whichever calls write
    // the frames. Each frame repaints the whole desktop with a tag of its own, in quarters.
    constexpr int64_t width = 48;
    constexpr int64_t height = 32;
    auto framebuffer = Framebuffer::create(width, height);
    ASSERT_NE(framebuffer, nullptr);
    DesktopPicture desktop(width, height);
    const PixelRect quarters[] = {{0, 0, 24, 16}, {24, 0, 24, 16}, {0, 16, 24, 16}, {24, 16, 24, 16}};
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (uint32_t frame = 1; frame <= 600; ++frame) {
            desktop.paint({0, 0, width, height}, frame % 250 + 1);
            switch (frame % 3) {
                case 0:
                    framebuffer->write(desktop.source(), quarters);
                    (void)framebuffer->present();
                    break;
                case 1:
                    for (const auto& quarter : quarters) framebuffer->write(desktop.source(), quarter);
                    (void)framebuffer->present();
                    break;
                default: (void)framebuffer->writeAndPresent(desktop.source(), quarters); break;
            }
        }
        done = true;
    });
    size_t reads = 0;
    size_t torn = 0;
    while (!done || reads == 0) {
        framebuffer->withPixels([&](const uint8_t* pixels, size_t stride) {
            uint32_t corner = 0;
            std::memcpy(&corner, pixels, 4);
            const uint32_t tag = corner >> 24;  // 0: the black picture before the first frame
            for (int64_t y = 0; y < height; ++y) {
                for (int64_t x = 0; x < width; ++x) {
                    uint32_t pixel = 0;
                    std::memcpy(&pixel, pixels + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4,
                                4);
                    if (pixel != (tag == 0 ? 0 : paintedPixel(tag, x, y))) ++torn;
                }
            }
        });
        ++reads;
    }
    writer.join();
    EXPECT_EQ(torn, 0u) << "over " << reads << " reads";
}

TEST(FramebufferTest, WithPixelsReturnsTheResultAndPassesErrorsThrough) {
    auto framebuffer = Framebuffer::create(4, 4);
    ASSERT_NE(framebuffer, nullptr);
    EXPECT_EQ(framebuffer->withPixels([](const uint8_t*, size_t stride) { return stride * 2; }), 128u);
    EXPECT_THROW(framebuffer->withPixels(
                     [](const uint8_t*, size_t) -> int { throw std::runtime_error("reader failed"); }),
                 std::runtime_error);
}

}  // namespace
}  // namespace pelmora
