/*
 * Pins down the plain values that pass between the application and the RDP bridge: option numbers,
 * target equality, session ends, input calls, sizes, pointer shapes and rectangles. The tests keep
 * no state between them: each builds its values, runs one conversion or comparison and checks the
 * result. Larger cases sit in tables whose rows carry input and expectation together, so a new
 * rule usually means a new row. Many rows probe limits, where a plain cast or addition would wrap
 * round.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "bridge_conversions.h"
#include "pixel_geometry.h"
#include "rdp_end.h"
#include "rdp_input.h"
#include "rdp_options.h"
#include "rdp_pointer.h"
#include "rdp_target.h"

namespace pelmora {
namespace {

// The expected number counts up from 0 while the loop walks the array, so the order of each array
// and the raw values must agree in both directions.
TEST(RdpOptionsTest, RawValuesRoundTripAndOthersGiveNothing) {
    int32_t expected = 0;
    for (auto mode : allAudioModes) {
        EXPECT_EQ(rawValue(mode), expected);
        EXPECT_EQ(audioModeFromRaw(expected), mode);
        ++expected;
    }
    expected = 0;
    for (auto preset : allQualityPresets) {
        EXPECT_EQ(rawValue(preset), expected);
        EXPECT_EQ(qualityPresetFromRaw(expected), preset);
        ++expected;
    }
    // The loops would still pass if the names swapped places together with their numbers. These
    // two lines tie a name to its number.
    EXPECT_EQ(rawValue(AudioMode::off), 2);
    EXPECT_EQ(rawValue(QualityPreset::lowBandwidth), 2);
    // Valid values are 0 to 2, so -1 and 3 are the nearest misses on either side.
    for (int32_t raw : {-1, 3, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}) {
        EXPECT_FALSE(audioModeFromRaw(raw)) << raw;
        EXPECT_FALSE(qualityPresetFromRaw(raw)) << raw;
    }
    // A set drops duplicates, so a size of 3 shows that the array lists three different modes.
    const std::unordered_set<AudioMode> modes(allAudioModes.begin(), allAudioModes.end());
    EXPECT_EQ(modes.size(), 3u);
}

TEST(RdpTargetTest, TargetsAreEqualWhenEveryFieldIs) {
    // The domain is left out on purpose, so that the base target has none.
    const RdpTarget base{.host = "127.0.0.1",
                         .port = 50123,
                         .user = "ann",
                         .password = "pw",
                         .width = 1280,
                         .height = 800,
                         .scalePercent = 100,
                         .audio = AudioMode::remote,
                         .quality = QualityPreset::best,
                         .clipboard = true,
                         .layoutId = 1033,
                         .autoReconnect = true,
                         .h264 = true};
    EXPECT_FALSE(base.domain.has_value());
    EXPECT_EQ(base, base);
    // Each variant is a copy with one field changed, so an inequality can only come from that
    // field.
    auto withDomain = base;
    withDomain.domain = "";
    EXPECT_NE(withDomain, base) << "an empty domain is not an absent one";
    auto otherPort = base;
    otherPort.port = 50124;
    EXPECT_NE(otherPort, base);
    auto otherFlag = base;
    otherFlag.h264 = false;
    EXPECT_NE(otherFlag, base);
}

// One row for RdpEnd::fromBridge: its three arguments in call order, then the end they must give.
struct EndCase {
    int32_t code;
    uint32_t lastError;
    bool stopRequested;
    RdpEnd expected;
};

// Codes 0 to 4 each choose a fixed end. Code 5 and unknown codes such as -1 and 99 become "other",
// which carries the last error and not the code itself: code 99 with error 0x2000B gives
// other(0x2000B).
TEST(RdpEndTest, BridgeEndCodesMapToEnds) {
    const EndCase cases[] = {
        {0, 0, false, RdpEnd::userStopped()},
        {1, 0x20009, false, RdpEnd::authFailed()},
        {2, 0x20016, false, RdpEnd::logonDenied()},
        {3, 0, false, RdpEnd::serverEnded()},
        {4, 0x20006, false, RdpEnd::networkLost()},
        {5, 0x20007, false, RdpEnd::other(0x20007)},
        {5, 0, false, RdpEnd::other(0)},
        {-1, 7, false, RdpEnd::other(7)},
        {99, 0x2000B, false, RdpEnd::other(0x2000B)},
        // A stop always ends as user-stopped, except an authentication failure.
        {0, 0x2000B, true, RdpEnd::userStopped()},
        {1, 0x20009, true, RdpEnd::authFailed()},
        {2, 0x20016, true, RdpEnd::userStopped()},
        {3, 0, true, RdpEnd::userStopped()},
        {4, 0, true, RdpEnd::userStopped()},
        {5, 0x20007, true, RdpEnd::userStopped()},
    };
    for (const auto& c : cases) {
        const RdpEnd end = RdpEnd::fromBridge(c.code, c.lastError, c.stopRequested);
        EXPECT_EQ(end, c.expected) << "code " << c.code << " stop " << c.stopRequested << ": got "
                                   << end.describe();
    }
    // The number inside "other" takes part in equality; without that, the table could not tell a
    // wrong error number from the right one.
    EXPECT_NE(RdpEnd::other(1), RdpEnd::other(2));
    // The description prints the number in decimal: 0x20007 is 131072 + 7 = 131079.
    EXPECT_EQ(RdpEnd::other(0x20007).describe(), "other(code: 131079)");
}

// The calls are listed in the order they must be sent; an empty list means that the input sends
// nothing.
struct InputCase {
    const char* name;
    RdpInput input;
    std::vector<BridgeInputCall> calls;
};

// A press differs from a release by the bit 0x8000: left is 0x9000 when pressed and 0x1000 when
// released. Back and forward set the first member of the mouse call to true, the other buttons
// leave it false. Positions are clamped on each axis to 0 to 65535, for buttons and wheels as well
// as moves, so (-5, 70000) becomes (0, 65535).
TEST(BridgeConversionsTest, InputBecomesBridgeCalls) {
    // Negating the largest value is well defined, while negating the smallest would overflow; the
    // cases therefore use -big as their far negative number.
    constexpr int64_t big = std::numeric_limits<int64_t>::max();
    const InputCase cases[] = {
        {"a move is clamped to the protocol's range",
         RdpInput::mouseMove(-5, 70000),
         {BridgeMouseCall{false, 0x0800, 0, 65535}}},
        {"a move inside the range is kept",
         RdpInput::mouseMove(640, 400),
         {BridgeMouseCall{false, 0x0800, 640, 400}}},
        {"left press",
         RdpInput::mouseButton(MouseButton::left, true, 1, 2),
         {BridgeMouseCall{false, 0x9000, 1, 2}}},
        {"left release",
         RdpInput::mouseButton(MouseButton::left, false, 1, 2),
         {BridgeMouseCall{false, 0x1000, 1, 2}}},
        {"right release",
         RdpInput::mouseButton(MouseButton::right, false, 3, 4),
         {BridgeMouseCall{false, 0x2000, 3, 4}}},
        {"middle press",
         RdpInput::mouseButton(MouseButton::middle, true, 0, 0),
         {BridgeMouseCall{false, 0xC000, 0, 0}}},
        {"back press goes as an extended event",
         RdpInput::mouseButton(MouseButton::back, true, 5, 6),
         {BridgeMouseCall{true, 0x8001, 5, 6}}},
        {"forward release",
         RdpInput::mouseButton(MouseButton::forward, false, big, -big),
         {BridgeMouseCall{true, 0x0002, 65535, 0}}},
        {"a wheel sends vertical first, then horizontal",
         RdpInput::wheel(120, -240, 10, 20),
         {BridgeWheelCall{true, -240, 10, 20}, BridgeWheelCall{false, 120, 10, 20}}},
        {"a vertical-only wheel", RdpInput::wheel(0, 360, 0, 0), {BridgeWheelCall{true, 360, 0, 0}}},
        {"a horizontal-only wheel keeps its sign",
         RdpInput::wheel(-120, 0, 0, 0),
         {BridgeWheelCall{false, -120, 0, 0}}},
        {"a still wheel sends nothing", RdpInput::wheel(0, 0, 1, 1), {}},
        {"wheel amounts are clamped to 32 bits",
         RdpInput::wheel(-big, big, -1, 70000),
         {BridgeWheelCall{true, std::numeric_limits<int32_t>::max(), 0, 65535},
          BridgeWheelCall{false, std::numeric_limits<int32_t>::min(), 0, 65535}}},
        {"an extended key press", RdpInput::key(0x4B, true, true), {BridgeKeyCall{0x4B, true, true}}},
        {"a key release", RdpInput::key(0x1E, false, false), {BridgeKeyCall{0x1E, false, false}}},
        {"a Unicode press", RdpInput::unicode(0x00E9, true), {BridgeUnicodeCall{0x00E9, true}}},
        {"a Unicode release", RdpInput::unicode(0xD83D, false), {BridgeUnicodeCall{0xD83D, false}}},
    };
    // Whole lists are compared, so a missing, extra or swapped call fails the case.
    for (const auto& c : cases) EXPECT_EQ(bridgeInputCalls(c.input), c.calls) << c.name;
}

// Clamping is not the same as casting: a cast would turn -1 into 4294967295 and 4294967296 into 0,
// whereas here they must become 0 and 4294967295.
TEST(BridgeConversionsTest, SizesForTheBridgeAreClampedToUnsigned32) {
    const std::pair<int64_t, uint32_t> cases[] = {
        {-1, 0},
        {0, 0},
        {1280, 1280},
        {4294967295, 4294967295u},
        {4294967296, 4294967295u},
        {std::numeric_limits<int64_t>::min(), 0},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(clampUnsigned32(in), out) << in;
}

TEST(RdpPointerTest, BridgeShapesBecomePointers) {
    // Two by three pixels at four bytes each, 24 bytes in all.
    const uint8_t pixels[2 * 3 * 4] = {100, 50, 25, 128, 0, 0, 0, 0,   1,  2,  3,  255,
                                       4,   5,  6,  255, 7, 8, 9, 255, 10, 11, 12, 255};
    // Without pixels the result is the arrow, and the hotspot passed in (1, 1) is dropped for (0,
    // 0).
    const RdpPointer arrow = RdpPointer::fromBridge(nullptr, 32, 32, 1, 1);
    EXPECT_EQ(arrow.image, nullptr);
    EXPECT_FALSE(arrow.hidden);
    EXPECT_EQ(arrow.hotspot, (PixelPoint{0, 0}));

    // One zero side is enough to hide the pointer, even though pixels are supplied. This must stay
    // distinct from the arrow, which has no image either but is not hidden.
    for (auto [w, h] : {std::pair{0u, 0u}, {0u, 3u}, {2u, 0u}}) {
        const RdpPointer hidden = RdpPointer::fromBridge(pixels, w, h, 4, 4);
        EXPECT_EQ(hidden.image, nullptr);
        EXPECT_TRUE(hidden.hidden) << w << " x " << h;
        EXPECT_EQ(hidden.hotspot, (PixelPoint{0, 0}));
    }

    const RdpPointer shape = RdpPointer::fromBridge(pixels, 2, 3, 1, 2);
    // The checks below dereference the image, so the test has to stop here if there is none.
    ASSERT_NE(shape.image, nullptr);
    EXPECT_FALSE(shape.hidden);
    EXPECT_EQ(shape.hotspot, (PixelPoint{1, 2}));
    EXPECT_EQ(shape.image->width(), 2u);
    EXPECT_EQ(shape.image->height(), 3u);
    EXPECT_EQ(shape.image->stride(), 8u);
    // Also a stopping check: the next comparison reads that many bytes from the image.
    ASSERT_EQ(shape.image->byteCount(), sizeof pixels);
    EXPECT_EQ(std::vector<uint8_t>(shape.image->pixels(), shape.image->pixels() + sizeof pixels),
              std::vector<uint8_t>(pixels, pixels + sizeof pixels));

    // Larger than any RDP pointer: no image is made, and the arrow shows instead.
    const std::vector<uint8_t> large(static_cast<size_t>(PointerImage::maxSide + 1) * 4, 0xff);
    // One pixel over the limit in width and a single row high; the buffer really holds that many
    // pixels.
    const RdpPointer tooWide = RdpPointer::fromBridge(large.data(), PointerImage::maxSide + 1, 1, 0, 0);
    EXPECT_EQ(tooWide.image, nullptr);
    EXPECT_FALSE(tooWide.hidden);
}

// The last member is empty when the two rectangles share no pixel.
struct RectCase {
    PixelRect a;
    PixelRect b;
    PixelRect united;
    std::optional<PixelRect> common;
};

// Right and bottom edges are exclusive. For {-5, -5, 10, 10} and {0, 0, 64, 48} the union runs
// from -5 to 64 and from -5 to 48, giving 69 by 53, and the common part runs from 0 to 5 on both
// axes. In the last row, max - 1 + max would overflow, so that edge stops at max.
TEST(PixelRectTest, UnionAndIntersection) {
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    const RectCase cases[] = {
        {{0, 0, 10, 10}, {5, 5, 10, 10}, {0, 0, 15, 15}, PixelRect{5, 5, 5, 5}},
        {{0, 0, 10, 10}, {20, 30, 1, 1}, {0, 0, 21, 31}, std::nullopt},
        {{0, 0, 10, 10}, {10, 0, 5, 5}, {0, 0, 15, 10}, std::nullopt},  // touching edges share no pixel
        {{0, 0, 0, 10}, {3, 4, 1, 1}, {3, 4, 1, 1}, std::nullopt},      // an empty one adds nothing
        {{0, 0, 0, 0}, {0, 0, -5, 3}, {0, 0, 0, 0}, std::nullopt},
        {{-5, -5, 10, 10}, {0, 0, 64, 48}, {-5, -5, 69, 53}, PixelRect{0, 0, 5, 5}},
        {{max - 1, 0, max, 1}, {0, 0, 1, 1}, {0, 0, max, 1}, std::nullopt},  // edges saturate
    };
    // Both argument orders are tried, since neither operation may depend on which rectangle comes
    // first.
    for (const auto& c : cases) {
        EXPECT_EQ(PixelRect::unite(c.a, c.b), c.united);
        EXPECT_EQ(PixelRect::unite(c.b, c.a), c.united);
        EXPECT_EQ(PixelRect::intersect(c.a, c.b), c.common);
        EXPECT_EQ(PixelRect::intersect(c.b, c.a), c.common);
    }
}

// An inner rectangle may share the outer one's edges: {9, 9, 1, 1} ends at 10, exactly where the
// outer one ends. In the last row, max - 2 + 5 is held at max, which is also the outer right edge,
// so it counts as contained.
TEST(PixelRectTest, ContainmentOfRectangles) {
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    const struct {
        PixelRect outer;
        PixelRect inner;
        bool contains;
    } cases[] = {
        {{0, 0, 10, 10}, {0, 0, 10, 10}, true},
        {{0, 0, 10, 10}, {2, 3, 4, 5}, true},
        {{0, 0, 10, 10}, {9, 9, 1, 1}, true},
        {{0, 0, 10, 10}, {9, 9, 2, 1}, false},  // one column past the right edge
        {{0, 0, 10, 10}, {-1, 0, 5, 5}, false},
        {{0, 0, 10, 10}, {0, 10, 1, 1}, false},      // touching the bottom edge from outside
        {{0, 0, 10, 10}, {3, 3, 0, 4}, false},       // an empty one holds no pixel to contain
        {{0, 0, 0, 10}, {0, 0, 0, 10}, false},       // nor does an empty outer one
        {{0, 0, max, 1}, {max - 2, 0, 5, 1}, true},  // both edges saturate at the same place
    };
    // The rows have no names, so the message identifies a failure by its inner rectangle.
    for (const auto& c : cases) {
        EXPECT_EQ(c.outer.contains(c.inner), c.contains)
            << c.inner.x << "," << c.inner.y << " " << c.inner.width << "x" << c.inner.height;
    }
}

}  // namespace
}  // namespace pelmora
