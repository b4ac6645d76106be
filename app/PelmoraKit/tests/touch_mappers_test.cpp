/*
 * Pins down how touches become remote mouse input and when a lost session is reconnected. The
 * trackpad mapper holds a cursor that pans move from where it stands, while the direct mapper
 * turns a point in the view into a desktop pixel through the fitted picture. Whole lists of inputs
 * are compared, so their order and number count as much as their values. Several tests keep one
 * object throughout, so a later expectation builds on the calls before it.
 */
#include "direct_mapper.h"
#include "resume_policy.h"
#include "support/input_printers.h"
#include "touch_mode.h"
#include "trackpad_mapper.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace PelmoraKit {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr int64_t int64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t int64Min = std::numeric_limits<int64_t>::min();

using Inputs = std::vector<pelmora::RdpInput>;

pelmora::RdpInput move(int64_t x, int64_t y) { return pelmora::RdpInput::mouseMove(x, y); }
pelmora::RdpInput down(pelmora::MouseButton b, int64_t x, int64_t y) {
    return pelmora::RdpInput::mouseButton(b, true, x, y);
}
pelmora::RdpInput up(pelmora::MouseButton b, int64_t x, int64_t y) {
    return pelmora::RdpInput::mouseButton(b, false, x, y);
}
constexpr pelmora::MouseButton left = pelmora::MouseButton::left;
constexpr pelmora::MouseButton right = pelmora::MouseButton::right;

TEST(TouchModeTest, TextValuesRoundTripAndOthersGiveNothing) {
    EXPECT_EQ(allTouchModes, (std::array{TouchMode::trackpad, TouchMode::direct}));
    EXPECT_EQ(touchModeText(TouchMode::trackpad), "trackpad");
    EXPECT_EQ(touchModeText(TouchMode::direct), "direct");
    for (const TouchMode mode : allTouchModes) EXPECT_EQ(touchModeFromText(touchModeText(mode)), mode);
    // Near misses: the text must match exactly, with no folding of case and no trimming of the
    // trailing space.
    for (const char* text : {"mouse", "Trackpad", "direct ", ""})
        EXPECT_FALSE(touchModeFromText(text)) << text;
}

TEST(TrackpadMapperTest, CursorStartsAtTheMiddlePixel) {
    // An even size takes the upper of its two middle pixels, so 1920 gives 960 and not 959; an odd
    // one has an exact middle, so 1281 gives 640. A desktop without pixels still puts the cursor
    // at 0, 0.
    const struct {
        SizeF desktop;
        PointF cursor;
    } cases[] = {
        {{1920, 1080}, {960, 540}},
        {{1281, 801}, {640, 400}},
        {{1, 1}, {0, 0}},
        {{0, 0}, {0, 0}},
    };
    for (const auto& c : cases) {
        const TrackpadMapper mapper(c.desktop, 1);
        EXPECT_EQ(mapper.cursor(), c.cursor) << c.desktop.width << "x" << c.desktop.height;
        EXPECT_EQ(mapper.scrollScale(), 4.0);
    }
}

TEST(TrackpadMapperTest, OneFingerPansMoveTheCursorInsideTheDesktop) {
    TrackpadMapper mapper({1920, 1080}, 1.5);
    // The distance is multiplied by the speed: 960 + 10 × 1.5 = 975 and 540 − 4 × 1.5 = 534.
    EXPECT_EQ(mapper.pan(10, -4, 1), Inputs{move(975, 534)});
    EXPECT_EQ(mapper.cursor(), (PointF{975, 534}));
    // Fractions stay in the cursor and are cut off in what is sent.
    EXPECT_EQ(mapper.pan(0.5, 0.5, 0), Inputs{move(975, 534)});
    // 0.5 × 1.5 = 0.75 was added although the pixel sent stayed the same, so slow pans are not
    // lost. A finger count of 0 moves the cursor as 1 does.
    EXPECT_EQ(mapper.cursor(), (PointF{975.75, 534.75}));
    // The cursor stops at the last pixel, size − 1, and not at the size.
    EXPECT_EQ(mapper.pan(5000, 5000, 1), Inputs{move(1919, 1079)});
    EXPECT_EQ(mapper.pan(-5000, -5000, 1), Inputs{move(0, 0)});

    mapper.setSpeed(1);
    EXPECT_EQ(mapper.pan(1919, 700, 1), Inputs{move(1919, 700)});
    // Shrinking the desktop pulls the cursor back to the new last pixel: 1919 becomes 799 and 700
    // becomes 599.
    mapper.resize({800, 600});
    EXPECT_EQ(mapper.cursor(), (PointF{799, 599}));
    EXPECT_EQ(mapper.desktop(), (SizeF{800, 600}));
    // A desktop of size zero leaves 0, 0 as the one position, yet a pan still sends a move there.
    // A size that is not finite, tested further down, sends nothing.
    mapper.resize({0, 0});
    EXPECT_EQ(mapper.cursor(), (PointF{0, 0}));
    EXPECT_EQ(mapper.pan(50, 50, 1), Inputs{move(0, 0)});
}

