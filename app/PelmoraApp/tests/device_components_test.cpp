// The device components and what they stand on: the flow layout's measuring and placing, the
// generated artwork, the cards' words (status line, "last seen" phrase with ICU, the sentence
// for assistive technology, chip symbols), and the card and chip items: which actions they
// offer, what a click does, that a name sent by the service is shown as plain text.

#include <QAccessible>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QImage>
#include <QPalette>
#include <QPainter>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "appearance.h"
#include "artwork_painter.h"
#include "card_texts.h"
#include "download_page.h"
#include "flow_layout.h"
#include "l10n.h"
#include "pc_artwork_view.h"
#include "pc_card.h"
#include "support/items.h"
#include "support/kit_helpers.h"
#include "support/qml_scene.h"
#include "support/screenshots.h"
#include "symbol_icon.h"
#include "tokens.h"

namespace PelmoraApp {

// Stands in for the browser: records the addresses it is asked to open.
class UrlRecorder : public QObject {
    Q_OBJECT

public:
    // Kept in order of arrival with duplicates, so a test can count how many times the same
    // address was requested.
    QList<QUrl> opened;

public slots:
    // Has to be a slot: QDesktopServices finds the handler's method by its name through the
    // meta-object, not by a function pointer.
    void open(const QUrl& url) { opened.append(url); }
};

namespace {

using PelmoraKit::Artwork;
using PelmoraKit::DeviceRow;
using PelmoraKit::HostMode;
using PelmoraUI::Appearance;
using PelmoraUI::DownloadPage;
using PelmoraUI::flowMeasure;
using PelmoraUI::flowPlace;
using PelmoraUI::paintArtwork;
using PelmoraUI::PcArtworkView;
using PelmoraUI::SymbolIcon;
using PelmoraUI::Tokens;
using test::processUntil;
namespace CardTexts = PelmoraUI::CardTexts;
using test::QmlScene;

// What a device may be called by whoever enrolled it: markup that rich text would render,
// loading a local file.
const QString kHostileName = QStringLiteral("<b>x</b><img src=\"file:///etc/hostname\">");

// Drops the alpha byte so that the result compares directly with a 0xRRGGBB literal. The point
// must lie inside the image.
uint32_t rgbAt(const QImage& image, int x, int y) { return image.pixel(x, y) & 0xFFFFFFu; }

// Whether two colours differ by at most `tolerance` in every channel.
bool near(uint32_t a, uint32_t b, int tolerance = 2) {
    // The shifts pick blue, green and red in turn. The channels are cast to int before
    // subtracting, because an unsigned difference below zero would wrap to a huge value. With the
    // default tolerance 0x5B against 0x5D passes and 0x5B against 0x5E fails.
    for (int shift : {0, 8, 16}) {
        if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) >
            tolerance) {
            return false;
        }
    }
    return true;
}

// ---- flow layout ----

