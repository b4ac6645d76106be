// The devices screen over an account model whose service the test scripts: the grid's
// columns at three window widths (counted in the picture), the empty states, what a card's
// click opens, removal through the chip's question and the screen's alert (and a refused one),
// the "last seen" phrase for a fixed now, names and addresses as plain text, the keyboard,
// and both appearances.

#include <QAccessible>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <vector>

#include "PelmoraCore/core_error.h"
#include "appearance.h"
#include "devices_controller.h"
#include "l10n.h"
#include "support/items.h"
#include "support/kit_helpers.h"
#include "support/qml_scene.h"
#include "support/screenshots.h"
#include "support/scripted_account.h"
#include "tokens.h"

namespace PelmoraApp {
namespace {

using PelmoraCore::CoreError;
using PelmoraCore::Mode;
using PelmoraKit::L10n;
using test::deviceInfo;
using test::processUntil;
using test::QmlScene;
using test::ScriptedAccount;

// The controller's clock is replaced by one that returns this instant, so a device stored as seen
// two hours earlier reads "2 hours ago" on whatever day the tests run. The trailing Z fixes it in
// UTC, apart from the machine's time zone.
const QDateTime kNow = QDateTime::fromString("2026-03-10T12:00:00Z", Qt::ISODate);

// Ids of 26 characters, as the service gives them.
QString deviceId(char letter) { return QString(26, QChar(letter)); }

// A test calls show() before the other helpers: it fills the service, signs in, builds the scene
// and sets controller and opened, which are null until then. What the user opens comes back as
// openSession signals, recorded by the spy and read through openings().
class DevicesScreen : public ::testing::Test {
protected:
    // The environment variable and the tokens are shared by the whole process, so the test states
    // its appearance instead of taking over what the machine or an earlier test left.
    void SetUp() override { setAppearance("light"); }
    // The scene goes first, while the account model it points to is still alive and before the
    // shared tokens reload. Clearing the variable and reloading keeps a choice such as dark out of
    // the next test.
    void TearDown() override {
        scene.reset();
        qunsetenv("PELMORA_APPEARANCE");
        PelmoraUI::Tokens::instance()->appearance().reload();
    }

    // The variable has to be set before the reload, which makes the shared tokens take it up.
    // BothAppearances calls this with a scene on screen, which then has to recolour in place.
    static void setAppearance(const char* choice) {
        qputenv("PELMORA_APPEARANCE", choice);
        PelmoraUI::Tokens::instance()->appearance().reload();
    }

    // Signs in with the devices and shows the screen.
    void show(QList<PelmoraCore::DeviceInfo> devices, QSize size = {900, 640},
              const std::optional<QString>& email = QStringLiteral("ada@example.test")) {
        // The devices are in place before the sign-in, so the first listing already returns them.
        account.service->devices = std::move(devices);
        account.signIn(email);
        // The view receives a plain QObject pointer and the fixture's account keeps the ownership,
        // so the account has to outlive the scene.
        scene = std::make_unique<QmlScene>(
            "DevicesView { }", QVariantMap{{"account", QVariant::fromValue<QObject*>(account.model.get())}},
            size);
        ASSERT_TRUE(scene->root());
        // The controller is created inside the QML scene and found by its object name; the pointer
        // is good for as long as the scene exists.
        controller = qobject_cast<DevicesController*>(&scene->object("devicesController"));
        ASSERT_TRUE(controller != nullptr);
        // The clock can be replaced only once the scene has made its controller. The settle below
        // lets the view catch up before a test reads a "last seen" phrase.
        controller->setClock([] { return kNow; });
        // The root is known here only as a QQuickItem, so the signal is named by its text
        // signature and looked up at run time. Renaming it or changing its arguments in the view
        // breaks this line without a compile error.
        opened = std::make_unique<QSignalSpy>(scene->root(), SIGNAL(openSession(QString, QString)));
        test::settle();
    }

    QQuickItem& item(const QString& name) { return scene->find(name); }
    // False both for an item that does not exist and for one that is hidden, itself or through a
    // parent, so EXPECT_FALSE(shown(...)) accepts either way of not showing something.
    bool shown(const QString& name) {
        QQuickItem* found = scene->lookup(name);
        return found != nullptr && found->isVisible();
    }
    QQuickItem& card(char letter) { return item("card-" + deviceId(letter)); }

