// Scale factors, connection type, size-request layouts and pointer premultiplication.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "pelmora_shim.h"
#include "shim_rules.h"

namespace {

// The device scale has three steps: 100 below 140, 140 up to 179, and 180 from there on.
// shim_device_scale does no range check of its own, so 501 still gives 180; callers have to ask
// shim_scale_in_range first.
TEST(ScaleRules, RangeAndDeviceScale) {
    struct Case {
        uint32_t scale;
        bool in_range;
        uint32_t device;
    };
    const Case cases[] = {{0, false, 100},   {99, false, 100},         {100, true, 100}, {139, true, 100},
                          {140, true, 140},  {179, true, 140},         {180, true, 180}, {500, true, 180},
                          {501, false, 180}, {4000000000u, false, 180}};
    for (const Case& c : cases) {
        EXPECT_EQ(shim_scale_in_range(c.scale), c.in_range) << c.scale;
        EXPECT_EQ(shim_device_scale(c.scale), c.device) << c.scale;
    }
}

// Only 1 and 2 have a type of their own; 0 and unknown values, negative ones included, fall back
// to 7.
TEST(QualityRules, ConnectionType) {
    const std::pair<int32_t, uint32_t> cases[] = {{0, 7},  {1, 6},         {2, 1},        {3, 7},
                                                  {-1, 7}, {INT32_MIN, 7}, {INT32_MAX, 7}};
    for (auto [quality, type] : cases) EXPECT_EQ(shim_connection_type(quality), type) << quality;
}

// Width is rounded down to an even number before the limits of 200 and 8192 are applied, so 8193
// passes as 8192 while 8194 is refused. Height is not rounded, so 8193 is refused there. A scale
// out of range does not refuse the request: 50 and 600 both send 100 for desktop and device.
TEST(SizeRequest, LayoutFromTable) {
    struct Case {
        uint32_t width, height, scale;
        bool sent;
        uint32_t sent_width, desktop_scale, device_scale;
    };
    const Case cases[] = {
        {199, 600, 100, false, 0, 0, 0},        {600, 199, 100, false, 0, 0, 0},
        {200, 200, 100, true, 200, 100, 100},   {8193, 4000, 100, true, 8192, 100, 100},
        {8194, 4000, 100, false, 0, 0, 0},      {4000, 8193, 100, false, 0, 0, 0},
        {1281, 800, 250, true, 1280, 250, 180}, {1280, 800, 50, true, 1280, 100, 100},
        {1280, 800, 600, true, 1280, 100, 100}, {1280, 800, 139, true, 1280, 139, 100},
        {1280, 800, 140, true, 1280, 140, 140}, {1280, 800, 180, true, 1280, 180, 180},
        {201, 8192, 100, true, 200, 100, 100},
    };
    for (const Case& c : cases) {
        DISPLAY_CONTROL_MONITOR_LAYOUT layout{};
        const bool sent = shim_size_layout(c.width, c.height, c.scale, &layout);
        ASSERT_EQ(sent, c.sent) << c.width << "x" << c.height;
        // A refused size has no layout to check; the zeros in those rows are fillers.
        if (!sent) continue;
        EXPECT_EQ(layout.Flags, 1u);
        EXPECT_EQ(layout.Left, 0);
        EXPECT_EQ(layout.Top, 0);
        EXPECT_EQ(layout.Width, c.sent_width);
        EXPECT_EQ(layout.Height, c.height);
        EXPECT_EQ(layout.PhysicalWidth, 0u);
        EXPECT_EQ(layout.PhysicalHeight, 0u);
        EXPECT_EQ(layout.Orientation, 0u);
        EXPECT_EQ(layout.DesktopScaleFactor, c.desktop_scale) << c.scale;
        EXPECT_EQ(layout.DeviceScaleFactor, c.device_scale) << c.scale;
    }
}

// Each colour becomes colour * alpha / 255, rounded down, and alpha stays. At alpha 254, 127 gives
// 126.5 and so 126, and 1 gives 0.
TEST(PointerPixels, Premultiply) {
    struct Case {
        std::array<uint8_t, 4> in, out;
    };
    const Case cases[] = {{{200, 100, 50, 128}, {100, 50, 25, 128}},
                          {{200, 100, 50, 0}, {0, 0, 0, 0}},
                          {{200, 100, 50, 255}, {200, 100, 50, 255}},
                          {{255, 255, 255, 1}, {1, 1, 1, 1}},
                          {{254, 1, 127, 254}, {253, 0, 126, 254}}};
    std::vector<uint8_t> pixels;
    for (const Case& c : cases) pixels.insert(pixels.end(), c.in.begin(), c.in.end());
    // All rows go through in one call; the count is in pixels, not bytes.
    shim_premultiply_rgba(pixels.data(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++)
        for (size_t k = 0; k < 4; k++)
            EXPECT_EQ(pixels[i * 4 + k], cases[i].out[k]) << "pixel " << i << " byte " << k;
}

}  // namespace
