// The design tokens in both appearances, the choice of appearance, and the shared components
// drawn with them.

#include <QtQml/qqmlextensionplugin.h>
#include <QAccessible>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

#include "appearance.h"
#include "qml_imports.h"
#include "support/offscreen_gui.h"
#include "tokens.h"

// Pulls the statically linked module's plugin into this program, so that "import Pelmora.UI" finds
// its types.
Q_IMPORT_QML_PLUGIN(Pelmora_UIPlugin)

namespace PelmoraUI {
namespace {

// rgb() reports an opaque alpha byte, which is masked off to compare with six-digit literals;
// alpha needs a check of its own.
uint32_t rgbOf(const QColor& colour) { return colour.rgb() & 0xFFFFFFu; }

TEST(Tokens, EveryTokenHasItsLightAndDarkValue) {
    struct Case {
        Token token;
        uint32_t light;
        uint32_t dark;
    };
    const Case cases[] = {
        {Token::window, 0xF6F7F9, 0x0F1115},    {Token::panel, 0xFFFFFF, 0x181B22},
        {Token::hairline, 0xE8EAEE, 0x2A2F3A},  {Token::text, 0x1F2328, 0xE8EAF0},
        {Token::muted, 0x5B6169, 0x9AA1AD},     {Token::accent, 0x2563EB, 0x60A5FA},
        {Token::primary, 0x1E3A8A, 0x2563EB},   {Token::offlineDot, 0x9CA3AF, 0x6B7280},
        {Token::onlineDot, 0x22C55E, 0x22C55E}, {Token::onArtText, 0x1F2328, 0x1F2328},
        {Token::onArtPill, 0xFFFFFF, 0xFFFFFF}, {Token::deep, 0x1E3A8A, 0x1E3A8A},
    };
    // Fails when a token joins allTokens without a row in this table, so new tokens cannot go
    // unchecked.
    ASSERT_EQ(std::size(cases), allTokens.size());
    for (const auto& c : cases) {
        EXPECT_EQ(rgbOf(tokenColour(c.token).resolve(false)), c.light) << static_cast<int>(c.token);
        EXPECT_EQ(rgbOf(tokenColour(c.token).resolve(true)), c.dark) << static_cast<int>(c.token);
        // The pill is the one translucent token. The comparison has a tolerance because a colour
        // stores its alpha with limited precision.
        const double alpha = c.token == Token::onArtPill ? 0.9 : 1.0;
        EXPECT_NEAR(tokenColour(c.token).resolve(true).alphaF(), alpha, 0.01);
    }
    // The two roles share one blue across the appearances, and QColor's equality covers the alpha
    // as well.
    EXPECT_EQ(tokenColour(Token::primary).resolve(true), tokenColour(Token::accent).resolve(false));
}

TEST(Appearance, TheUsersChoiceAndTheDesktopsSchemeAreRead) {
    EXPECT_EQ(Appearance::fromEnvironmentValue("dark"), true);
    // Case and surrounding white space do not count; an empty or unknown word gives no choice
    // instead of a default.
    EXPECT_EQ(Appearance::fromEnvironmentValue(" Light\n"), false);
    EXPECT_EQ(Appearance::fromEnvironmentValue(""), std::nullopt);
    EXPECT_EQ(Appearance::fromEnvironmentValue("dim"), std::nullopt);
    EXPECT_EQ(Appearance::fromColourScheme(1), true);
    EXPECT_EQ(Appearance::fromColourScheme(2), false);
    EXPECT_EQ(Appearance::fromColourScheme(0), std::nullopt);
    // An unlisted number gives no answer, the same as 0, rather than falling back to light.
    EXPECT_EQ(Appearance::fromColourScheme(7), std::nullopt);
}

// Runs QML against the real Tokens object. That object and the environment variable are shared by
// the whole process, so each test sets its own appearance and the teardown undoes it, clearing the
// variable before the reload that reads it.
class Components : public ::testing::Test {
protected:
    void TearDown() override {
        qunsetenv("PELMORA_APPEARANCE");
        Tokens::instance()->appearance().reload();
    }