TEST(TrackpadMapperTest, TwoFingerPansScrollWithRoundedAmounts) {
    // The amount is distance × scale, rounded, with the horizontal sign turned round: 0.2 × 4 =
    // 0.8 gives −1 across and 1 down. 0.1 × 4 = 0.4 rounds to 0 on both axes, and then no input is
    // sent at all. The cursor speed of 1.5 plays no part.
    const struct {
        double dx, dy, scale;
        int fingers;
        std::optional<pelmora::RdpInput> expected;
    } cases[] = {
        {0.1, 0.1, 4, 2, std::nullopt},
        {0.2, 0.2, 4, 2, pelmora::RdpInput::wheel(-1, 1, 960, 540)},
        {0.125, -0.125, 4, 2, pelmora::RdpInput::wheel(-1, -1, 960, 540)},  // halves go away from zero
        {-0.375, 0.375, 4, 3, pelmora::RdpInput::wheel(2, 2, 960, 540)},
        {0, -30, 4, 2, pelmora::RdpInput::wheel(0, -120, 960, 540)},
        {0, 0, 4, 2, std::nullopt},
        {3, 3, 0, 2, std::nullopt},
        {1, 0, 120, 2, pelmora::RdpInput::wheel(-120, 0, 960, 540)},
    };
    for (const auto& c : cases) {
        TrackpadMapper mapper({1920, 1080}, 1.5);
        mapper.setScrollScale(c.scale);
        const Inputs expected = c.expected ? Inputs{*c.expected} : Inputs{};
        EXPECT_EQ(mapper.pan(c.dx, c.dy, c.fingers), expected)
            << c.dx << ", " << c.dy << " scale " << c.scale;
        // Scrolling reports the cursor's position but does not move it.
        EXPECT_EQ(mapper.cursor(), (PointF{960, 540}));
    }
}

TEST(TrackpadMapperTest, TapsAndDragsPressButtonsAtTheCursor) {
    TrackpadMapper mapper({1920, 1080}, 1);
    (void)mapper.pan(-460, -40, 1);
    // The pan before this moved the cursor from 960, 540 to 500, 500. Two and three fingers press
    // the right button, one and zero the left.
    EXPECT_EQ(mapper.tap(2), (Inputs{down(right, 500, 500), up(right, 500, 500)}));
    EXPECT_EQ(mapper.tap(3), (Inputs{down(right, 500, 500), up(right, 500, 500)}));
    EXPECT_EQ(mapper.tap(1), (Inputs{down(left, 500, 500), up(left, 500, 500)}));
    EXPECT_EQ(mapper.tap(0), (Inputs{down(left, 500, 500), up(left, 500, 500)}));
    EXPECT_EQ(mapper.longPress(), (Inputs{down(right, 500, 500), up(right, 500, 500)}));
    // A drag comes in two halves, with the button held in between, so a press here is matched by
    // the release from endDrag().
    EXPECT_EQ(mapper.beginDrag(), Inputs{down(left, 500, 500)});
    EXPECT_EQ(mapper.endDrag(), Inputs{up(left, 500, 500)});
}

