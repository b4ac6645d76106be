// The sign-in screen over an account model whose service the test scripts: which sentence a
// failure becomes, when the buttons may be used, the two steps with the code the service
// returned filled in, where the keyboard is, the spinner of overlapping requests, and an
// address shown as plain text.

#include <QAccessible>
#include <QQuickItem>
#include <QTest>

#include <gtest/gtest.h>

#include <stdexcept>

#include "PelmoraCore/core_error.h"
#include "appearance.h"
#include "l10n.h"
#include "sign_in_controller.h"
#include "sign_in_state.h"
#include "support/items.h"
#include "support/kit_helpers.h"
#include "support/qml_scene.h"
#include "support/screenshots.h"
#include "support/scripted_account.h"
#include "tokens.h"

namespace PelmoraApp {
namespace {

using PelmoraCore::CoreError;
using PelmoraKit::L10n;
using PelmoraKit::SignInState;
using test::processUntil;
using test::QmlScene;
using test::ScriptedAccount;

// Calls the mapping directly, with no scene, and compares the text key before translation. A rate
// limit and a bad address give the same key whether or not a code has been sent.
TEST(SignInMessages, EachFailureBecomesOneSentenceByTheStateItArrivesIn) {
    const SignInState signedOut = SignInState::signedOut();
    const SignInState codeSent = SignInState::codeSent("ada@example.test");
    struct Case {
        std::exception_ptr failure;
        SignInState state;
        const char* key;
    };
    // The auto parameter keeps the argument's own type in the exception_ptr; taking a
    // std::exception by value would slice it, and the cases could no longer be told apart.
    const auto failure = [](auto error) { return std::make_exception_ptr(error); };
    // Reasons without a sentence of their own, such as "http-500", end in SignIn_Failed, as do an
    // I/O error and an exception that is no CoreError. Signaling failures read as offline in both
    // steps.
    const Case cases[] = {
        {failure(CoreError::Rejected("rate-limited")), signedOut, "SignIn_RateLimited"},
        {failure(CoreError::Rejected("rate-limited")), codeSent, "SignIn_RateLimited"},
        {failure(CoreError::Rejected("bad-email")), signedOut, "SignIn_BadEmail"},
        {failure(CoreError::Rejected("bad-email")), codeSent, "SignIn_BadEmail"},
        {failure(CoreError::Rejected("http-500")), signedOut, "SignIn_Failed"},
        {failure(CoreError::Rejected("invalid-code")), codeSent, "SignIn_BadCode"},
        {failure(CoreError::Rejected("invalid-code")), SignInState::signedIn(), "SignIn_BadCode"},
        {failure(CoreError::Signaling("service: connection refused")), signedOut, "Common_Offline"},
        {failure(CoreError::Signaling("service: timed out")), codeSent, "Common_Offline"},
        {failure(CoreError::Io("broken pipe")), codeSent, "SignIn_Failed"},
        {failure(std::runtime_error("the store is locked")), codeSent, "SignIn_Failed"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SignInController::messageKey(c.failure, c.state), QString(c.key));
    }
}

// GoogleTest builds a new fixture for each test, so the scripted service, the model and the scene
// start fresh. Tests act through the window's keyboard where focus matters, and call the
// controller directly where only its effect does.
class SignInScreen : public ::testing::Test {
protected:
    void SetUp() override {
        // The tokens are one shared instance, so the variable is set first, then reloaded, and
        // both happen before the scene is built from them.
        qputenv("PELMORA_APPEARANCE", "light");
        PelmoraUI::Tokens::instance()->appearance().reload();
        scene = std::make_unique<QmlScene>(
            "SignInView { }", QVariantMap{{"account", QVariant::fromValue<QObject*>(account.model.get())}},
            QSize(900, 600));
        // A fatal failure in SetUp makes GoogleTest skip the test body but still run TearDown, so
        // no test body meets a null scene or controller.
        ASSERT_TRUE(scene->root());
        controller = qobject_cast<SignInController*>(&scene->object("signInController"));
        ASSERT_TRUE(controller != nullptr);
    }
    void TearDown() override {
        // The scene goes while the account model it was given is still alive, and before the
        // reload below. The controller was looked up in this scene, so its pointer must not be
        // used afterwards.
        scene.reset();
        qunsetenv("PELMORA_APPEARANCE");
        PelmoraUI::Tokens::instance()->appearance().reload();
    }