    // The runs of card pixels across the picture at height y: one per column.
    int columnsInPicture(int y) {
        const QImage shot = scene->window.grabWindow();
        // The sample at x = 2 lies in the 24 wide left padding, so it gives the colour behind the
        // cards. The row is a pixel row of the picture, which matches a scene height at a pixel
        // ratio of 1.
        const QRgb background = shot.pixel(2, y);
        int runs = 0;
        bool inCard = false;
        for (int x = 0; x < shot.width(); ++x) {
            const bool card = shot.pixel(x, y) != background;
            // A run starts where the picture changes from background to anything else. At width
            // 900 the cards cover 24 to 300, 312 to 588 and 600 to 876, which gives three runs. A
            // background-coloured gap inside a card at this height would count as one more.
            if (card && !inCard) ++runs;
            inCard = card;
        }
        return runs;
    }

    // Turns the recorded signals into pairs of device id and mode, in the order they were sent, so
    // tests can compare whole lists or pick an entry by index.
    std::vector<std::pair<QString, QString>> openings() const {
        std::vector<std::pair<QString, QString>> list;
        for (const QList<QVariant>& call : *opened) list.emplace_back(call[0].toString(), call[1].toString());
        return list;
    }

    // Declared before the scene and so destroyed after it, since the scene uses the account's
    // model.
    ScriptedAccount account;
    std::unique_ptr<QmlScene> scene;
    DevicesController* controller = nullptr;
    std::unique_ptr<QSignalSpy> opened;
};

// Ids and names follow from the index: hosts(3) gives the letters a, b and c with the names PC 1
// to PC 3. The session mode is what makes them cards; a device without modes goes among the other
// devices.
QList<PelmoraCore::DeviceInfo> hosts(int count) {
    QList<PelmoraCore::DeviceInfo> list;
    for (int i = 0; i < count; ++i) {
        list.append(
            deviceInfo(deviceId(static_cast<char>('a' + i)), QString("PC %1").arg(i + 1), {Mode::session}));
    }
    return list;
}

TEST_F(DevicesScreen, ColumnsFollowTheWidth) {
    struct Case {
        int width;
        int columns;  // as many of at least 260 as fit in the width less 2 × 24, 12 apart
    };
    // With n cards and n - 1 gaps, n is the whole part of (width - 48 + 12) / 272. For 560 that is
    // 524 / 272 = 1.9, so 1; for 600 it is 564 / 272 = 2.1, so 2. These two widths lie on either
    // side of the first change.
    const Case cases[] = {{560, 1}, {600, 2}, {900, 3}, {1200, 4}};
    // Six hosts are more than the widest case has columns, so the first row is full at every width
    // and the picture shows all columns.
    show(hosts(6));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        scene->resize(c.width, 640);
        test::settle();
        EXPECT_EQ(scene->root()->property("columns").toInt(), c.columns);
        const QQuickItem& first = card('a');
        // Half the height of the first card, in scene coordinates, is a row that crosses the whole
        // first line of cards.
        const int middle = static_cast<int>(first.mapToScene(QPointF(0, first.height() / 2)).y());
        EXPECT_EQ(columnsInPicture(middle), c.columns);
        // The cards fill the width between the paddings, 12 apart.
        const qreal expectedWidth = (c.width - 48 + 12.0) / c.columns - 12;
        // Checks the card's width against the formula: at 600 two columns give 564 / 2 - 12 = 270,
        // and 2 × 270 + 12 fills the 552 between the paddings. The half unit allows for rounding.
        EXPECT_NEAR(first.width(), expectedWidth, 0.5);
        EXPECT_NEAR(first.mapToScene(QPointF(0, 0)).x(), 24, 0.5);
        test::saveScreenshot(scene->window, QString("columns-%1").arg(c.width));
    }
}

TEST_F(DevicesScreen, WithoutDevicesOnlyTheHeaderAndTheEmptyStateShow) {
    show({});
    EXPECT_TRUE(shown("emptyState"));
    EXPECT_FALSE(shown("othersHeading"));
    EXPECT_TRUE(shown("devicesEmail"));
    EXPECT_EQ(item("devicesEmail").property("text").toString(), QString("ada@example.test"));
    test::saveScreenshot(scene->window, "no-devices");
}

TEST_F(DevicesScreen, OtherDevicesOnlyShowTheEmptyStateThenTheChips) {
    // Neither device has a mode, so neither can be opened as a host: the grid stays empty while
    // both, online or not, get a chip.
    show({deviceInfo(deviceId('p'), "Pocket", {}, true, "ios"),
          deviceInfo(deviceId('t'), "Tab", {}, false, "android")});
    EXPECT_TRUE(shown("emptyState"));
    EXPECT_TRUE(shown("othersHeading"));
    ASSERT_TRUE(shown("chip-" + deviceId('p')));
    EXPECT_TRUE(shown("chip-" + deviceId('t')));
    // Compares the heading's top with the empty state's bottom edge in scene coordinates, so the
    // two may not overlap.
    EXPECT_GE(item("othersHeading").mapToScene(QPointF(0, 0)).y(),
              item("emptyState").mapToScene(QPointF(0, item("emptyState").height())).y());
    QAccessibleInterface* chip = QAccessible::queryAccessibleInterface(&item("chip-" + deviceId('p')));
    ASSERT_TRUE(chip != nullptr);
    EXPECT_EQ(chip->text(QAccessible::Name), "Pocket, " + L10n::text("Device_TypeIos"));
}

TEST_F(DevicesScreen, WithoutAnAddressTheHeaderShowsTheTitleAlone) {
    show(hosts(1), {900, 640}, std::nullopt);
    EXPECT_TRUE(shown("devicesTitle"));
    EXPECT_FALSE(shown("devicesEmail"));
}

TEST_F(DevicesScreen, ACardsClickOpensItsHostInTheRightMode) {
    // "Both" lists share first and is still expected to open in session mode: the order of the
    // list does not decide, and share is used when session is missing.
    show({
        deviceInfo(deviceId('b'), "Both", {Mode::share, Mode::session}),
        deviceInfo(deviceId('s'), "Session", {Mode::session}),
        deviceInfo(deviceId('h'), "Share", {Mode::share}),
        deviceInfo(deviceId('o'), "Offline", {Mode::session, Mode::share}, false),
    });
    for (char letter : {'b', 's', 'h', 'o'}) test::click(card(letter));
    const std::vector<std::pair<QString, QString>> expected{
        {deviceId('b'), "session"}, {deviceId('s'), "session"}, {deviceId('h'), "share"}};
    EXPECT_EQ(openings(), expected) << "the offline card opens nothing";

    // The main button does what the click does; the menu's share entry asks for the shared screen.
    QQuickItem* mainButton = card('h').findChild<QQuickItem*>("mainButton");
    ASSERT_TRUE(mainButton != nullptr);
    test::click(*mainButton);
    // The menu is opened by calling the card's method; its entry is then chosen with real keys,
    // which need the menu to be fully open, hence the wait.
    QMetaObject::invokeMethod(&card('b'), "openMenu");
    QObject* menu = card('b').findChild<QObject*>("cardMenu");
    ASSERT_TRUE(menu != nullptr);
    ASSERT_TRUE(processUntil([&] { return menu->property("opened").toBool(); }));
    QTest::keyClick(&scene->window, Qt::Key_Down);
    QTest::keyClick(&scene->window, Qt::Key_Return);
    // Three clicks on cards, the main button and the menu entry make five. The assertion also
    // guards the two index accesses below.
    ASSERT_EQ(opened->count(), 5);
    EXPECT_EQ(openings()[3], std::make_pair(deviceId('h'), QString("share")));
    EXPECT_EQ(openings()[4], std::make_pair(deviceId('b'), QString("share")));
}

TEST_F(DevicesScreen, AnOfflineCardSaysWhenItWasLastSeen) {
    PelmoraCore::DeviceInfo away = deviceInfo(deviceId('o'), "Away", {Mode::session}, false);
    // lastSeenAt is in milliseconds since the epoch, so the 7200 seconds are taken off the date
    // first and the result converted.
    away.lastSeenAt = kNow.addSecs(-2 * 3600).toMSecsSinceEpoch();
    show({deviceInfo(deviceId('a'), "Here", {Mode::session}), away});
    // The translated sentence carries the placeholder %1$@; filling it by hand gives the expected
    // text without using the code under test.
    EXPECT_EQ(card('o').property("statusLine").toString(),
              L10n::text("Card_LastSeen").replace("%1$@", "2 hours ago"));
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&card('o'));
    ASSERT_TRUE(face != nullptr);
    EXPECT_EQ(face->text(QAccessible::Name),
              "Away, " + L10n::text("Card_Offline") + ", " + card('o').property("statusLine").toString());
    EXPECT_EQ(face->role(), QAccessible::StaticText) << "offline: nothing to press";
    EXPECT_EQ(QAccessible::queryAccessibleInterface(&card('a'))->role(), QAccessible::Button);
}