// Values that are not finite give no input and leave the cursor alone; finite values too
// large for the wire saturate instead of overflowing.
TEST(TrackpadMapperTest, NonFiniteValuesGiveNothingAndHugeOnesSaturate) {
    TrackpadMapper mapper({1920, 1080}, 1);
    // Each axis is made bad by itself, for moving (one finger) and for scrolling (two), so the
    // good axis must not get through alone.
    for (const double bad : {nan, inf, -inf}) {
        for (const int fingers : {1, 2}) {
            EXPECT_EQ(mapper.pan(bad, 1, fingers), Inputs{}) << bad;
            EXPECT_EQ(mapper.pan(1, bad, fingers), Inputs{}) << bad;
        }
    }
    EXPECT_EQ(mapper.cursor(), (PointF{960, 540}));

    mapper.setSpeed(nan);
    EXPECT_EQ(mapper.pan(1, 1, 1), Inputs{});
    mapper.setSpeed(inf);
    EXPECT_EQ(mapper.pan(0, 0, 1), Inputs{});  // ∞ × 0 is not a number
    mapper.setScrollScale(nan);
    EXPECT_EQ(mapper.pan(1, 1, 2), Inputs{});
    // A NaN stored in the cursor would stay in every later sum, so the refused pans must not have
    // touched it.
    EXPECT_EQ(mapper.cursor(), (PointF{960, 540}));

    // With an unknown width there is no pixel to press at, so taps, drags and pans stay silent
    // until a finite size arrives, even once the speed is finite again.
    mapper.resize({nan, 1080});
    EXPECT_EQ(mapper.tap(1), Inputs{});
    EXPECT_EQ(mapper.beginDrag(), Inputs{});
    mapper.setSpeed(1);
    EXPECT_EQ(mapper.pan(1, 1, 1), Inputs{});
    mapper.resize({1920, 1080});
    // 960, 540 is both where the cursor stood before and the middle of the desktop, so this does
    // not tell which of the two a mapper returns to.
    EXPECT_EQ(mapper.tap(1), (Inputs{down(left, 960, 540), up(left, 960, 540)}));

    const TrackpadMapper unknownDesktop({inf, nan}, 1);
    EXPECT_EQ(unknownDesktop.cursor(), (PointF{0, 0}));
    EXPECT_EQ(unknownDesktop.longPress(), Inputs{});

    // 10 × 1e308 overflows a double to infinity, but it comes from finite values and is treated as
    // merely huge: the cursor lands on the right and top edges.
    mapper.setSpeed(1e308);
    EXPECT_EQ(mapper.pan(10, -10, 1), Inputs{move(1919, 0)});
    mapper.setScrollScale(4);
    // 4e300 is far outside int64, so each amount saturates; the turned horizontal sign makes the
    // first one the minimum.
    EXPECT_EQ(mapper.pan(1e300, 1e300, 2), Inputs{pelmora::RdpInput::wheel(int64Min, int64Max, 1919, 0)});

    // The middle of this desktop, 5e29 and 2e30, is itself beyond int64 (about 9.2e18), so a plain
    // tap has to saturate too.
    TrackpadMapper vast({1e30, 4e30}, 1);
    EXPECT_EQ(vast.tap(1), (Inputs{down(left, int64Max, int64Max), up(left, int64Max, int64Max)}));
}

TEST(DirectMapperTest, TheDesktopIsFittedAndCentredInTheView) {
    const DirectMapper mapper({1000, 500}, {1920, 1080});
    const RectF picture = mapper.pictureRect();
    // The smaller ratio wins: 500 / 1080 = 0.463 against 1000 / 1920 = 0.521. The picture is then
    // 888.9 wide, and (1000 − 888.9) / 2 = 55.6 is left free on each side.
    const double scale = 500.0 / 1080.0;
    EXPECT_DOUBLE_EQ(picture.width(), 1920 * scale);
    EXPECT_DOUBLE_EQ(picture.height(), 500);
    EXPECT_NEAR(picture.width(), 888.9, 0.05);
    EXPECT_NEAR(picture.minX(), 55.6, 0.05);
    EXPECT_DOUBLE_EQ(picture.minY(), 0);

    // Here the width decides: 400 / 800 = 0.5 gives a picture of 400 by 300, with (1000 − 300) / 2
    // = 350 above it.
    const DirectMapper tall({400, 1000}, {800, 600});
    EXPECT_EQ(tall.pictureRect(), (RectF{{0, 350}, {400, 300}}));
    // A desktop with a side of 0 cannot be fitted, so the picture is the whole view.
    EXPECT_EQ(DirectMapper({1000, 500}, {0, 0}).pictureRect(), (RectF{{0, 0}, {1000, 500}}));
    EXPECT_EQ(DirectMapper({1000, 500}, {1920, 0}).pictureRect(), (RectF{{0, 0}, {1000, 500}}));
}