    QQuickItem& item(const char* name) { return scene->find(name); }
    // A hidden errorText counts as no error, whatever its text property still holds; an empty
    // result means that no sentence is on screen.
    QString error() {
        return item("errorText").isVisible() ? item("errorText").property("text").toString() : QString();
    }

    // Types into the focused field and presses Return there.
    void type(const QString& text) {
        // The keys go to the window, so the caller must make sure the intended field has the
        // focus. Text is added to what the field already holds.
        test::typeText(scene->window, text);
        QTest::keyClick(&scene->window, Qt::Key_Return);
    }
    bool idle() {
        return processUntil([&] { return !controller->busy(); });
    }
    // From the e-mail step to the code step.
    void sendEmail(const QString& email = "ada@example.test") {
        // Relies on the e-mail field having the focus, as it does when the screen opens. A failed
        // ASSERT returns from this helper only, not from the calling test.
        type(email);
        ASSERT_TRUE(idle());
        ASSERT_TRUE(controller->codeStep());
    }

    // Declared before scene and so destroyed after it, since the scene works on a raw pointer to
    // account.model.
    ScriptedAccount account;
    std::unique_ptr<QmlScene> scene;
    SignInController* controller = nullptr;
};

TEST_F(SignInScreen, TheEmailStepSendsATrimmedAddressAndShowsTheCodeTheServiceReturned) {
    ASSERT_TRUE(item("emailField").hasActiveFocus()) << "the e-mail field has the keyboard at once";
    test::saveScreenshot(scene->window, "sign-in-light");
    type("  ada@example.test  ");
    ASSERT_TRUE(idle());
    // The two spaces on either side were typed into the field but do not reach the service.
    EXPECT_EQ(account.service->startedEmails, QStringList{"ada@example.test"});

    EXPECT_TRUE(item("codeField").isVisible());
    EXPECT_FALSE(item("emailField").isVisible());
    EXPECT_TRUE(processUntil([&] { return item("codeField").hasActiveFocus(); }))
        << "the code field takes it";
    // This test leaves devCode alone, so the scripted service returns its default code; tests that
    // need an empty field set devCode to nullopt before sending.
    EXPECT_EQ(item("codeField").property("text").toString(), QString("424242"));
    EXPECT_EQ(item("codeHint").property("text").toString(), L10n::text("SignIn_StagingCode"));
    EXPECT_TRUE(item("verifyButton").isEnabled());
    test::saveScreenshot(scene->window, "code-step-light");

    // Verified: the model is signed in with the code as the service returned it.
    QTest::keyClick(&scene->window, Qt::Key_Return);
    ASSERT_TRUE(idle());
    EXPECT_EQ(account.service->verifiedCodes, QStringList{"424242"});
    EXPECT_EQ(account.model->state(), SignInState::signedIn());
    EXPECT_EQ(error(), QString());
}

TEST_F(SignInScreen, WithoutAReturnedCodeTheHintNamesTheAddressAndTheFieldIsEmpty) {
    // Must be set before the address is sent, because the code comes back with the answer to that
    // request.
    account.service->devCode = std::nullopt;
    sendEmail();
    EXPECT_EQ(item("codeField").property("text").toString(), QString());
    EXPECT_EQ(item("codeHint").property("text").toString(),
              L10n::format("SignIn_Sent", {"ada@example.test"}));
    EXPECT_FALSE(item("verifyButton").isEnabled());
}

TEST_F(SignInScreen, AnAddressWithoutAtOrDotMakesNoRequest) {
    // "ada" lacks both signs, "ada@example" the dot and "ada.example.test" the at sign. The check
    // answers within send(), so the error is read without waiting for events.
    for (const char* email : {"ada", "ada@example", "ada.example.test"}) {
        controller->setEmail(email);
        controller->send();
        EXPECT_EQ(error(), L10n::text("SignIn_BadEmail")) << email;
    }
    // Checked once after the loop, which covers all three addresses, since startedEmails collects
    // every start.
    EXPECT_TRUE(account.service->startedEmails.isEmpty());
    EXPECT_FALSE(controller->busy());
    EXPECT_FALSE(controller->codeStep());
}

TEST_F(SignInScreen, VerifyIsEnabledForSixCharactersWithoutSpacesAndTabsAndNothingRunning) {
    account.service->devCode = std::nullopt;
    sendEmail();
    QQuickItem& verify = item("verifyButton");
    struct Case {
        const char* code;
        bool enabled;
    };
    // Outer blanks do not count: "12345 " is six characters long but leaves five, while "\t123456
    // " leaves six and passes. " 12 45 " falls short whether or not its inner space counts. Seven
    // digits pass, so six is a minimum and not an exact length.
    const Case cases[] = {
        {"12345 ", false},    {"      ", false},  {"12345", false},  {"123456", true},
        {"\t123456  ", true}, {" 12 45 ", false}, {"1234567", true},
    };
    for (const Case& c : cases) {
        // Setting the property stands in for typing and replaces the whole text; the button's
        // binding follows at once, so no events need to run before the check.
        item("codeField").setProperty("text", QString(c.code));
        EXPECT_EQ(verify.isEnabled(), c.enabled) << '"' << c.code << '"';
    }

    // While a request runs, not even a good code.
    account.service->hold = true;
    item("codeField").setProperty("text", QString("123456"));
    controller->verify();
    EXPECT_TRUE(controller->busy());
    EXPECT_FALSE(verify.isEnabled());
    EXPECT_TRUE(item("busyIndicator").isVisible());
    // Cleared before the release: if it were still set, the follow-up request would be held too
    // and idle() would run into its limit.
    account.service->hold = false;  // the device list after the sign-in goes through
    ASSERT_TRUE(account.service->releaseOne());
    ASSERT_TRUE(idle());
    EXPECT_FALSE(item("busyIndicator").isVisible());
}

TEST_F(SignInScreen, ASecondRequestStartedWithReturnKeepsTheSpinnerUntilBothEnd) {
    account.service->hold = true;
    type("ada@example.test");
    // The button is closed while a request runs, but Return in the field is not, which is how the
    // second request below gets started.
    EXPECT_FALSE(item("sendButton").isEnabled());
    QTest::keyClick(&scene->window, Qt::Key_Return);  // Return in the field sends again
    ASSERT_EQ(account.service->heldCount(), 2u);

    ASSERT_TRUE(account.service->releaseOne());
    // Lets the first answer arrive before busy is read; without it the check would pass merely
    // because nothing had been delivered yet. A plain flag cleared by the first answer would fail
    // here, so the running requests have to be counted.
    test::settle();
    EXPECT_TRUE(controller->busy()) << "the second one still runs";
    EXPECT_TRUE(item("busyIndicator").isVisible());
    ASSERT_TRUE(account.service->releaseOne());
    ASSERT_TRUE(idle());
    EXPECT_FALSE(item("busyIndicator").isVisible());
    EXPECT_EQ(account.service->startedEmails.size(), 2);
}

TEST_F(SignInScreen, RefusalsAndAnUnreachableServiceReadAsTheirSentence) {
    struct Case {
        const char* what;
        std::optional<CoreError> startError;
        std::optional<CoreError> verifyError;
        const char* key;
    };
    // Each case sets one of the two errors. With a start error the code step is never reached;
    // with a verify error the start succeeds first.
    const Case cases[] = {
        {"refused address", CoreError::Rejected("bad-email"), std::nullopt, "SignIn_BadEmail"},
        {"too many", CoreError::Rejected("rate-limited"), std::nullopt, "SignIn_RateLimited"},
        {"refused start", CoreError::Rejected("http-503"), std::nullopt, "SignIn_Failed"},
        {"offline while sending", CoreError::Signaling("service: refused"), std::nullopt, "Common_Offline"},
        {"refused code", std::nullopt, CoreError::Rejected("invalid-code"), "SignIn_BadCode"},
        {"offline while checking", std::nullopt, CoreError::Signaling("service: refused"), "Common_Offline"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both are assigned in every round, so a nullopt also clears the error of the round
        // before.
        account.service->startError = c.startError;
        account.service->verifyError = c.verifyError;
        // The verify cases leave the model in the code step, so each round first goes back to the
        // e-mail step.
        account.model->cancelCode();
        controller->setEmail("ada@example.test");
        controller->send();
        ASSERT_TRUE(idle());
        if (c.verifyError) {
            // Sends the code the service returned, which was filled in when the step opened.
            controller->verify();
            ASSERT_TRUE(idle());
            EXPECT_TRUE(controller->codeStep()) << "the step stays";
        } else {
            EXPECT_FALSE(controller->codeStep());
        }
        EXPECT_EQ(error(), L10n::text(c.key));
    }
    // Shows the state left by the last case, the offline sentence in the code step; reordering the
    // cases changes the picture.
    test::saveScreenshot(scene->window, "code-step-error");
}

TEST_F(SignInScreen, TheLinkGoesBackWithTheAddressKeptAndTheCodeEmpty) {
    account.service->verifyError = CoreError::Rejected("invalid-code");
    sendEmail(" ada@example.test");
    controller->verify();
    ASSERT_TRUE(idle());
    const QString refused = error();
    // Without this, the later comparison with refused could hold for two empty strings.
    ASSERT_FALSE(refused.isEmpty());

    // From the keyboard: Tab from the code field over the button to the link.
    item("codeField").forceActiveFocus();
    // This Tab stops at verifyButton because the refused code is still in the field and keeps it
    // enabled; Qt Quick skips disabled items, so an empty field would make the second Tab
    // overshoot the link.
    QTest::keyClick(&scene->window, Qt::Key_Tab);
    QTest::keyClick(&scene->window, Qt::Key_Tab);
    ASSERT_TRUE(item("otherEmailLink").hasActiveFocus());
    QTest::keyClick(&scene->window, Qt::Key_Return);

    EXPECT_FALSE(controller->codeStep());
    EXPECT_EQ(account.model->state(), SignInState::signedOut());
    // The leading space is still there: trimming applies to what is sent, not to what the field
    // keeps.
    EXPECT_EQ(item("emailField").property("text").toString(), QString(" ada@example.test"));
    EXPECT_EQ(controller->code(), QString());
    EXPECT_EQ(error(), refused) << "the sentence stays";
    EXPECT_TRUE(processUntil([&] { return item("emailField").hasActiveFocus(); }));
}

TEST_F(SignInScreen, FieldsAndButtonsNameThemselves) {
    struct Case {
        const char* item;
        QAccessible::Role role;
        const char* key;
    };
    const Case emailStep[] = {
        {"emailField", QAccessible::EditableText, "SignIn_EmailPlaceholder"},
        {"sendButton", QAccessible::Button, "SignIn_SendCode"},
    };
    const Case codeStep[] = {
        {"codeField", QAccessible::EditableText, "SignIn_CodePlaceholder"},
        {"verifyButton", QAccessible::Button, "SignIn_Verify"},
        {"otherEmailLink", QAccessible::Button, "SignIn_OtherEmail"},
    };
    // Takes the arrays by reference because their lengths differ, two and three; the lambda
    // returns void, which ASSERT_TRUE requires.
    const auto check = [&](const auto& cases) {
        for (const Case& c : cases) {
            QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&item(c.item));
            ASSERT_TRUE(face != nullptr) << c.item;
            EXPECT_EQ(face->role(), c.role) << c.item;
            EXPECT_EQ(face->text(QAccessible::Name), L10n::text(c.key)) << c.item;
        }
    };
    check(emailStep);
    sendEmail();
    check(codeStep);
    // Still named by its words once it holds a code.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(&item("codeField"))->text(QAccessible::Name),
              L10n::text("SignIn_CodePlaceholder"));
}

TEST_F(SignInScreen, AnAddressWithMarkupIsShownAsTyped) {
    account.service->devCode = std::nullopt;
    // Contains an at sign and a dot, so it passes the address check and reaches the hint.
    const QString hostile = "<img src=\"file:///etc/hostname\">@example.test";
    sendEmail(hostile);
    QQuickItem& hint = item("codeHint");
    EXPECT_EQ(hint.property("text").toString(), L10n::format("SignIn_Sent", {hostile}));
    // The text property reads the same in any format, so the format is checked separately; Text's
    // default, AutoText, would render the markup as an image.
    EXPECT_EQ(hint.property("textFormat").toInt(), 0) << "Text.PlainText";
}

TEST_F(SignInScreen, DarkAppearance) {
    // Switches the scene that SetUp already built in light, so the colours have to follow the
    // reload in a living window. TearDown removes the variable again.
    qputenv("PELMORA_APPEARANCE", "dark");
    PelmoraUI::Tokens::instance()->appearance().reload();
    test::saveScreenshot(scene->window, "sign-in-dark");
    const QImage shot = scene->window.grabWindow();
    // Samples five pixels in from the right edge and five down from the top; the mask drops the
    // alpha byte, so 0xFF181B22 compares as 0x181B22.
    EXPECT_EQ(shot.pixel(shot.width() - 5, 5) & 0xFFFFFFu, 0x181B22u) << "the form stands on the dark panel";
    account.service->devCode = std::nullopt;
    sendEmail();
    test::saveScreenshot(scene->window, "code-step-dark");
}

}  // namespace
}  // namespace PelmoraApp