TEST_F(DevicesScreen, AChipsDeviceIsRemovedAfterTheChipAndTheScreenAsked) {
    show({deviceInfo(deviceId('a'), "Desk", {Mode::session}),
          deviceInfo(deviceId('p'), "Pocket", {}, true, "ios")});
    QObject& alert = scene->object("removalAlert");

    test::click(item("chip-" + deviceId('p')));
    QObject* chipQuestion = item("chip-" + deviceId('p')).findChild<QObject*>("chipConfirm");
    ASSERT_TRUE(chipQuestion != nullptr);
    ASSERT_TRUE(processUntil([&] { return chipQuestion->property("opened").toBool(); }))
        << "the chip asks first";
    EXPECT_FALSE(alert.property("visible").toBool());
    QQuickItem* destructive = nullptr;
    // The button is searched for inside the chip's own question, because the screen's alert has a
    // button with the same object name.
    for (QQuickItem* candidate : chipQuestion->findChildren<QQuickItem*>("confirmDestructive"))
        destructive = candidate;
    ASSERT_TRUE(destructive != nullptr);
    test::click(*destructive);

    ASSERT_TRUE(processUntil([&] { return alert.property("opened").toBool(); })) << "then the screen's alert";
    EXPECT_TRUE(account.service->removedIds.isEmpty()) << "only the alert removes";
    EXPECT_EQ(alert.property("title").toString(), L10n::format("Devices_RemoveConfirm", {"Pocket"}));
    test::saveScreenshot(scene->window, "removal-alert");

    // Cancelled: nothing changes, nothing waits.
    QTest::keyClick(&scene->window, Qt::Key_Escape);
    // Waits for visible and not opened, so that the alert has left the screen before it is asked
    // for again.
    ASSERT_TRUE(processUntil([&] { return !alert.property("visible").toBool(); }));
    EXPECT_FALSE(controller->removalPending());
    EXPECT_EQ(account.model->otherDevices().size(), 1);

    // Through the context menu only the alert asks; its destructive button removes.
    controller->requestRemoval(deviceId('p'));
    ASSERT_TRUE(processUntil([&] { return alert.property("opened").toBool(); }));
    QQuickItem* remove = nullptr;
    for (QQuickItem* candidate : alert.findChildren<QQuickItem*>("confirmDestructive")) remove = candidate;
    ASSERT_TRUE(remove != nullptr);
    test::click(*remove);
    ASSERT_TRUE(processUntil([&] { return account.model->otherDevices().isEmpty(); }));
    // Exactly one id also shows that the cancelled round before sent nothing to the service.
    EXPECT_EQ(account.service->removedIds, QStringList{deviceId('p')});
    EXPECT_TRUE(processUntil([&] { return !shown("othersHeading"); }));
}

