// Account through PelmoraCore against a scripted account service on 127.0.0.1: sign-in,
// the device list, the service's refusals and an unreachable service, each surfacing as the
// records or the CoreError the application sees. Skipped while the library lacks the exports.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include "PelmoraCore/account.h"
#include "PelmoraCore/core_error.h"
#include "support/block_on.h"
#include "support/missing_exports.h"
#include "support/scripted_http_server.h"

namespace PelmoraCore {
namespace {

using testing::blockOn;
using testing::HttpReply;
using testing::ScriptedHttpServer;

// Each test below constructs an Account, so the constructor's export is checked together with the
// method exports the test names itself. It stands ahead of the first Account in each test.
#define SKIP_UNLESS_ACCOUNT_EXPORTED(...) \
    PELMORA_SKIP_UNLESS_EXPORTED("pelmora_core_fn_constructor_account_new", __VA_ARGS__)

// The bytes 0 to 31, 32 in all, which is the length the core demands of a device secret.
QByteArray countingSeed() {
    QByteArray seed(32, '\0');
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<char>(i);
    return seed;
}

// The CoreError `task` fails with; fails the test when it fails otherwise or not at all.
template <typename T>
std::optional<CoreError> coreErrorOf(QCoro::Task<T> task) {
    // Handlers are tried in order, so CoreError stands ahead of the general one, which would
    // otherwise take it if it matched both.
    try {
        blockOn(std::move(task));
    } catch (const CoreError& error) {
        return error;
    } catch (const std::exception& other) {
        // ADD_FAILURE records the failure without leaving the function, so the empty optional
        // still reaches the caller, where it compares unequal to any CoreError.
        ADD_FAILURE() << "not a CoreError: " << other.what();
        return std::nullopt;
    }
    // Reached only when the task finishes without throwing.
    ADD_FAILURE() << "no error";
    return std::nullopt;
}

TEST(AccountTest, SignalingUrlOfTheServiceBase) {
    SKIP_UNLESS_ACCOUNT_EXPORTED("pelmora_core_fn_method_account_ws_url");
    struct Case {
        const char* base;
        const char* url;
    };
    const Case cases[] = {
        {"https://svc.example/", "wss://svc.example/v1/ws"},
        {"HTTPS://Svc.Example///", "wss://Svc.Example/v1/ws"},
        {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/v1/ws"},
        {"svc.example", "svc.example/v1/ws"},
    };
    for (const auto& c : cases) {
        Account account{QString(c.base)};
        EXPECT_EQ(account.wsUrl(), QString(c.url)) << c.base;
    }
}

TEST(AccountTest, SignInAndDeviceListResumeOnTheMainThread) {
    SKIP_UNLESS_ACCOUNT_EXPORTED("pelmora_core_fn_method_account_sign_in_verify",
                                 "pelmora_core_fn_method_account_list_devices");
    ScriptedHttpServer service;
    // The reply carries a nested "extra" field that SignedIn has no place for: fields the client
    // does not know must not make the sign-in fail.
    service.reply("POST", "/v1/auth/verify",
                  {200, R"({"accountId":"acc-1","deviceId":"kzdvvj2umnduyauf35o36k6kw4",)"
                        R"("token":"tok-1","extra":{"nested":[1]}})"});
    // The two devices cover both shapes of a row. The first has every optional field and a name
    // outside ASCII; the second has a null edition and no lastSeenAt at all, and both must come
    // out as the defaults of DeviceInfo.
    service.reply("GET", "/v1/devices",
                  {200, R"({"devices":[)"
                        R"({"id":"pc1","publicKey":"k1","name":"Büro","platform":"windows",)"
                        R"("edition":"Pro","modes":["share","session"],"online":true,)"
                        R"("lastSeenAt":1700000000000},)"
                        R"({"id":"mac","publicKey":"k2","name":"Mac","platform":"linux",)"
                        R"("edition":null,"modes":[],"online":false}]})"});
    auto account = std::make_shared<Account>(QString::fromStdString(service.base()));

    // The account comes in as a parameter because a coroutine's frame keeps its own copy of
    // parameters, while captures stay in the lambda object. The shared_ptr copy keeps the Account
    // alive across both suspensions.
    const auto flow =
        [](std::shared_ptr<Account> account) -> QCoro::Task<std::tuple<SignedIn, QList<DeviceInfo>, bool>> {
        const SignedIn signedIn = co_await account->signInVerify(" A@B.example ", "123456", countingSeed(),
                                                                 "Laptop", "linux", std::nullopt, {});
        // Taken directly after the co_await, since the thread the coroutine resumed on is what is
        // being tested.
        bool onMain = QThread::currentThread() == QCoreApplication::instance()->thread();
        const QList<DeviceInfo> devices = co_await account->listDevices(signedIn.token);
        // Combined with the first result, so one resumption off the main thread is enough to make
        // the flag false.
        onMain = onMain && QThread::currentThread() == QCoreApplication::instance()->thread();
        co_return std::tuple(signedIn, devices, onMain);
    };
    const auto [signedIn, devices, onMain] = blockOn(flow(account));

    EXPECT_EQ(signedIn,
              (SignedIn{.token = "tok-1", .accountId = "acc-1", .deviceId = "kzdvvj2umnduyauf35o36k6kw4"}));
    const QList<DeviceInfo> expected = {
        DeviceInfo{.id = "pc1",
                   .publicKey = "k1",
                   .name = QString::fromUtf8("Büro"),
                   .platform = "windows",
                   .edition = "Pro",
                   .modes = {Mode::share, Mode::session},
                   .online = true,
                   .lastSeenAt = 1700000000000},
        DeviceInfo{
            .id = "mac", .publicKey = "k2", .name = "Mac", .platform = "linux", .modes = {}, .online = false},
    };
    EXPECT_EQ(devices, expected);
    EXPECT_TRUE(onMain);

    // The calls ran one after the other, so the verify request is first and the device list
    // second. The size is asserted before indexing.
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/v1/auth/verify");
    EXPECT_NE(requests[0].body.find(R"("email":"a@b.example")"), std::string::npos) << requests[0].body;
    // The token came from the scripted verify reply, which shows that the value parsed there is
    // the one sent here.
    EXPECT_EQ(requests[1].headers.at("authorization"), "Bearer tok-1");
}

TEST(AccountTest, RefusalsAndAnUnreachableServiceSurfaceAsCoreErrors) {
    SKIP_UNLESS_ACCOUNT_EXPORTED("pelmora_core_fn_method_account_sign_in_start");
    ScriptedHttpServer service;
    struct Case {
        const char* what;
        HttpReply reply;
        CoreError expected;
    };
    // A JSON error body gives its "error" text as the reason. A body that is not JSON leaves only
    // the status, so 500 becomes "http-500".
    const Case cases[] = {
        {"an error body", {429, R"({"error":"rate-limited"})"}, CoreError::Rejected("rate-limited")},
        {"an HTML page", {500, "<html>down</html>", "text/html"}, CoreError::Rejected("http-500")},
    };
    for (const auto& c : cases) {
        // The same route is scripted anew before each call, so the call meets this case's reply.
        service.reply("POST", "/v1/auth/start", c.reply);
        Account account{QString::fromStdString(service.base())};
        EXPECT_EQ(coreErrorOf(account.signInStart("a@b.example")), c.expected) << c.what;
    }

    testing::RefusingPort closed;
    Account unreachable{QString("http://127.0.0.1:%1").arg(closed.port())};
    const auto error = coreErrorOf(unreachable.signInStart("a@b.example"));
    // An empty optional must stop the test here, as the next lines dereference it.
    ASSERT_TRUE(error);
    // No HTTP reply exists to be refused with, so the kind is Signaling and not Rejected. Only the
    // prefix of the text is compared; what follows it is left open.
    EXPECT_EQ(error->kind(), CoreError::Kind::Signaling);
    EXPECT_TRUE(error->text().startsWith("service: ")) << error->what();
}

TEST(AccountTest, AnAbsentModesListIsNotAnEmptyOne) {
    SKIP_UNLESS_ACCOUNT_EXPORTED("pelmora_core_fn_method_account_update_self");
    ScriptedHttpServer service;
    // One scripted reply serves all three calls. Its empty body also requires updateSelf to
    // succeed without any JSON to read.
    service.reply("PATCH", "/v1/devices/self", {204, ""});
    Account account{QString::fromStdString(service.base())};
    // An argument of nullopt leaves its key out of the body, while an empty list is sent as [].
    // Merging the two would make a mere renaming send a modes list as well.
    blockOn(account.updateSelf("tok", QString("New name"), std::nullopt));
    blockOn(account.updateSelf("tok", std::nullopt, QList<Mode>{}));
    blockOn(account.updateSelf("tok", std::nullopt, std::nullopt));
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].body, R"({"name":"New name"})");
    EXPECT_EQ(requests[1].body, R"({"modes":[]})");
    // With nothing to change the request is still sent, with an empty object as its body.
    EXPECT_EQ(requests[2].body, "{}");
}

}  // namespace
}  // namespace PelmoraCore
