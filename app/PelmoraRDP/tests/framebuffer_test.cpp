#include "framebuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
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
        // Each copy after a swap also covers the previous frame's rectangle, so the second
        // picture, which got only A, is shown with A and the area spanning B and C.
        {"the back picture catches up with what the front got",
         {paint(a, 1), present(a), paint(b, 2), present(b), paint(c, 3), present(c)},
         {a, PixelRect::unite(b, c)},
         {{2, 3, 1}, {30, 20, 2}, {63, 47, 3}}},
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