TEST_F(DevicesScreen, ARefusedRemovalLeavesTheDeviceWithoutAWord) {
    show(hosts(2));
    account.service->removeError = CoreError::Rejected("not-found");
    QMetaObject::invokeMethod(&card('a'), "removeRequested");
    ASSERT_TRUE(controller->removalPending());
    QObject& alert = scene->object("removalAlert");
    ASSERT_TRUE(processUntil([&] { return alert.property("opened").toBool(); }));
    QQuickItem* remove = nullptr;
    for (QQuickItem* candidate : alert.findChildren<QQuickItem*>("confirmDestructive")) remove = candidate;
    ASSERT_TRUE(remove != nullptr);
    test::click(*remove);
    // The service notes the id even when it refuses, so this wait marks the request as made. The
    // settle after it gives the refusal time to arrive before the unchanged list is checked.
    ASSERT_TRUE(processUntil([&] { return account.service->removedIds.size() == 1; }));
    test::settle();
    EXPECT_EQ(account.model->hosts().size(), 2);
    EXPECT_TRUE(shown("card-" + deviceId('a')));
    EXPECT_FALSE(scene->object("removalAlert").property("visible").toBool());
}

TEST_F(DevicesScreen, RefreshAsksTheServiceAgain) {
    show(hosts(1));
    const int before = account.service->listCalls;
    // The service's list changes behind the model's back; card c, which exists only in the new
    // list, can appear only through another listing.
    account.service->devices = hosts(3);
    QQuickItem& refresh = item("refreshButton");
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&refresh);
    ASSERT_TRUE(face != nullptr);
    EXPECT_EQ(face->role(), QAccessible::Button);
    EXPECT_EQ(face->text(QAccessible::Name), L10n::text("Devices_Refresh"));
    test::click(refresh);
    ASSERT_TRUE(processUntil([&] { return shown("card-" + deviceId('c')); }));
    EXPECT_EQ(account.service->listCalls, before + 1);
}