TEST(FlowLayout, MeasuresRowsThatWrapOnlyWhenTheyHoldAChild) {
    // An empty width means the row may grow without limit. With a width given, the measured width
    // is that width even when the children need less, as the childless case shows with 100 by 0.
    struct Case {
        const char* what;
        std::vector<QSizeF> children;
        std::optional<qreal> width;
        QSizeF measured;
    };
    // With a spacing of 8 the three children need 50 + 8 + 30 + 8 + 40 = 136. At a width of 100
    // the first two take 88 and the third starts a new row, so the height is the taller child of
    // row one, the spacing, then 10. Two children of 46 need 46 + 8 + 46 = 100, which still counts
    // as fitting.
    const Case cases[] = {
        {"no children", {}, 100, {100, 0}},
        {"no children, width open", {}, std::nullopt, {0, 0}},
        {"width open: one row, the widths and the spacings",
         {{50, 20}, {30, 25}, {40, 10}},
         std::nullopt,
         {136, 25}},
        {"the third child wraps", {{50, 20}, {30, 25}, {40, 10}}, 100, {100, 25 + 8 + 10}},
        {"exactly filling the row", {{46, 10}, {46, 12}}, 100, {100, 12}},
        {"a child wider than the width is measured at the width", {{150, 20}}, 100, {100, 20}},
        {"a wide child between two small ones takes a row of its own",
         {{30, 10}, {150, 20}, {30, 10}},
         100,
         {100, 10 + 8 + 20 + 8 + 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The one spacing of 8 serves both between neighbours in a row and between rows.
        EXPECT_EQ(flowMeasure(c.children, c.width, 8), c.measured);
    }
}

// The bounds start at (10, 5), so placed rectangles carry that offset. The second child starts at
// 10 + 50 + 8 = 68 and ends at 98, inside the right edge of 110. The row is 25 high because of it,
// yet the first child keeps its own height of 20 and is not stretched. The wide child fills its
// row, so the last one moves down to 38 + 20 + 8 = 66.
TEST(FlowLayout, PlacesChildrenOnSharedTopEdgesAndOffersAWideChildOnlyTheWidth) {
    const std::vector<QSizeF> children{{50, 20}, {30, 25}, {150, 20}, {40, 10}};
    const std::vector<QRectF> placed = flowPlace(children, QRectF(10, 5, 100, 500), 8);
    const std::vector<QRectF> expected{
        {10, 5, 50, 20},
        {68, 5, 30, 25},
        {10, 5 + 25 + 8, 100, 20},  // wraps; offered the bounds' width
        {10, 38 + 20 + 8, 40, 10},
    };
    EXPECT_EQ(placed, expected);
}

TEST(FlowLayout, TheItemLaysOutItsVisibleChildrenAndFollowsTheirSizes) {
    // The hidden rectangle is there to show that invisible children take no space. If it counted,
    // it would fit beside the third child (80 + 8 + 50 = 138) and raise the second row to 90,
    // giving 118 instead of 20 + 8 + 20 = 48.
    QmlScene scene(R"(
        Item {
            FlowLayout {
                objectName: "flow"
                width: 200
                spacing: 8
                Repeater {
                    model: [60, 70, 80]
                    Rectangle { objectName: "child" + index; implicitWidth: modelData; implicitHeight: 20 }
                }
                Rectangle { objectName: "hidden"; visible: false; implicitWidth: 50; implicitHeight: 90 }
            }
        })");
    ASSERT_TRUE(scene.root());
    auto& flow = scene.find("flow");
    // Waits for the layout to settle by running the event loop. The positions below are read only
    // after the height is right, otherwise they could be those of an earlier pass.
    ASSERT_TRUE(processUntil([&] { return flow.implicitHeight() == 48; })) << flow.implicitHeight();
    EXPECT_EQ(scene.find("child1").position(), QPointF(68, 0));
    EXPECT_EQ(scene.find("child2").position(), QPointF(0, 28)) << "60 + 8 + 70 + 8 + 80 > 200";

    // Changes the implicit size, not the width, as this is what the layout must follow. The row
    // now needs 20 + 8 + 70 + 8 + 80 = 186 of the 200 available, and the third child starts at 20
    // + 8 + 70 + 8 = 106.
    scene.find("child0").setImplicitWidth(20);
    EXPECT_TRUE(processUntil([&] { return flow.implicitHeight() == 20; })) << "all three fit one row now";
    EXPECT_EQ(scene.find("child2").position(), QPointF(106, 0));
}

// ---- artwork ----

QImage artworkImage(QSize size, const Artwork& art, bool offline, qreal radius = 0, bool scrim = false) {
    // A new QImage has undefined contents, so it is filled before painting. Without that, equal
    // drawings could compare unequal and the pixels outside a rounded corner would not be reliably
    // transparent.
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paintArtwork(painter, size, art, offline, radius, scrim);
    return image;
}

TEST(Artwork, TheSameIdDrawsTheSameBytes) {
    // Both images are painted from scratch, so equality shows that the drawing depends on its
    // arguments alone. The different id at the end guards against a painter that draws one picture
    // for everything.
    const Artwork a = PelmoraKit::PcCard::artwork("k3n2x5t7q1w9m4b6v8c0z2y4r6");
    const QImage first = artworkImage({260, 150}, a, false, 12, true);
    const QImage second = artworkImage({260, 150}, a, false, 12, true);
    EXPECT_EQ(first, second);
    EXPECT_NE(first, artworkImage({260, 150}, PelmoraKit::PcCard::artwork("abc"), false, 12, true));
}

TEST(Artwork, OfflineDrawsTheGreyPairFromCornerToCorner) {
    // Both highlights far from the corner looked at, so the corner shows the gradient alone.
    const Artwork lowerRight{.palette = 3, .x1 = 3, .y1 = 3, .x2 = 3, .y2 = 3};
    // Used for looking at the lower right corner, as its counterpart above is for the upper left.
    const Artwork upperLeft{.palette = 3, .x1 = 0, .y1 = 0, .x2 = 0, .y2 = 0};
    const QSize size(200, 200);
    // The two opposite corners are the two ends of the gradient. The comparison allows a small
    // difference because a corner pixel has its centre slightly inside the gradient's end, not
    // exactly on it.
    EXPECT_TRUE(near(rgbAt(artworkImage(size, lowerRight, true), 0, 0), 0xD1D5DB));
    EXPECT_TRUE(near(rgbAt(artworkImage(size, upperLeft, true), 199, 199), 0x9CA3AF));
    // Online, the palette pair of the artwork.
    EXPECT_TRUE(near(rgbAt(artworkImage(size, lowerRight, false), 0, 0), 0x5B21B6));
    // The artwork's palette is the same in the offline and online checks, so the change of colour
    // comes from the offline flag alone.
    EXPECT_TRUE(near(rgbAt(artworkImage(size, upperLeft, false), 199, 199), 0x8B5CF6));
    // The highlights sit where the artwork puts them, offline too: brighter there.
    const QImage grey = artworkImage(size, upperLeft, true);
    // Both images have the same grey gradient at this point, so any difference in brightness comes
    // from the highlights.
    EXPECT_GT(qGray(grey.pixel(30, 30)), qGray(artworkImage(size, lowerRight, true).pixel(30, 30)));
}

TEST(Artwork, TheShadeDarkensOnlyBelowFortyPercentAndTheCornersAreClipped) {
    const Artwork art{.palette = 0, .x1 = 1, .y1 = 1, .x2 = 2, .y2 = 2};
    const QSize size(100, 100);
    // The two images differ in the shade flag alone, so the unshaded one gives the expected values
    // for the other.
    const QImage plain = artworkImage(size, art, false, 12, false);
    const QImage shaded = artworkImage(size, art, false, 12, true);
    EXPECT_EQ(plain.pixel(50, 30), shaded.pixel(50, 30)) << "the upper 40 % stays untouched";
    // From 66 % down the shade is black at 0.55: 45 % of the colour stays.
    EXPECT_NEAR(qRed(shaded.pixel(50, 80)), qRed(plain.pixel(50, 80)) * 0.45, 2);
    // Rows 80 and 95 both lie below the 66 % mark, so the same factor holds for both and the shade
    // no longer deepens between them. A channel of 200 would become 90; the margin of 2 absorbs
    // rounding.
    EXPECT_NEAR(qBlue(shaded.pixel(50, 95)), qBlue(plain.pixel(50, 95)) * 0.45, 2);
    // With a radius of 12 the corner's circle is centred on (12, 12). The centre of pixel (0, 0)
    // is about 16.3 away from it, far enough that smoothing the edge cannot give it any alpha.
    EXPECT_EQ(qAlpha(plain.pixel(0, 0)), 0) << "outside the rounded corner";
    EXPECT_EQ(qAlpha(plain.pixel(50, 50)), 255);
}

TEST(Artwork, TheViewDrawsItsIdsArtworkOrTheFixedOne) {
    PcArtworkView view;
    // The numbers are read in the order palette, x1, y1, x2, y2.
    view.setArtworkNumbers({0, 1, 0, 2, 1});
    EXPECT_EQ(view.artwork(), (Artwork{.palette = 0, .x1 = 1, .y1 = 0, .x2 = 2, .y2 = 1}));
    // The 8 stands in the palette's place, but the whole list is refused: x1 is still 1 from the
    // call before, where a partial update would have made it 0.
    view.setArtworkNumbers({8, 0, 0, 0, 0});
    EXPECT_EQ(view.artwork().x1, 1) << "out of range: ignored";
    // An id set after fixed numbers takes their place, so the artwork is then the one derived from
    // the id.
    view.setDeviceId("abc");
    EXPECT_EQ(view.artwork(), PelmoraKit::PcCard::artwork("abc"));
}

// ---- words ----

const QDateTime kNow = QDateTime::fromString("2026-03-10T12:00:00Z", Qt::ISODate);

// Builds a row for a Windows host that the tests then vary. Without a last-seen moment the field
// stays empty, which stands for a device never seen; otherwise the moment is stored as
// milliseconds since the epoch.
DeviceRow hostRow(QString name = "Studio", bool online = true, QList<HostMode> modes = {HostMode::session},
                  std::optional<QDateTime> lastSeen = std::nullopt) {
    return DeviceRow{.id = "k3n2x5t7q1w9m4b6v8c0z2y4r6",
                     .name = std::move(name),
                     .platform = "windows",
                     .edition = QString("Professional"),
                     .online = online,
                     .modes = std::move(modes),
                     .publicKey = "key",
                     .lastSeenAt = lastSeen ? std::optional(lastSeen->toMSecsSinceEpoch()) : std::nullopt};
}

TEST(CardTexts, LastSeenIsSaidInTheLargestUnitThatIsNotZero) {
    // The seconds are counted back from the fixed moment, so a negative number is a moment in the
    // future and takes the "in" form.
    struct Case {
        qint64 secondsAgo;
        const char* english;
        const char* german;
    };
    // Units are cut off, not rounded: 2 hours 59 minutes is still 2 hours, 27 hours is 1 day, and
    // 90 seconds is 1 minute. Three weeks and an hour drop the hour in the same way.
    const Case cases[] = {
        {2 * 3600, "2 hours ago", "vor 2 Stunden"}, {2 * 3600 + 59 * 60, "2 hours ago", "vor 2 Stunden"},
        {27 * 3600, "1 day ago", "vor 1 Tag"},      {90, "1 minute ago", "vor 1 Minute"},
        {12, "12 seconds ago", "vor 12 Sekunden"},  {3 * 86400 * 7 + 3600, "3 weeks ago", "vor 3 Wochen"},
        {-3 * 86400, "in 3 days", "in 3 Tagen"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.english);
        // The current time is passed in along with the language, so the result depends neither on
        // the clock nor on the system's locale.
        const QDateTime moment = kNow.addSecs(-c.secondsAgo);
        EXPECT_EQ(CardTexts::relativePhrase(moment, kNow, "en"), QString(c.english));
        EXPECT_EQ(CardTexts::relativePhrase(moment, kNow, "de"), QString::fromUtf8(c.german));
    }
}

TEST(CardTexts, TheStatusLineAndTheCardsSentence) {
    struct Case {
        const char* what;
        DeviceRow row;
        const char* language;
        const char* status;
        const char* sentence;
    };
    // The sentence is the name, the connection state and the status line joined by commas. A
    // device never seen has "Offline" as its status line too, which is why the word appears twice
    // there. An online device shows its edition, and its last-seen time is ignored.
    const Case cases[] = {
        {"online: the edition, also with a last-seen time", hostRow("Studio", true, {}, kNow.addSecs(-60)),
         "en", "Windows Pro", "Studio, Online, Windows Pro"},
        {"offline, never seen", hostRow("Studio", false), "en", "Offline", "Studio, Offline, Offline"},
        {"offline, seen two hours ago", hostRow("Studio", false, {}, kNow.addSecs(-7200)), "en",
         "Last seen 2 hours ago", "Studio, Offline, Last seen 2 hours ago"},
        {"the card's language", hostRow("Studio", false, {}, kNow.addSecs(-7200)), "de",
         "Zuletzt gesehen vor 2 Stunden", "Studio, Offline, Zuletzt gesehen vor 2 Stunden"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CardTexts::statusLine(c.row, kNow, QString(c.language)), QString::fromUtf8(c.status));
        EXPECT_EQ(CardTexts::accessibilityText(c.row, kNow, QString(c.language)),
                  QString::fromUtf8(c.sentence));
    }
}

TEST(CardTexts, ChipsShowTheSymbolAndTheKindOfTheirPlatform) {
    // The last entry differs from the third only in case: platform names are matched exactly, and
    // one that is not recognised gets the desktop symbol.
    const std::array<std::pair<const char*, const char*>, 6> symbols{{
        {"ios", "iphone"},
        {"android", "candybarphone"},
        {"macos", "laptopcomputer"},
        {"linux", "laptopcomputer"},
        {"windows", "desktopcomputer"},
        {"MacOS", "desktopcomputer"},
    }};
    for (const auto& [platform, symbol] : symbols) {
        EXPECT_EQ(CardTexts::chipSymbol(platform), QString(symbol)) << platform;
        // A symbol name is of use only if there is an icon for it, so each name the mapping
        // returns is also looked up.
        EXPECT_TRUE(SymbolIcon::exists(symbol)) << symbol;
    }
    EXPECT_TRUE(SymbolIcon::exists("arrow.clockwise"));
    EXPECT_TRUE(SymbolIcon::exists("ellipsis"));
    // Shows that the lookup can say no; without this the checks above would pass for a lookup that
    // accepts any name.
    EXPECT_FALSE(SymbolIcon::exists("gear"));

    DeviceRow phone = hostRow("Pocket");
    phone.platform = "ios";
    EXPECT_EQ(CardTexts::chipAccessibilityText(phone),
              PelmoraKit::L10n::text("Device_TypeIos").prepend("Pocket, "));
    // Being the device in use takes precedence over the platform: the platform is still "ios"
    // here, yet the kind text changes.
    phone.isSelf = true;
    EXPECT_EQ(CardTexts::chipKindText(phone), PelmoraKit::L10n::text("Devices_ThisDevice"));
}

// ---- the card and the chip ----

class Components : public ::testing::Test {
protected:
    void SetUp() override {
        // The variable has to be set before the reload, which is when the appearance takes it up.
        // Fixing it to light keeps the expected colours independent of the desktop the tests run
        // on.
        qputenv("PELMORA_APPEARANCE", "light");
        Tokens::instance()->appearance().reload();
    }
    // The tokens are one shared instance, so the setting has to be undone for the tests that
    // follow. This also clears the dark appearance that one of the tests sets, even if it stopped
    // at a failed assertion.
    void TearDown() override {
        qunsetenv("PELMORA_APPEARANCE");
        Tokens::instance()->appearance().reload();
    }

    // The keys are the property names of the card item. The action is 0 for none, 1 for connecting
    // and 2 for sharing the screen. The texts are fixed here, so the card tests do not depend on
    // how CardTexts words them.
    static QVariantMap card(const QString& name, bool online, int action, bool share) {
        return {{"deviceId", "k3n2x5t7q1w9m4b6v8c0z2y4r6"},
                {"name", name},
                {"online", online},
                {"statusLine", online ? "Windows Pro" : "Offline"},
                {"accessibleText", name + (online ? ", Online, Windows Pro" : ", Offline, Offline")},
                {"primaryAction", action},
                {"offersShare", share}};
    }
};

TEST_F(Components, ACardOffersWhatItsDeviceAllows) {
    struct Case {
        const char* what;
        bool online;
        int action;
        bool share;
        const char* button;  // none: no main button
        QAccessible::Role role;
    };
    // Sharing is offered in the menu only when it is not already the main action: the second
    // device can share, but its main button does it, so the menu flag is false.
    const Case cases[] = {
        {"online, session and share", true, 1, true, "Devices_Connect", QAccessible::Button},
        {"online, share only", true, 2, false, "Devices_ShareScreen", QAccessible::Button},
        {"offline", false, 0, false, nullptr, QAccessible::StaticText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QmlScene scene("PcCardView { }", card("Studio", c.online, c.action, c.share), {300, 150});
        ASSERT_TRUE(scene.root());
        // From here to the end of the loop body this name hides the fixture's card() helper, so
        // the scene has to be built first.
        QQuickItem& card = *scene.root();
        // The item is known here only as a QQuickItem, which lacks these signals, so they are
        // looked up by name.
        QSignalSpy primary(&card, SIGNAL(primaryRequested()));
        QSignalSpy share(&card, SIGNAL(shareRequested()));

        QQuickItem& mainButton = scene.find("mainButton");
        EXPECT_EQ(mainButton.isVisible(), c.button != nullptr);
        if (c.button != nullptr) {
            EXPECT_EQ(mainButton.property("text").toString(), PelmoraKit::L10n::text(c.button));
        }

        // Assistive technology sees the card itself as the button when it has a main action and as
        // plain text when it has none.
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&card);
        ASSERT_TRUE(face != nullptr);
        EXPECT_EQ(face->role(), c.role);
        EXPECT_EQ(face->text(QAccessible::Name), card.property("accessibleText").toString());

        // A click on the artwork, away from the menu and the button.
        QTest::mouseClick(&scene.window, Qt::LeftButton, {}, QPoint(150, 75));
        // Connecting and sharing as main action raise the same signal; the card leaves it to the
        // listener to tell them apart. A card without an action stays silent.
        EXPECT_EQ(primary.count(), c.action != 0 ? 1 : 0);

        // The menu: the shared screen only beside a session, removal always.
        QMetaObject::invokeMethod(&card, "openMenu");
        // The entries are checked once the menu is fully open, because isVisible() is also false
        // for an item whose parent is hidden.
        ASSERT_TRUE(processUntil([&] { return scene.object("cardMenu").property("opened").toBool(); }));
        EXPECT_EQ(scene.find("menuShare").isVisible(), c.share);
        EXPECT_TRUE(scene.find("menuRemove").isVisible());
        EXPECT_EQ(share.count(), 0);
    }
}

TEST_F(Components, ACardIsWorkedFromTheKeyboard) {
    QmlScene scene("PcCardView { }", card("Studio", true, 1, true), {300, 150});
    ASSERT_TRUE(scene.root());
    QQuickItem& card = *scene.root();
    QSignalSpy primary(&card, SIGNAL(primaryRequested()));
    QSignalSpy share(&card, SIGNAL(shareRequested()));
    // Key events go to the item with active focus, so without this the keys below would not reach
    // the card.
    card.forceActiveFocus();
    ASSERT_TRUE(card.hasActiveFocus());

    QTest::keyClick(&scene.window, Qt::Key_Return);
    QTest::keyClick(&scene.window, Qt::Key_Space);
    EXPECT_EQ(primary.count(), 2);

    QTest::keyClick(&scene.window, Qt::Key_Menu);
    QObject& menu = scene.object("cardMenu");
    // The arrow key must reach the open menu and not the card beneath it, hence the wait. Down
    // then selects the first entry and Return triggers it.
    ASSERT_TRUE(processUntil([&] { return menu.property("opened").toBool(); }));
    QTest::keyClick(&scene.window, Qt::Key_Down);
    QTest::keyClick(&scene.window, Qt::Key_Return);
    EXPECT_EQ(share.count(), 1) << "the first entry: the shared screen";
}

TEST_F(Components, ACompactCardIsLower) {
    // The cards are given no height, so the values read are their own defaults.
    QmlScene regular("Item { PcCardView { objectName: 'card' } }");
    QmlScene compact("Item { PcCardView { objectName: 'card'; compact: true } }");
    EXPECT_EQ(regular.find("card").height(), 150);
    EXPECT_EQ(compact.find("card").height(), 140);
}

TEST_F(Components, AChipAsksBeforeItsDeviceIsRemoved) {
    const QVariantMap chip{{"name", "Pocket"}, {"symbol", "iphone"}, {"kindText", "iPhone or iPad"}};
    QmlScene scene("Item { OtherDeviceChip { objectName: 'chip'; x: 20; y: 20 } }", {}, {420, 320});
    ASSERT_TRUE(scene.root());
    QQuickItem& item = scene.find("chip");
    // Properties are set after loading, so the accessible name checked below also shows that it
    // follows later changes.
    for (auto it = chip.begin(); it != chip.end(); ++it) item.setProperty(it.key().toUtf8(), it.value());
    QSignalSpy removal(&item, SIGNAL(removeRequested()));
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&item);
    ASSERT_TRUE(face != nullptr);
    EXPECT_EQ(face->role(), QAccessible::Button);
    EXPECT_EQ(face->text(QAccessible::Name), QString("Pocket, iPhone or iPad"));

    // A click asks; cancelling removes nothing.
    test::click(item);
    QObject& dialog = scene.object("chipConfirm");
    // The buttons are clicked only after the dialog has fully opened, when they have their final
    // place.
    ASSERT_TRUE(processUntil([&] { return dialog.property("opened").toBool(); }));
    EXPECT_EQ(scene.find("confirmTitle").property("text").toString(), QString("Pocket"));
    test::saveScreenshot(scene.window, "chip-confirmation");
    test::click(scene.find("confirmCancel"));
    // Waits for "visible" and not for "opened" to turn false: a popup stops counting as opened
    // when its closing transition starts, but it can still cover the chip until it is gone, and
    // the chip is clicked next.
    ASSERT_TRUE(processUntil([&] { return !dialog.property("visible").toBool(); }));
    EXPECT_EQ(removal.count(), 0);

    // Asked again and confirmed: the owner hears the request.
    test::click(item);
    ASSERT_TRUE(processUntil([&] { return dialog.property("opened").toBool(); }));
    test::click(scene.find("confirmDestructive"));
    EXPECT_EQ(removal.count(), 1);
    ASSERT_TRUE(processUntil([&] { return !dialog.property("visible").toBool(); }));

    // The context menu asks for removal directly.
    const QPointF centre = item.mapToScene(QPointF(item.width() / 2, item.height() / 2));
    QTest::mouseClick(&scene.window, Qt::RightButton, {}, centre.toPoint());
    QObject& menu = scene.object("chipMenu");
    ASSERT_TRUE(processUntil([&] { return menu.property("opened").toBool(); }));
    test::click(scene.find("chipMenuRemove"));
    // One removal from the confirmed dialog and one from the menu. The dialog staying hidden shows
    // that the menu skips the question.
    EXPECT_EQ(removal.count(), 2);
    EXPECT_FALSE(dialog.property("visible").toBool());
}

// Every text item under `root` that shows `text`.
std::vector<QQuickItem*> textsShowing(QQuickItem& root, const QString& text) {
    std::vector<QQuickItem*> found;
    // The class name is used because the type behind Text is not part of Qt's public headers. The
    // text must match as a whole, and hidden items count as well, since visibility is not looked
    // at.
    if (root.inherits("QQuickText") && root.property("text").toString() == text) found.push_back(&root);
    // Follows the visual tree, not object ownership, so content reparented into a popup is found
    // where it is displayed.
    for (QQuickItem* child : root.childItems()) {
        const auto more = textsShowing(*child, text);
        found.insert(found.end(), more.begin(), more.end());
    }
    return found;
}

TEST_F(Components, ANameSentByTheServiceIsShownAsPlainText) {
    QmlScene cardScene("PcCardView { }", card(kHostileName, true, 1, true), {300, 150});
    // The name is pasted into QML source as a single-quoted string, so single quotes would need
    // escaping; the double quotes it contains can stay.
    QmlScene chipScene("Item { OtherDeviceChip { objectName: 'chip'; name: '" +
                           kHostileName.toUtf8().replace("'", "\\'") + "'; kindText: 'Windows PC' } }",
                       {}, {520, 320});
    ASSERT_TRUE(cardScene.root() && chipScene.root());
    test::click(chipScene.find("chip"));
    // The question is one of the two places where the chip's name is expected, so the dialog has
    // to be open before the texts are collected.
    ASSERT_TRUE(processUntil([&] { return chipScene.object("chipConfirm").property("opened").toBool(); }));

    for (QmlScene* scene : {&cardScene, &chipScene}) {
        // The search starts at the window's content item because an open dialog lives in the
        // window's overlay, outside the root item.
        const auto shown = textsShowing(*scene->window.contentItem(), kHostileName);
        EXPECT_EQ(shown.size(), scene == &cardScene ? 1u : 2u) << "the name, and the chip's question";
        for (QQuickItem* text : shown) {
            // A Text item left at its default format detects markup and renders it, so the plain
            // format has to be set explicitly on each of these.
            EXPECT_EQ(text->property("textFormat").toInt(), 0) << "Text.PlainText";
            // All of the markup is drawn as characters: far wider than the one bold "x".
            EXPECT_GT(text->property("contentWidth").toReal(), 150);
        }
    }
    test::saveScreenshot(cardScene.window, "card-hostile-name");
}

TEST_F(Components, StockControlsFollowTheAppearanceThroughTheirWindowsPalette) {
    QmlScene scene("TextField { text: 'typed'; TokenPalette { } }", {}, {200, 60});
    ASSERT_TRUE(scene.root());
    const auto textColour = [&] {
        return qvariant_cast<QColor>(scene.root()->property("color")).rgb() & 0xFFFFFFu;
    };
    // The light value comes from the fixture's setup and is checked first, so that the later wait
    // proves a real change.
    EXPECT_EQ(textColour(), 0x1F2328u);
    qputenv("PELMORA_APPEARANCE", "dark");
    Tokens::instance()->appearance().reload();
    // The field already exists when the appearance changes, so its colour has to follow through
    // the palette; the wait gives that time to arrive.
    EXPECT_TRUE(processUntil([&] { return textColour() == 0xE8EAF0u; })) << std::hex << textColour();
    EXPECT_EQ(QGuiApplication::palette().color(QPalette::Base).rgb() & 0xFFFFFFu, 0x181B22u);
    EXPECT_EQ(QGuiApplication::palette().color(QPalette::Window).rgb() & 0xFFFFFFu, 0x0F1115u);
}

TEST_F(Components, TheEmptyStateLinksToTheDownloadPage) {
    UrlRecorder browser;
    // Must be in place before the link is used, so that the address goes to the recorder and no
    // browser is started.
    QDesktopServices::setUrlHandler("https", &browser, "open");
    QmlScene scene("EmptyDevicesView { }", {}, {300, 220});
    ASSERT_TRUE(scene.root());
    QQuickItem& link = scene.find("downloadLink");
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&link);
    ASSERT_TRUE(face != nullptr);
    EXPECT_EQ(face->role(), QAccessible::Link);
    EXPECT_EQ(face->text(QAccessible::Name), PelmoraKit::L10n::text("Devices_EmptyLink"));
    test::click(link);
    link.forceActiveFocus();
    QTest::keyClick(&scene.window, Qt::Key_Space);
    // The recorder is a local object, so the handler is removed before it goes out of scope, and
    // ahead of the count check, which can leave the test early.
    QDesktopServices::unsetUrlHandler("https");
    // Stops here if the count is wrong, because the next line reads the first entry.
    ASSERT_EQ(browser.opened.size(), 2) << "a click and the keyboard";
    EXPECT_EQ(browser.opened[0], DownloadPage::url());
    EXPECT_EQ(DownloadPage::url().scheme(), QString("https"));
    EXPECT_EQ(DownloadPage::url().path(), QString("/download"));
    EXPECT_FALSE(DownloadPage::url().host().isEmpty());
}

}  // namespace
}  // namespace PelmoraApp

#include "device_components_test.moc"