TEST(DirectMapperTest, ViewPointsMapToDesktopPixels) {
    // The centre works out as (500 − 55.6) / 888.9 × 1920 = 960. Points beside the picture go to
    // its nearest edge, so x = 10 gives 0 and x = 990 gives 1919. The last pixel of an axis is
    // size − 1, which is −1 on a desktop without pixels, and each point ends up there.
    const struct {
        const char* name;
        SizeF view;
        SizeF desktop;
        PointF point;
        pelmora::PixelPoint expected;
    } cases[] = {
        {"centre", {1000, 500}, {1920, 1080}, {500, 250}, {960, 540}},
        {"picture corner", {1000, 500}, {1920, 1080}, {55.6, 0}, {0, 0}},
        {"left of the picture", {1000, 500}, {1920, 1080}, {10, 250}, {0, 540}},
        {"right of the picture", {1000, 500}, {1920, 1080}, {990, 250}, {1919, 540}},
        {"outside the view", {1000, 500}, {1920, 1080}, {-50, 900}, {0, 1079}},
        {"above a letterboxed picture", {400, 1000}, {800, 600}, {200, 100}, {400, 0}},
        {"below it", {400, 1000}, {800, 600}, {399.9, 990}, {799, 599}},
        {"desktop without pixels", {1000, 500}, {0, 0}, {500, 250}, {-1, -1}},
        {"desktop without pixels, corner", {1000, 500}, {0, 0}, {0, 0}, {-1, -1}},
        {"desktop without pixels, outside", {1000, 500}, {0, 0}, {2000, -9}, {-1, -1}},
        // A view of zero width or height leaves the picture without extent: no division by
        // zero, the axes map to 0 (or −1 on a desktop without pixels).
        {"zero-width view", {0, 500}, {1920, 1080}, {0, 250}, {0, 0}},
        {"zero-height view", {1000, 0}, {1920, 1080}, {700, 0}, {0, 0}},
        {"zero view", {0, 0}, {1920, 1080}, {3, 4}, {0, 0}},
        {"zero view and desktop", {0, 0}, {0, 0}, {3, 4}, {-1, -1}},
        {"zero view, desktop of no height", {0, 0}, {1920, 0}, {3, 4}, {0, -1}},
        {"negative view", {-100, -100}, {1920, 1080}, {3, 4}, {0, 0}},
        {"point not a number", {1000, 500}, {1920, 1080}, {nan, nan}, {0, 0}},
        {"infinite point", {1000, 500}, {1920, 1080}, {inf, -inf}, {1919, 0}},
    };
    for (const auto& c : cases) {
        // desktopPoint() answers even for NaN (0) and infinity (the edges); it is the tap and drag
        // methods that refuse such points.
        EXPECT_EQ(DirectMapper(c.view, c.desktop).desktopPoint(c.point), c.expected) << c.name;
    }
}

TEST(DirectMapperTest, TapsAndDragsAreLeftButtonInputAtThePixel) {
    DirectMapper mapper({800, 600}, {1920, 1080});
    // The mapper starts with another view, so the expected pixels hold only if setView() replaces
    // the one used for mapping.
    mapper.setView({1000, 500});
    EXPECT_EQ(mapper.view(), (SizeF{1000, 500}));
    // A move to the pixel comes before the press, because the remote pointer may be somewhere
    // else.
    EXPECT_EQ(mapper.tap({500, 250}), (Inputs{move(960, 540), down(left, 960, 540), up(left, 960, 540)}));
    EXPECT_EQ(mapper.dragBegan({10, 0}), (Inputs{move(0, 0), down(left, 0, 0)}));
    EXPECT_EQ(mapper.dragMoved({500, 250}), Inputs{move(960, 540)});
    // 499 / 500 × 1080 = 1077.84 is cut to 1077, not rounded, and x = 990 lies right of the
    // picture. The release carries its position itself, so no move goes before it.
    EXPECT_EQ(mapper.dragEnded({990, 499}), Inputs{up(left, 1919, 1077)});

    // A width of 0 is still finite, so input is sent, at the 0 that such an axis maps to.
    mapper.setView({0, 500});
    EXPECT_EQ(mapper.tap({0, 250}), (Inputs{move(0, 0), down(left, 0, 0), up(left, 0, 0)}));
}