TEST_F(DevicesScreen, NamesAndTheAddressFromTheServiceAreShownAsPlainText) {
    // Under Qt's automatic text format this would be taken for markup, with bold type and an image
    // loaded from a file.
    const QString hostile = "<b>x</b><img src=\"file:///etc/hostname\">";
    show({deviceInfo(deviceId('a'), hostile, {Mode::session}),
          deviceInfo(deviceId('p'), hostile, {}, true, "ios")},
         {900, 640}, hostile + "@example.test");
    // Opening the alert brings the chip's name to its fourth place, the question.
    controller->requestRemoval(deviceId('p'));
    ASSERT_TRUE(processUntil([&] { return scene->object("removalAlert").property("opened").toBool(); }));

    std::vector<QQuickItem*> texts;
    // The walk starts at the window's content item and follows visual children, because a popup is
    // not placed below the view's root item.
    std::vector<QQuickItem*> stack{scene->window.contentItem()};
    while (!stack.empty()) {
        QQuickItem* next = stack.back();
        stack.pop_back();
        if (next->inherits("QQuickText") && next->property("text").toString().contains("<img"))
            texts.push_back(next);
        for (QQuickItem* child : next->childItems()) stack.push_back(child);
    }
    EXPECT_EQ(texts.size(), 4u) << "the card, the chip, the address and the alert's question";
    for (QQuickItem* text : texts) {
        // 0 is Qt::PlainText, which shows the tags as typed characters.
        EXPECT_EQ(text->property("textFormat").toInt(), 0) << qPrintable(text->property("text").toString());
    }
    test::saveScreenshot(scene->window, "hostile-names");
}

TEST_F(DevicesScreen, TheKeyboardReachesTheRefreshButtonTheCardsAndTheChips) {
    QList<PelmoraCore::DeviceInfo> devices = hosts(2);
    devices.append(deviceInfo(deviceId('p'), "Pocket", {}, true, "ios"));
    show(devices);
    item("refreshButton").forceActiveFocus();
    // One Tab per step is part of the check: a card's inner buttons must not become stops between
    // the cards and the chips.
    QTest::keyClick(&scene->window, Qt::Key_Tab);
    ASSERT_TRUE(card('a').hasActiveFocus());
    QTest::keyClick(&scene->window, Qt::Key_Tab);
    ASSERT_TRUE(card('b').hasActiveFocus());
    QTest::keyClick(&scene->window, Qt::Key_Return);
    ASSERT_EQ(opened->count(), 1);
    EXPECT_EQ(openings()[0], std::make_pair(deviceId('b'), QString("session")));
    test::saveScreenshot(scene->window, "card-focus");

    // On to the chip, whose question Space opens.
    QTest::keyClick(&scene->window, Qt::Key_Tab);
    ASSERT_TRUE(item("chip-" + deviceId('p')).hasActiveFocus());
    QTest::keyClick(&scene->window, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_TRUE(card('b').hasActiveFocus()) << "and back";
    QTest::keyClick(&scene->window, Qt::Key_Tab);
    QTest::keyClick(&scene->window, Qt::Key_Space);
    QObject* question = item("chip-" + deviceId('p')).findChild<QObject*>("chipConfirm");
    ASSERT_TRUE(question != nullptr);
    EXPECT_TRUE(processUntil([&] { return question->property("opened").toBool(); }));
}

TEST_F(DevicesScreen, BothAppearances) {
    PelmoraCore::DeviceInfo away = deviceInfo(deviceId('o'), "Basement server", {Mode::session}, false);
    away.lastSeenAt = kNow.addSecs(-2 * 3600).toMSecsSinceEpoch();
    show({deviceInfo(deviceId('a'), "Studio", {Mode::session, Mode::share}),
          deviceInfo(deviceId('h'), "Living room", {Mode::share}), away,
          deviceInfo(deviceId('p'), "Pocket", {}, true, "ios"),
          deviceInfo(deviceId('m'), "Laptop", {}, false, "linux")},
         {1000, 640});
    test::saveScreenshot(scene->window, "devices-light");
    const QImage light = scene->window.grabWindow();
    // The pixel lies in the bottom left corner, clear of the cards, and shows the window's
    // background; the mask drops the alpha byte.
    EXPECT_EQ(light.pixel(3, light.height() - 3) & 0xFFFFFFu, 0xF6F7F9u);
    // The same scene is kept, so this tests that colours follow a change at run time and not just
    // at loading.
    setAppearance("dark");
    test::settle();
    test::saveScreenshot(scene->window, "devices-dark");
    const QImage dark = scene->window.grabWindow();
    EXPECT_EQ(dark.pixel(3, dark.height() - 3) & 0xFFFFFFu, 0x0F1115u);
}

}  // namespace
}  // namespace PelmoraApp