    // A window showing `qml` (an item), rendered once.
    std::unique_ptr<QQuickWindow> show(const QByteArray& qml) {
        addModuleImportPath(engine);
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport Pelmora.UI\n" + qml, QUrl("qrc:/test.qml"));
        auto* item = qobject_cast<QQuickItem*>(component.create());
        // An EXPECT, since a function that returns a value cannot use ASSERT; on failure the
        // caller gets an empty window that was never shown.
        EXPECT_TRUE(item != nullptr) << qPrintable(component.errorString());
        auto window = std::make_unique<QQuickWindow>();
        if (item == nullptr) return window;
        window->resize(240, 120);
        // Two parents are needed: the QObject parent makes the window delete the item, the visual
        // parent puts it in the scene.
        item->setParent(window->contentItem());
        item->setParentItem(window->contentItem());
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        return window;
    }

    // Outlives the windows, which are locals of the test bodies, so items are destroyed before
    // their engine.
    QQmlEngine engine;
};

TEST_F(Components, ColoursFollowTheAppearance) {
    qputenv("PELMORA_APPEARANCE", "light");
    // Changing the variable notifies nobody; the reload makes the new value count.
    Tokens::instance()->appearance().reload();
    auto window = show("Rectangle { width: 240; height: 120; color: Tokens.window }");
    EXPECT_EQ(rgbOf(window->grabWindow().pixelColor(5, 5)), 0xF6F7F9u);

    // Created after the switch to light, so it counts only the switch to dark.
    QSignalSpy changed(Tokens::instance(), &Tokens::changed);
    qputenv("PELMORA_APPEARANCE", "dark");
    Tokens::instance()->appearance().reload();
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(Tokens::instance()->appearance().source(), Appearance::Source::environment);
    EXPECT_EQ(rgbOf(window->grabWindow().pixelColor(5, 5)), 0x0F1115u) << "redrawn in the dark value";
    EXPECT_EQ(rgbOf(Tokens::instance()->onlineDot()), 0x22C55Eu);
}

// The grey backdrop differs from both expected fills, so a button that is missing or misplaced
// fails the colour checks. Light is forced first because the expected values are the light ones.
TEST_F(Components, PillButtonsShowTheirVariantAndDimWhenPressed) {
    qputenv("PELMORA_APPEARANCE", "light");
    Tokens::instance()->appearance().reload();
    auto window = show(R"(
        Rectangle {
            width: 240; height: 120; color: "#808080"
            PillButton { objectName: "primary"; x: 10; y: 10; width: 100; primary: true; text: "Go" }
            PillButton { objectName: "secondary"; x: 10; y: 60; width: 100; text: "Later" }
        })");
    auto* primary = window->contentItem()->findChild<QQuickItem*>("primary", Qt::FindChildrenRecursively);
    auto* secondary = window->contentItem()->findChild<QQuickItem*>("secondary");
    ASSERT_TRUE(primary && secondary);
    QImage shot = window->grabWindow();
    shot.save(QString(PELMORA_SCREENSHOT_ROOT) + "/pill-buttons.png");
    // This point lies 15 pixels inside the primary button's left and top edges; (25, 75) lies
    // likewise in the secondary one, which starts at y 60.
    EXPECT_EQ(rgbOf(shot.pixelColor(25, 25)), 0x1E3A8Au) << "primary fill";
    EXPECT_EQ(rgbOf(shot.pixelColor(25, 75)), 0xFFFFFFu) << "secondary fill";
    QAccessibleInterface* named = QAccessible::queryAccessibleInterface(primary);
    ASSERT_TRUE(named != nullptr);
    EXPECT_EQ(named->role(), QAccessible::Button);
    EXPECT_EQ(named->text(QAccessible::Name), "Go");

    // The button is held between the two calls, so the dimming is read mid-press and the release
    // must restore full opacity.
    QTest::mousePress(window.get(), Qt::LeftButton, {}, QPoint(25, 25));
    EXPECT_NEAR(primary->opacity(), 0.8, 1e-6);
    QTest::mouseRelease(window.get(), Qt::LeftButton, {}, QPoint(25, 25));
    EXPECT_NEAR(primary->opacity(), 1.0, 1e-6);
}

}  // namespace
}  // namespace PelmoraUI

int main(int argc, char** argv) { return PelmoraUI::test::runOffscreenGuiTests(argc, argv); }
