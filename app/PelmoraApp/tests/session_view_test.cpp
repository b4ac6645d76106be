// The session view offscreen: the picture on show, keys by their native scan code, mouse
// buttons and wheel, what is released on focus loss and ungrab, and pointer shapes.

#include <QShortcut>
#include <QTest>
#include <QWheelEvent>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/input_printers.h"
#include "support/kit_helpers.h"
#include "support/screenshots.h"
#include "support/view_fixture.h"
#include "wheel_steps.h"

namespace PelmoraApp {
namespace {
using pelmora::MouseButton;
using pelmora::PixelRect;
using pelmora::PointerImage;
using pelmora::RdpInput;
using pelmora::RdpPointer;
using PelmoraKit::ModifierPolicy;
using PelmoraKit::Scancode;

using test::rgbAt;
using test::ViewWindow;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// evdev key codes
constexpr int kA = 30, kC = 46, kQ = 16, kW = 17, kTab = 15, kLeftShift = 42, kRightShift = 54,
              kLeftCtrl = 29, kRightAlt = 100, kLeftSuper = 125, kRightSuper = 126, kCapsLock = 58,
              kLeft = 105;

// What was sent, without the pointer moves that hover events add before a click.
std::vector<RdpInput> withoutMoves(const std::vector<RdpInput>& inputs) {
    // The order of the remaining inputs is kept, so the callers can still check the exact sequence
    // of presses and releases.
    std::vector<RdpInput> kept;
    for (const auto& input : inputs) {
        if (!std::holds_alternative<RdpInput::MouseMove>(input.event)) kept.push_back(input);
    }
    return kept;
}

// These take the scan code that is sent, not the evdev code. The extended flag tells twins apart:
// 0x1D is the left Ctrl without it and the right Ctrl with it.
RdpInput down(uint16_t code, bool extended = false) { return RdpInput::key(code, extended, true); }
RdpInput up(uint16_t code, bool extended = false) { return RdpInput::key(code, extended, false); }

TEST(SessionView, TheDesktopIsDrawnFittedOnBlackAndOnlyThePaintedPartIsRedrawn) {
    ViewWindow w;
    auto framebuffer = test::solidFramebuffer(1920, 1080, 0xC03020);
    ASSERT_TRUE(framebuffer);
    // 1920x1080 in 1280x800 is scaled by two thirds to 1280x720, which leaves bars of 40 and puts
    // the picture between y 40 and 760. The samples at 38, 42 and 757 keep a little away from
    // those edges, where smoothing may mix the colours.
    w.view->show(framebuffer);
    EXPECT_EQ(w.view->desktopSize(), QSizeF(1920, 1080));
    EXPECT_TRUE(w.view->lastUpdateRect().isEmpty()) << "a new frame buffer is drawn whole";
    QImage shot = w.window.grabWindow();
    test::saveScreenshot(shot, "view-fitted");
    ASSERT_EQ(shot.size(), QSize(1280, 800));
    EXPECT_EQ(rgbAt(shot, 640, 20), 0x000000u) << "the bar above";
    EXPECT_EQ(rgbAt(shot, 640, 38), 0x000000u);
    EXPECT_EQ(rgbAt(shot, 640, 42), 0xC03020u) << "the picture, opaque although its fourth byte is 0";
    EXPECT_EQ(rgbAt(shot, 640, 757), 0xC03020u);
    EXPECT_EQ(rgbAt(shot, 640, 790), 0x000000u) << "the bar below";

    // The whole front picture turns blue, but only its top-left tenth is announced.
    test::paintFramebuffer(*framebuffer, {0, 0, 1920, 1080}, 0x2040E0);
    // 192x108 becomes 128x72 at (0, 40). One pixel more on each side, cut off at the view's left
    // edge, gives x 0 to 129 and y 39 to 113.
    w.view->show(framebuffer, PixelRect{0, 0, 192, 108});
    EXPECT_EQ(w.view->lastUpdateRect(), QRect(0, 39, 129, 74));
    shot = w.window.grabWindow();
    test::saveScreenshot(shot, "view-partial");
    // View point (60, 75) is about desktop pixel (90, 52), inside the announced part. The centre
    // is (960, 540), outside it, and must stay red although the frame buffer there is already
    // blue.
    EXPECT_EQ(rgbAt(shot, 60, 75), 0x2040E0u) << "inside the announced rectangle";
    EXPECT_EQ(rgbAt(shot, 640, 400), 0xC03020u) << "the rest still shows the picture before";

    // A frame buffer of a new size is taken whole, whatever rectangle comes with it.
    auto smaller = test::solidFramebuffer(800, 800, 0x20C040);
    // 800x800 fits at its own size with bars of 240 left and right, so x 200 is black and x 640 is
    // picture. Redrawing just the 1x1 rectangle would leave the old picture at both points.
    w.view->show(smaller, PixelRect{0, 0, 1, 1});
    shot = w.window.grabWindow();
    EXPECT_EQ(rgbAt(shot, 640, 400), 0x20C040u);
    EXPECT_EQ(rgbAt(shot, 200, 400), 0x000000u) << "bars left and right";
}

TEST(SessionView, KeysGoByTheirScanCodeThroughTheCommandAsCtrlRule) {
    struct Case {
        int evdev;
        bool cmdAsCtrl;
        Scancode sent;
    };
    const Case cases[] = {
        {kLeftSuper, true, {0x1D, false}},  // Super_L as the left Ctrl
        {kRightSuper, true, {0x1D, true}},  // Super_R as the right Ctrl
        {kLeftSuper, false, {0x5B, true}},  // the Windows keys themselves
        {kRightSuper, false, {0x5C, true}}, {kA, true, {0x1E, false}},    {kLeftShift, true, {0x2A, false}},
        {kRightAlt, true, {0x38, true}},    {kLeft, false, {0x4B, true}},
    };
    ViewWindow w;
    for (const auto& c : cases) {
        // One view serves all the cases, so the policy is set afresh before each tap; otherwise a
        // case would inherit the one before it.
        w.view->setPolicy(ModifierPolicy{.cmdAsCtrl = c.cmdAsCtrl});
        w.tap(c.evdev);
        EXPECT_THAT(w.session->takeInputs(),
                    ElementsAre(down(c.sent.code, c.sent.extended), up(c.sent.code, c.sent.extended)))
            << "evdev " << c.evdev << " cmdAsCtrl " << c.cmdAsCtrl;
        EXPECT_THAT(w.view->heldKeys(), IsEmpty());
    }
    // A key code the keyboard layer does not know, and none at all, are dropped.
    w.tap(0x2FF);
    // With the usual offset of 8 between evdev and X key codes, -8 comes out as 0, the native scan
    // code of an event that has none.
    w.tap(-8);
    EXPECT_THAT(w.session->takeInputs(), IsEmpty());
}

TEST(SessionView, ModifiersArePressedAndReleasedAsTheKeysAre) {
    ViewWindow w;
    w.key(QEvent::KeyPress, kLeftShift);
    w.key(QEvent::KeyPress, kRightShift, Qt::ShiftModifier);
    // The modifier flags still say Shift because the right key is down. The release must go by the
    // key itself, or the left Shift would stay pressed on the remote side.
    w.key(QEvent::KeyRelease, kLeftShift, Qt::ShiftModifier);
    w.key(QEvent::KeyRelease, kRightShift, Qt::ShiftModifier);
    w.tap(kCapsLock);
    // Caps Lock is passed on as a full press and release for each tap, not as a press for on and a
    // release for off.
    w.tap(kCapsLock);
    EXPECT_THAT(w.session->takeInputs(), ElementsAre(down(0x2A), down(0x36), up(0x2A), up(0x36), down(0x3A),
                                                     up(0x3A), down(0x3A), up(0x3A)));
}

TEST(SessionView, AutoRepeatSendsPressesAndDropsTheReleasesBetween) {
    ViewWindow w;
    w.key(QEvent::KeyPress, kA);
    // The last argument marks an auto-repeat. Of the six events the two repeated releases are
    // dropped, so the remote side sees one key held down: three presses, then the one real
    // release.
    w.key(QEvent::KeyRelease, kA, {}, true);
    w.key(QEvent::KeyPress, kA, {}, true);
    w.key(QEvent::KeyRelease, kA, {}, true);
    w.key(QEvent::KeyPress, kA, {}, true);
    w.key(QEvent::KeyRelease, kA);
    EXPECT_THAT(w.session->takeInputs(), ElementsAre(down(0x1E), down(0x1E), down(0x1E), up(0x1E)));
}

TEST(SessionView, TheLocalDesktopKeepsItsOwnCombinations) {
    ViewWindow w;
    // Super+Q always stays; Alt+Tab stays outside full screen.
    w.key(QEvent::KeyPress, kQ, Qt::MetaModifier);
    w.key(QEvent::KeyPress, kTab, Qt::AltModifier);
    EXPECT_THAT(w.session->takeInputs(), IsEmpty());
    // Ctrl+C is the remote desktop's.
    w.key(QEvent::KeyPress, kC, Qt::ControlModifier);
    EXPECT_THAT(w.session->takeInputs(), ElementsAre(down(0x2E)));

    // In full screen with system shortcuts on, Alt+Tab goes too; Super+Q never.
    w.view->setSendSystemShortcuts(true);
    // The combination needs both the option and full screen. Moves are filtered out below because
    // the change of window state can bring hover events with it.
    w.window.showFullScreen();
    test::settle();
    w.key(QEvent::KeyPress, kTab, Qt::AltModifier);
    w.key(QEvent::KeyPress, kQ, Qt::MetaModifier);
    EXPECT_THAT(withoutMoves(w.session->takeInputs()), ElementsAre(down(0x0F)));
}

TEST(SessionView, NoApplicationShortcutEatsARemoteKey) {
    ViewWindow w;
    QShortcut closeTab(QKeySequence("Ctrl+W"), &w.window);
    int fired = 0;
    QObject::connect(&closeTab, &QShortcut::activated, [&] { ++fired; });
    // Sent through the window, so that Qt's shortcut matching takes part. Qt first offers the key
    // to the focused item as a shortcut override, and accepting that keeps the shortcut from
    // firing.
    QTest::keyClick(&w.window, Qt::Key_W, Qt::ControlModifier);
    EXPECT_EQ(fired, 0) << "the view claims the key before the shortcut";

    // With the focus elsewhere the same shortcut works: the test's own check.
    w.view->setFocus(false);
    QTest::keyClick(&w.window, Qt::Key_W, Qt::ControlModifier);
    // Proves that the shortcut does work in this window, so the zero above is due to the view and
    // not to a shortcut that could never fire.
    EXPECT_EQ(fired, 1);
}

TEST(SessionView, TheViewTakesNoInputMethod) {
    ViewWindow w;
    // An input method could take key presses to compose text before the view sees them. Both the
    // item flag and the answer to the query have to say no.
    EXPECT_FALSE(w.view->flags().testFlag(QQuickItem::ItemAcceptsInputMethod));
    EXPECT_FALSE(w.view->inputMethodQuery(Qt::ImEnabled).toBool());
}

TEST(SessionView, MouseButtonsArriveAtTheMappedPoint) {
    ViewWindow w;
    w.view->show(test::solidFramebuffer(1920, 1080, 0x808080));
    // In the fitted picture this is desktop pixel (960, 540): 640 x 1.5, and (400 - 40) x 1.5 once
    // the top bar is taken off.
    const QPoint centre(640, 400);
    struct Case {
        Qt::MouseButton local;
        MouseButton remote;
    };
    const Case cases[] = {{Qt::LeftButton, MouseButton::left},
                          {Qt::RightButton, MouseButton::right},
                          {Qt::MiddleButton, MouseButton::middle},
                          {Qt::BackButton, MouseButton::back},
                          {Qt::ForwardButton, MouseButton::forward}};
    for (const auto& c : cases) {
        QTest::mousePress(&w.window, c.local, {}, centre);
        QTest::mouseRelease(&w.window, c.local, {}, centre);
        EXPECT_THAT(withoutMoves(w.session->takeInputs()),
                    ElementsAre(RdpInput::mouseButton(c.remote, true, 960, 540),
                                RdpInput::mouseButton(c.remote, false, 960, 540)));
    }
    // Ctrl+click stays a left click with Ctrl held: the Ctrl key goes as a key of its own.
    w.key(QEvent::KeyPress, kLeftCtrl);
    // (0, 10) lies in the top bar and is held to the picture's first row, hence (0, 0). The
    // release carries no Ctrl flag although the key is still down, and that must not change the
    // button.
    QTest::mousePress(&w.window, Qt::LeftButton, Qt::ControlModifier, QPoint(0, 10));
    QTest::mouseRelease(&w.window, Qt::LeftButton, {}, QPoint(0, 10));
    w.key(QEvent::KeyRelease, kLeftCtrl, Qt::ControlModifier);
    EXPECT_THAT(withoutMoves(w.session->takeInputs()),
                ElementsAre(down(0x1D), RdpInput::mouseButton(MouseButton::left, true, 0, 0),
                            RdpInput::mouseButton(MouseButton::left, false, 0, 0), up(0x1D)));
    // A button the remote desktop has no use for is not sent.
    QTest::mousePress(&w.window, Qt::ExtraButton3, {}, centre);
    QTest::mouseRelease(&w.window, Qt::ExtraButton3, {}, centre);
    EXPECT_THAT(withoutMoves(w.session->takeInputs()), IsEmpty());
}

TEST(SessionView, TheReleaseGoesToTheButtonThatWasPressed) {
    ViewWindow w;
    // The desktop has the size of the window, so view points and desktop pixels are the same
    // numbers.
    w.view->show(test::solidFramebuffer(1280, 800, 0x808080));
    // Two buttons held, one pressed with Ctrl: each release names the button its press named.
    QTest::mousePress(&w.window, Qt::RightButton, {}, QPoint(10, 10));
    QTest::mousePress(&w.window, Qt::LeftButton, Qt::ControlModifier, QPoint(10, 10));
    // Releases happen at other points than the presses, which shows that a release reports where
    // the pointer is by then.
    QTest::mouseRelease(&w.window, Qt::RightButton, {}, QPoint(20, 20));
    QTest::mouseRelease(&w.window, Qt::LeftButton, {}, QPoint(30, 30));
    EXPECT_THAT(withoutMoves(w.session->takeInputs()),
                ElementsAre(RdpInput::mouseButton(MouseButton::right, true, 10, 10),
                            RdpInput::mouseButton(MouseButton::left, true, 10, 10),
                            RdpInput::mouseButton(MouseButton::right, false, 20, 20),
                            RdpInput::mouseButton(MouseButton::left, false, 30, 30)));
}

TEST(SessionView, ButtonsStillDownAreReleasedOnUngrabAndByReleaseAll) {
    ViewWindow w;
    w.view->show(test::solidFramebuffer(1280, 800, 0x808080));
    QTest::mousePress(&w.window, Qt::RightButton, {}, QPoint(100, 50));
    // Throws away the press, so that the next check sees only what the ungrab causes.
    w.session->takeInputs();
    // A popup takes the mouse: the right button's release will never reach the view.
    w.view->ungrabMouse();
    EXPECT_THAT(withoutMoves(w.session->takeInputs()),
                ElementsAre(RdpInput::mouseButton(MouseButton::right, false, 100, 50)));
    // The real release may still turn up after the ungrab. The button is no longer counted as
    // held, so nothing is sent a second time.
    QTest::mouseRelease(&w.window, Qt::RightButton, {}, QPoint(100, 50));
    EXPECT_THAT(withoutMoves(w.session->takeInputs()), IsEmpty()) << "released once";

    QTest::mousePress(&w.window, Qt::MiddleButton, {}, QPoint(7, 8));
    w.key(QEvent::KeyPress, kLeftShift);
    w.key(QEvent::KeyPress, kA, Qt::ShiftModifier);
    w.session->takeInputs();
    w.view->releaseAll();
    // Everything held must be let go, but the order between keys and buttons is not fixed.
    EXPECT_THAT(
        withoutMoves(w.session->takeInputs()),
        UnorderedElementsAre(up(0x2A), up(0x1E), RdpInput::mouseButton(MouseButton::middle, false, 7, 8)));
    EXPECT_THAT(w.view->heldKeys(), IsEmpty());
    // A second call finds nothing held and must stay silent.
    w.view->releaseAll();
    EXPECT_THAT(withoutMoves(w.session->takeInputs()), IsEmpty());
    // Qt Test keeps its own record of pressed buttons, so the middle button is lifted there too
    // before another test runs.
    QTest::mouseRelease(&w.window, Qt::MiddleButton, {}, QPoint(7, 8));
}

TEST(SessionView, LosingTheFocusReleasesEveryHeldKey) {
    ViewWindow w;
    // Under the view's initial policy Super goes out as the left Ctrl. The release expected below
    // is therefore 0x1D: a held key is remembered by the code that was sent, not by the local key.
    w.key(QEvent::KeyPress, kLeftSuper);
    w.key(QEvent::KeyPress, kC, Qt::MetaModifier);
    w.session->takeInputs();
    QQuickItem other(w.window.contentItem());
    // The focus moves within this call, so the releases can be checked at once without waiting.
    other.forceActiveFocus();
    EXPECT_THAT(w.session->takeInputs(), UnorderedElementsAre(up(0x1D), up(0x2E)));
    EXPECT_THAT(w.view->heldKeys(), IsEmpty());
}

TEST(SessionView, WithoutASessionInputIsDroppedButHeldKeysAreKept) {
    ViewWindow w;
    w.view->setSession({});
    w.key(QEvent::KeyPress, kA);
    // The key counts as held although no session received its press. Once a session is set,
    // releaseAll() sends it the release.
    EXPECT_THAT(w.view->heldKeys(), ElementsAre(Scancode{0x1E}));
    w.view->setSession(w.session);
    w.view->releaseAll();
    EXPECT_THAT(w.session->takeInputs(), ElementsAre(up(0x1E)));
}

TEST(SessionView, HoverMovesThePointer) {
    ViewWindow w;
    w.view->show(test::solidFramebuffer(1920, 1080, 0x808080));
    // Desktop pixel (480, 270): 320 x 1.5, and (220 - 40) x 1.5.
    QTest::mouseMove(&w.window, QPoint(320, 220));
    EXPECT_TRUE(test::processUntil([&] { return !w.session->inputs.empty(); }, std::chrono::seconds(2)));
    // Guards the back() below, which must not be called on an empty list if the wait ran out.
    ASSERT_FALSE(w.session->inputs.empty());
    EXPECT_EQ(w.session->inputs.back(), RdpInput::mouseMove(480, 270));
}

// The pixel delta is the precise amount; the angle counts 120 for a notch. sendEvent delivers
// before it returns, so the inputs can be read straight afterwards.
void sendWheel(QQuickWindow& window, QPoint at, QPoint pixels, QPoint angle) {
    QWheelEvent event(QPointF(at), window.mapToGlobal(QPointF(at)), pixels, angle, Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&window, &event);
}

TEST(SessionView, TheWheelSends120ANotchAndPreciseScrollingFourAPixel) {
    ViewWindow w;
    w.view->show(test::solidFramebuffer(1280, 800, 0x808080));
    sendWheel(w.window, {100, 200}, {}, {0, 120});
    sendWheel(w.window, {100, 200}, {}, {0, -240});
    // Sideways the sign turns: 120 to one side is sent as -120, while vertical amounts keep their
    // sign.
    sendWheel(w.window, {100, 200}, {}, {120, 0});
    // When a pixel delta is present it wins over the angle: 3 pixels x 4 give 12, not 360. The
    // sideways event after it gives 2 x -4 = -8.
    sendWheel(w.window, {100, 200}, {0, 3}, {0, 360});
    sendWheel(w.window, {100, 200}, {2, 0}, {240, 0});
    EXPECT_THAT(w.session->takeInputs(),
                ElementsAre(RdpInput::wheel(0, 120, 100, 200), RdpInput::wheel(0, -240, 100, 200),
                            RdpInput::wheel(-120, 0, 100, 200), RdpInput::wheel(0, 12, 100, 200),
                            RdpInput::wheel(-8, 0, 100, 200)));
}

TEST(WheelSteps, PreciseFractionsAreKeptUntilTheyMakeAWholeUnit) {
    WheelSteps steps;
    // A tenth of a pixel each time: 0.4, 0.8, then 1.2 gives one unit and keeps 0.2.
    EXPECT_EQ(steps.precise({0, 0.1}), (WheelStep{0, 0}));
    EXPECT_EQ(steps.precise({0, 0.1}), (WheelStep{0, 0}));
    EXPECT_EQ(steps.precise({0, 0.1}), (WheelStep{0, 1}));
    EXPECT_NEAR(steps.remainder().y(), 0.2, 1e-9);
    // Sideways the sign turns: −0.3 × −4 … each step keeps what is left.
    EXPECT_EQ(steps.precise({-0.3, 0}), (WheelStep{1, 0}));
    EXPECT_NEAR(steps.remainder().x(), 0.2, 1e-9);
    // 0.2 was left over, and -0.45 x 4 adds -1.8, which makes -1.6. Cutting towards zero sends -1
    // and keeps -0.6; rounding down would send -2.
    EXPECT_EQ(steps.precise({0, -0.45}), (WheelStep{0, -1}));
    EXPECT_NEAR(steps.remainder().y(), -0.6, 1e-9);
    // A notch is sent whole and does not take the fractions with it.
    EXPECT_EQ(steps.notched({0, 120}), (WheelStep{0, 120}));
    // Both leftovers, 0.2 sideways and -0.6 vertically, are dropped by the notch, so precise
    // scrolling starts again from zero.
    EXPECT_EQ(steps.remainder(), QPointF(0, 0));
    // Nothing is made of amounts that are no numbers.
    EXPECT_EQ(steps.precise({qQNaN(), 1}), (WheelStep{0, 0}));
    // The amount is limited to a thousand million, with the sideways sign turned. Converting a
    // double beyond an integer's range would be undefined in C++.
    EXPECT_EQ(steps.notched({1e300, 0}).dx, -1'000'000'000);
}

TEST(SessionView, PointerShapesBecomeTheCursor) {
    ViewWindow w;
    w.view->show(test::solidFramebuffer(1920, 1080, 0x808080));
    EXPECT_EQ(w.view->cursor().shape(), Qt::ArrowCursor);

    w.view->setPointer(RdpPointer::hiddenPointer());
    EXPECT_EQ(w.view->cursor().shape(), Qt::BlankCursor);
    // The arrow has to bring a visible cursor back after the hidden one.
    w.view->setPointer(RdpPointer::arrow());
    EXPECT_EQ(w.view->cursor().shape(), Qt::ArrowCursor);

    std::vector<uint8_t> pixels(30 * 30 * 4, 0xFF);
    const RdpPointer shape{PointerImage::copy(pixels.data(), 30, 30), {12, 6}, false};
    ASSERT_TRUE(shape.image);
    // 1920 shown in 1280: two thirds.
    w.view->setPointer(shape);
    EXPECT_EQ(w.view->cursor().shape(), Qt::BitmapCursor);
    // 30 x 2/3 is 20, and the hot spot (12, 6) shrinks with it to (8, 4), so it still marks the
    // same spot of the shape.
    EXPECT_EQ(w.view->cursor().pixmap().size(), QSize(20, 20));
    EXPECT_EQ(w.view->cursor().hotSpot(), QPoint(8, 4));

    // In a small window never below half the size.
    w.window.resize(320, 200);
    w.view->setSize({320, 200});
    // 320 / 1920 is one sixth, which would make the cursor 5 pixels wide. The limit of one half
    // applies to image and hot spot alike: 15 pixels and (6, 3). The shape is set again, so the
    // check does not depend on a resize rescaling it.
    w.view->setPointer(shape);
    EXPECT_EQ(w.view->cursor().pixmap().size(), QSize(15, 15));
    EXPECT_EQ(w.view->cursor().hotSpot(), QPoint(6, 3));

    // A hot spot outside its image is held on the edge.
    w.view->setPointer(RdpPointer{shape.image, {400, 400}, false});
    // Half of 400 is 200, far outside the 15 pixel image; 14 is its last column and row.
    EXPECT_EQ(w.view->cursor().hotSpot(), QPoint(14, 14));
}

}  // namespace
}  // namespace PelmoraApp
