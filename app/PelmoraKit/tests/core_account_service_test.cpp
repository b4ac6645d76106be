// The account service adapter against the fake account service: its own two requests
// (sign-in start, account deletion) with their exact form, every failure mapped to its
// CoreError, the safe forms of base, token and redirect, and the calls it forwards to the core.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "PelmoraCore/core_error.h"
#include "PelmoraCore/device_functions.h"
#include "core_account_service.h"
#include "support/core_errors.h"
#include "support/fake_service.h"
#include "support/qt_tasks.h"
#include "support/raw_http_server.h"

namespace PelmoraKit {
namespace {

using namespace std::chrono_literals;
namespace test = pelmora::test;
using PelmoraCore::CoreError;
using testing::blockOn;
using testing::errorOf;

// The fake service speaks std::string and the adapter QString; the bytes are read as UTF-8.
QString q(const std::string& text) { return QString::fromStdString(text); }

// The sign-in start's reply, in place of the service's own.
test::HttpFault startReply(unsigned status, std::string body, std::string contentType) {
    // Fields left unset keep their defaults, so a caller can still add a delay to the fault it
    // gets back. Method and path are named here; the faults in NoReplyIsASignalingFailure name
    // neither and meet both of the adapter's requests.
    test::HttpFault fault;
    fault.method = "POST";
    fault.path = "/v1/auth/start";
    fault.status = status;
    fault.body = std::move(body);
    fault.content_type = std::move(contentType);
    return fault;
}

// Googletest builds a new fixture for each test, so the fake service starts with no requests and
// no connections. The exact counts below (one request, zero connections) rest on that.
class CoreAccountServiceTest : public ::testing::Test {
protected:
    void SetUp() override { service = test::FakeService::start(); }

    // An adapter with a short time limit, so that a late reply fails within the test.
    std::unique_ptr<CoreAccountService> adapter(const QString& base, std::chrono::milliseconds limit = 10s) {
        // One base goes to both the core account and the adapter, so the forwarded calls and the
        // adapter's own requests reach the same service.
        return std::make_unique<CoreAccountService>(std::make_shared<PelmoraCore::Account>(base), base,
                                                    limit);
    }
    std::unique_ptr<CoreAccountService> adapter() { return adapter(q(service->base_url())); }

    // Enrols straight in the fake service, without HTTP: tests that enrol first still count one
    // request, or no connection at all. The fresh key on each call makes two enrolments under one
    // email two separate devices, which the rename test needs.
    test::FakeService::Enrolled enroll(const std::string& email, std::vector<std::string> modes = {}) {
        const QByteArray secret = PelmoraCore::deviceKeyGenerate();
        return service->enroll(email, PelmoraCore::devicePublicB64(secret).toStdString(), "Desk", "linux",
                               std::move(modes));
    }

