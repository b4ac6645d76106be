// Where the remote picture lies in the view and which desktop pixel a view point stands for.

#include <gtest/gtest.h>

#include "picture_geometry.h"

namespace PelmoraApp {
namespace {

TEST(PictureGeometry, TheDesktopIsFittedAndCentredWithBars) {
    struct Case {
        QSizeF bounds;
        QSizeF desktop;
        QRectF picture;
    };
    const Case cases[] = {
        {{1280, 800}, {1920, 1080}, {0, 40, 1280, 720}},  // bars above and below
        {{1280, 800}, {800, 800}, {240, 0, 800, 800}},    // bars left and right
        {{1280, 800}, {2560, 1600}, {0, 0, 1280, 800}},   // same proportions: no bars
        {{1280, 800}, {0, 1080}, {0, 0, 1280, 800}},      // no desktop yet: the whole view
        {{0, 0}, {1920, 1080}, {0, 0, 0, 0}},             // a view of no size
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pictureRect(c.bounds, c.desktop), c.picture)
            << c.desktop.width() << "x" << c.desktop.height();
    }
}

TEST(PictureGeometry, PointsLandOnDesktopPixelsAndBarsOnTheNearestEdge) {
    const QSizeF desktop(1920, 1080);
    const QRectF picture = pictureRect({1280, 800}, desktop);
    struct Case {
        QPointF at;
        pelmora::PixelPoint pixel;
    };
    const Case cases[] = {
        {{640, 10}, {960, 0}},       // the top bar
        {{640, 790}, {960, 1079}},   // the bottom bar
        {{0, 40}, {0, 0}},           // the picture's first pixel
        {{1280, 400}, {1919, 540}},  // the far right edge: width − 1, never the width
        {{1279.9, 759.9}, {1919, 1079}},
        {{-50, -50}, {0, 0}},  // outside the view
        {{640, 400}, {960, 540}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(desktopPoint(c.at, picture, desktop), c.pixel) << c.at.x() << "," << c.at.y();
    }
}

TEST(PictureGeometry, APictureWithoutAreaMapsEveryPointToTheOrigin) {
    // A window laid out at size 0 has a picture of size 0; the share of its side would be NaN.
    const QSizeF desktop(1920, 1080);
    const QRectF none = pictureRect({0, 0}, desktop);
    for (const QPointF at : {QPointF(0, 0), QPointF(10, 10), QPointF(-3, 7)}) {
        EXPECT_EQ(desktopPoint(at, none, desktop), pelmora::PixelPoint{}) << at.x() << "," << at.y();
    }
    EXPECT_EQ(desktopPoint({5, 5}, QRectF(0, 0, 100, 100), QSizeF(0, 0)), pelmora::PixelPoint{});
}

TEST(PictureGeometry, APaintedRectangleIsRedrawnWhereItIsShown) {
    const QSizeF desktop(1920, 1080);
    const QSizeF bounds(1280, 800);
    const QRectF picture = pictureRect(bounds, desktop);
    // 1920 → 1280 is two thirds; one pixel more on each side for the smoothing.
    EXPECT_EQ(viewRectOf({0, 0, 192, 108}, picture, desktop, bounds), QRect(0, 39, 129, 74));
    EXPECT_EQ(viewRectOf({960, 540, 3, 3}, picture, desktop, bounds), QRect(639, 399, 4, 4));
    EXPECT_EQ(viewRectOf({1900, 1060, 20, 20}, picture, desktop, bounds), QRect(1265, 745, 15, 16));
    EXPECT_TRUE(viewRectOf({0, 0, 0, 10}, picture, desktop, bounds).isEmpty());
}

}  // namespace
}  // namespace PelmoraApp