TEST(DirectMapperTest, NonFiniteValuesGiveNoInput) {
    // One bad coordinate is enough to drop the whole input, whichever axis it is on.
    const PointF badPoints[] = {{nan, 1}, {1, nan}, {inf, 1}, {1, -inf}};
    const DirectMapper mapper({1000, 500}, {1920, 1080});
    for (const PointF& p : badPoints) {
        EXPECT_EQ(mapper.tap(p), Inputs{});
        EXPECT_EQ(mapper.dragBegan(p), Inputs{});
        EXPECT_EQ(mapper.dragMoved(p), Inputs{});
        EXPECT_EQ(mapper.dragEnded(p), Inputs{});
    }
    // Each mapper has a single bad size among its four, so a check that leaves one out would show.
    const DirectMapper badSizes[] = {{{nan, 500}, {1920, 1080}},
                                     {{1000, inf}, {1920, 1080}},
                                     {{1000, 500}, {inf, 1080}},
                                     {{1000, 500}, {1920, nan}}};
    for (const DirectMapper& m : badSizes) {
        EXPECT_EQ(m.tap({500, 250}), Inputs{});
        EXPECT_EQ(m.dragBegan({500, 250}), Inputs{});
        EXPECT_EQ(m.dragMoved({500, 250}), Inputs{});
        EXPECT_EQ(m.dragEnded({500, 250}), Inputs{});
        (void)m.desktopPoint({500, 250});  // defined, whatever it gives
    }
}

// backgrounded() arms the policy. A network loss then earns one reconnect, granted either by
// sessionEnded() while active or by becameActive() when the session had ended before, and granting
// it disarms the policy.
TEST(ResumePolicyTest, OneReconnectPerTripToTheBackgroundAfterANetworkLoss) {
    ResumePolicy policy;
    EXPECT_FALSE(policy.armed());
    // Without a trip to the background a network loss is not answered with a reconnect.
    EXPECT_FALSE(policy.sessionEnded(pelmora::RdpEnd::networkLost(), true));
    EXPECT_FALSE(policy.becameActive(pelmora::RdpEnd::networkLost()));

    policy.backgrounded();
    EXPECT_TRUE(policy.armed());
    EXPECT_FALSE(policy.sessionEnded(pelmora::RdpEnd::networkLost(), false));  // not active yet
    // Another kind of end, or none at all (nullopt), neither earns the reconnect nor uses it up,
    // so the policy is still armed for the loss that follows.
    EXPECT_FALSE(policy.sessionEnded(pelmora::RdpEnd::serverEnded(), true));
    EXPECT_FALSE(policy.becameActive(pelmora::RdpEnd::serverEnded()));
    EXPECT_FALSE(policy.becameActive(std::nullopt));
    EXPECT_TRUE(policy.armed());
    EXPECT_TRUE(policy.sessionEnded(pelmora::RdpEnd::networkLost(), true));
    EXPECT_FALSE(policy.armed());
    EXPECT_FALSE(policy.sessionEnded(pelmora::RdpEnd::networkLost(), true));

    // Going to the background twice does not add up: the first becameActive() takes the one
    // reconnect, and both calls after it get none.
    policy.backgrounded();
    policy.backgrounded();
    EXPECT_TRUE(policy.becameActive(pelmora::RdpEnd::networkLost()));
    EXPECT_FALSE(policy.becameActive(pelmora::RdpEnd::networkLost()));
    EXPECT_FALSE(policy.sessionEnded(pelmora::RdpEnd::networkLost(), true));
}

}  // namespace
}  // namespace PelmoraKit