    // Some tests declare a local adapter that is also named service; there the fake is reached as
    // this->service.
    std::unique_ptr<test::FakeService> service;
};

TEST_F(CoreAccountServiceTest, SignInStartPostsTheEmailAndGivesTheDevCode) {
    // The temporary adapter lives until the end of the full expression, so it outlasts the wait in
    // blockOn.
    const std::optional<QString> code = blockOn(adapter()->signInStart("me@example.test"));
    ASSERT_TRUE(code.has_value());
    // Compared with the code the fake holds for this email, so that the test depends on no fixed
    // digits.
    EXPECT_EQ(code, q(*service->dev_code("me@example.test")));

    const auto requests = service->requests();
    // An ASSERT, because the lines after it index requests[0].
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/auth/start");
    EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
    EXPECT_EQ(requests[0].body, R"({"email":"me@example.test"})");
    // No token exists before sign-in, so none may be sent.
    EXPECT_FALSE(requests[0].headers.contains("authorization"));
}

TEST_F(CoreAccountServiceTest, SignInStartReplies) {
    // With error set the call must fail with exactly that error. Otherwise it must succeed with
    // code, where nullopt means a success that brought no code.
    struct Case {
        const char* what;
        unsigned status;
        std::string body;
        std::string contentType;
        std::optional<QString> code;  // on success
        std::optional<CoreError> error;
    };
    // A 200 succeeds whatever its body is, and gives a code only when devCode is text: 123 without
    // quotes gives nullopt, not an error. A refusal takes its reason from a textual error field,
    // else from the status, so {"error":7} with 400 becomes "http-400".
    const Case cases[] = {
        {"a text code", 200, R"({"ok":true,"devCode":"123456"})", "application/json", QString("123456"), {}},
        {"no code", 200, R"({"ok":true})", "application/json", std::nullopt, {}},
        {"an empty body", 200, "", "application/json", std::nullopt, {}},
        {"a number for a code", 200, R"({"devCode":123})", "application/json", std::nullopt, {}},
        {"a body that is not JSON", 200, "<html></html>", "text/html", std::nullopt, {}},
        {"rate limited",
         429,
         R"({"error":"rate-limited"})",
         "application/json",
         {},
         CoreError::Rejected("rate-limited")},
        {"an HTML refusal",
         503,
         "<html><body>busy</body></html>",
         "text/html",
         {},
         CoreError::Rejected("http-503")},
        {"an error that is no text",
         400,
         R"({"error":7})",
         "application/json",
         {},
         CoreError::Rejected("http-400")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the fault of the case before would still be registered beside the new one.
        service->clear_faults();
        service->add_fault({.method = "POST",
                            .path = "/v1/auth/start",
                            .status = c.status,
                            .body = c.body,
                            .content_type = c.contentType});
        if (c.error) {
            EXPECT_EQ(errorOf(adapter()->signInStart("me@example.test")), *c.error);
        } else {
            EXPECT_EQ(blockOn(adapter()->signInStart("me@example.test")), c.code);
        }
    }
}

TEST_F(CoreAccountServiceTest, NoReplyIsASignalingFailure) {
    test::HttpFault dropped;
    dropped.drop_connection = true;
    test::HttpFault late;
    // Ten times the 300 ms limit below. Two requests that each run into the limit take about 0.6
    // s, so staying under 3 s proves that the limit ended them and not the late answer.
    late.delay = 3s;
    const std::pair<const char*, test::HttpFault> cases[] = {
        {"a dropped connection", dropped},
        {"an answer after the time limit", late},
    };
    for (const auto& [what, fault] : cases) {
        SCOPED_TRACE(what);
        service->clear_faults();
        service->add_fault(fault);
        const auto started = std::chrono::steady_clock::now();
        auto impatient = adapter(q(service->base_url()), 300ms);
        // A braced list is evaluated from left to right, so both requests have finished before the
        // loop body first runs.
        for (const CoreError& error : {errorOf(impatient->signInStart("me@example.test")),
                                       errorOf(impatient->deleteAccount("token"))}) {
            // No HTTP status arrived, so the failure is Signaling; Rejected is for replies that
            // carry a refusal.
            EXPECT_EQ(error.kind(), CoreError::Kind::Signaling);
            // The text after the prefix may differ between a dropped connection and a late answer,
            // so it is not checked.
            EXPECT_TRUE(error.text().startsWith("service: ")) << error.text().toStdString();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    }
}

TEST_F(CoreAccountServiceTest, ABaseThatFormsNoServiceUrlSendsNothing) {
    const QString port = QString::number(service->port());
    // The bases lack a scheme or a host, or have a scheme other than HTTP. Two of them carry the
    // fake's real port, so an adapter that guessed a scheme could connect and be caught by the
    // count at the end.
    const QString bases[] = {"not a url",   "",        "127.0.0.1:" + port,     "ftp://127.0.0.1:" + port,
                             "file:///tmp", "http://", "mailto:me@example.test"};
    for (const QString& base : bases) {
        SCOPED_TRACE(base.toStdString());
        // Hides the fixture's fake inside the loop; after the loop the name means the fake again.
        auto service = adapter(base);
        EXPECT_EQ(errorOf(service->signInStart("me@example.test")), CoreError::Rejected("bad-service-base"));
        EXPECT_EQ(errorOf(service->deleteAccount("token")), CoreError::Rejected("bad-service-base"));
    }
    EXPECT_EQ(service->connections_accepted(), 0u);
}

TEST_F(CoreAccountServiceTest, DeleteAccountSendsTheBearerTokenAndNoBody) {
    const auto mine = enroll("gone@example.test");
    blockOn(adapter()->deleteAccount(q(mine.token)));

    // A copy, taken before listDevices below adds a request of its own.
    const auto requests = service->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "DELETE");
    EXPECT_EQ(requests[0].target, "/v1/account");
    EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer " + mine.token);
    // With no body there is no content type to declare.
    EXPECT_FALSE(requests[0].headers.contains("content-type"));
    EXPECT_TRUE(requests[0].body.empty());
    EXPECT_TRUE(service->devices(mine.accountId).empty());
    // The token goes with the account: a forwarded call that uses it is refused as well.
    EXPECT_EQ(errorOf(adapter()->listDevices(q(mine.token))), CoreError::Rejected("unauthorized"));
}

TEST_F(CoreAccountServiceTest, DeleteAccountWithARevokedTokenIsRefused) {
    const auto mine = enroll("kept@example.test");
    service->revoke_token(mine.token);
    EXPECT_EQ(errorOf(adapter()->deleteAccount(q(mine.token))), CoreError::Rejected("unauthorized"));
    // The device is still there, so the refused request deleted nothing.
    EXPECT_EQ(service->devices(mine.accountId).size(), 1u);
}

TEST_F(CoreAccountServiceTest, ATokenThatCannotStandInAHeaderSendsNothing) {
    const auto mine = enroll("header@example.test");
    // Each token is a valid one with something appended. An adapter that trimmed or dropped the
    // extra characters would therefore sign in and delete the account, which the device count
    // would show. The cases are a line break that starts a new header, a lone newline, a trailing
    // space, a tab, the DEL control character and a letter outside ASCII.
    const QString tokens[] = {
        q(mine.token) + "\r\nX-Injected: 1",
        q(mine.token) + "\n",
        q(mine.token) + " ",
        q(mine.token) + "\t",
        q(mine.token) + QChar(0x7F),
        q(mine.token) + QString::fromUtf8("\xC3\xA9"),
    };
    for (const QString& token : tokens) {
        // Reported as Signaling although nothing was sent; the fixed text tells it apart from a
        // network failure.
        EXPECT_EQ(errorOf(adapter()->deleteAccount(token)), CoreError::Signaling("service: bad token"));
    }
    EXPECT_EQ(service->connections_accepted(), 0u);
    EXPECT_EQ(service->devices(mine.accountId).size(), 1u);
}

TEST_F(CoreAccountServiceTest, ARedirectToAnotherOriginIsNotFollowed) {
    const auto mine = enroll("redirect@example.test");
    testing::RawHttpServer first;
    // A 307 asks the client to repeat the same method at the new place. The fake listens on
    // another port and so is another origin, and the token is valid there: following the redirect
    // would delete the account.
    first.script(
        "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + QByteArray::fromStdString(service->base_url()) +
        "/v1/account\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    const CoreError error = errorOf(adapter(first.base())->deleteAccount(q(mine.token)));
    // The redirect itself is the final reply, so its status becomes the reason.
    EXPECT_EQ(error, CoreError::Rejected("http-307"));
    ASSERT_EQ(first.requests().size(), 1);
    EXPECT_EQ(service->connections_accepted(), 0u);  // the token never reached the other origin
    EXPECT_EQ(service->devices(mine.accountId).size(), 1u);
}

TEST_F(CoreAccountServiceTest, ARedirectWithinTheOriginIsFollowed) {
    testing::RawHttpServer server;
    // The scripted replies are used in order: the first request gets the 307, the second the 204.
    // The Location is a bare path, which resolves against the server's own base and so stays
    // within the origin.
    server.script(
        "HTTP/1.1 307 Temporary Redirect\r\nLocation: /v2/account\r\nContent-Length: 0\r\n"
        "Connection: close\r\n\r\n");
    server.script("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    // The scripted server checks no token, so the text is free; it only has to arrive unchanged at
    // the second target.
    blockOn(adapter(server.base())->deleteAccount("t0ken"));
    ASSERT_EQ(server.requests().size(), 2);
    EXPECT_EQ(server.requests()[1].method, "DELETE");
    EXPECT_EQ(server.requests()[1].target, "/v2/account");
    // Within the origin the token is sent again; without it the repeated request would be
    // unauthorized.
    EXPECT_EQ(server.requests()[1].headers.at("authorization"), "Bearer t0ken");
}

TEST_F(CoreAccountServiceTest, SignInVerifyEnrolsADeviceThatAcceptsNoConnections) {
    auto service = adapter();
    const QByteArray secret = PelmoraCore::deviceKeyGenerate();
    // The verification below needs a code that the service issued for the same email, so the start
    // has to come first.
    const std::optional<QString> code = blockOn(service->signInStart("new@example.test"));
    ASSERT_TRUE(code.has_value());
    const PelmoraCore::SignedIn in =
        blockOn(service->signInVerify("new@example.test", *code, secret, "Laptop", "linux"));
    // The id follows from the device key alone and can be computed without the service.
    EXPECT_EQ(in.deviceId, PelmoraCore::deviceId(secret));

    const auto enrolled = this->service->device(in.deviceId.toStdString());
    ASSERT_TRUE(enrolled.has_value());
    EXPECT_EQ(enrolled->name, "Laptop");
    EXPECT_EQ(enrolled->platform, "linux");
    EXPECT_EQ(enrolled->edition, std::nullopt);
    // Empty modes are what makes this a device that accepts no connections.
    EXPECT_TRUE(enrolled->modes.empty());
}

TEST_F(CoreAccountServiceTest, RenameKeepsTheModesAndRemoveForgetsTheDevice) {
    const auto mine = enroll("rename@example.test", {"session", "share"});
    // The same email puts both devices in one account, so the first one's token may remove the
    // second.
    const auto other = enroll("rename@example.test");
    auto service = adapter();
    blockOn(service->rename(q(mine.token), "  New name "));
    const auto renamed = this->service->device(mine.deviceId);
    ASSERT_TRUE(renamed.has_value());
    // The spaces around the name survive: neither the adapter nor the core trims it.
    EXPECT_EQ(renamed->name, "  New name ");
    // A rename that sent an empty list of modes would clear these.
    EXPECT_EQ(renamed->modes, (std::vector<std::string>{"session", "share"}));

    blockOn(service->removeDevice(q(mine.token), q(other.deviceId)));
    const QList<PelmoraCore::DeviceInfo> devices = blockOn(service->listDevices(q(mine.token)));
    ASSERT_EQ(devices.size(), 1);
    EXPECT_EQ(devices[0].id, q(mine.deviceId));
    // Removing a device twice is an error, not a silent success.
    EXPECT_EQ(errorOf(service->removeDevice(q(mine.token), q(other.deviceId))),
              CoreError::Rejected("unknown-device"));
}

TEST_F(CoreAccountServiceTest, TheServiceMayGoWhileARequestIsUnderWay) {
    test::HttpFault slow = startReply(0, "", "application/json");  // status 0: the service's own reply
    // Keeps the reply open long enough for the adapter to be destroyed first.
    slow.delay = 200ms;
    service->add_fault(slow);
    auto adapter = this->adapter();
    // A QCoro task starts running at the call, so the request is already under way when the
    // adapter goes.
    QCoro::Task<std::optional<QString>> pending = adapter->signInStart("me@example.test");
    // From here the task may use nothing that belongs to the adapter object; it has to keep alive
    // by itself whatever it still needs for the reply.
    adapter.reset();
    EXPECT_TRUE(blockOn(std::move(pending)).has_value());
}

}  // namespace
}  // namespace PelmoraKit
