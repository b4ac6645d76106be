/*
 * Checks the account client through what it returns and what it sends: URLs built from a service
 * base, refusals read from replies, normalised emails, and REST calls to a fake service. The
 * parameterised fixture starts a service for each test, plain or TLS, with an account that trusts
 * it, and tests that need a token sign a device in first. Faults go onto the service before the
 * call they are meant for; recorded requests and connection counts are read afterwards. Operations
 * are coroutines, driven to a plain result by one helper. The remaining tests cover certificate
 * checks, the release of an account during a call, and TLS during process exit.
 */
#include "service/account.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>

#include <cstdlib>
#include <future>

#include "protocol/identity.h"
#include "runtime/runtime.h"
#include "support/async_test.h"
#include "support/fake_service.h"
#include "web/web_tls.h"

namespace pelmora {
namespace {

using namespace std::chrono_literals;
using test::FakeService;
using test::FakeServiceOptions;
using test::HttpFault;
using test::kPatience;
using test::run_for;

// ---- Without a service ----

TEST(AccountUrls, SignalingUrlFromTheServiceBase) {
    struct Case {
        const char* base;
        const char* ws_url;
    };
    const std::vector<Case> cases = {
        {"https://svc.example", "wss://svc.example/v1/ws"},
        {"HTTPS://Svc.Example/Api///", "wss://Svc.Example/Api/v1/ws"},
        {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/v1/ws"},
        {"HtTp://h", "ws://h/v1/ws"},
        {"ftp://h", "ftp://h/v1/ws"},
        {"svc.example", "svc.example/v1/ws"},
        {"", "/v1/ws"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        EXPECT_EQ(Account::create(c.base)->ws_url(), c.ws_url);
    }
    EXPECT_EQ(Account::create("https://h///")->service_base(), "https://h");
    EXPECT_EQ(Account::create(" https://h/ ")->service_base(), " https://h/ ");
}

TEST(AccountUrls, DeviceUrlKeepsTheIdInOneSegment) {
    struct Case {
        const char* base;
        const char* id;
        std::optional<std::string> url;  // none: Protocol with `error`
        const char* error = "";
    };
    // The id is escaped byte by byte, so "é" becomes two escapes and a "%" already in the id
    // becomes "%25" instead of being taken as an escape. Unlike the WebSocket URL, this one needs
    // a base that parses as an absolute URL with a path that can be extended: "foo:/x" will do,
    // while "mailto:someone" has no such path. Port 99999 fails because ports end at 65535.
    const std::vector<Case> cases = {
        {"https://h", "abc", "https://h/v1/devices/abc"},
        {"https://h/api", "abc", "https://h/api/v1/devices/abc"},
        {"https://h", "a/b?c#d%e f", "https://h/v1/devices/a%2Fb%3Fc%23d%25e%20f"},
        {"https://h", "\xc3\xa9", "https://h/v1/devices/%C3%A9"},
        {"https://h", "", "https://h/v1/devices/"},
        {"foo:/x", "id", "foo:/x/v1/devices/id"},
        {"mailto:someone", "id", std::nullopt, "bad service base"},
        {"", "id", std::nullopt, "relative URL without a base"},
        {"svc.example", "id", std::nullopt, "relative URL without a base"},
        {"https://bad host", "id", std::nullopt, "invalid URL: invalid character in host"},
        {"https://h:99999", "id", std::nullopt, "invalid URL: invalid port number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " " + c.id);
        auto url = Account::create(c.base)->device_url(c.id);
        if (c.url) {
            ASSERT_TRUE(url.ok()) << url.error().describe();
            EXPECT_EQ(*url, *c.url);
        } else {
            ASSERT_FALSE(url.ok());
            EXPECT_EQ(url.error(), CoreError::protocol(c.error));
        }
    }
}

TEST(AccountCheck, StatusAndErrorBodyGiveTheRefusal) {
    struct Case {
        unsigned status;
        std::optional<std::string> body;
        std::optional<std::string> refusal;  // none: passes
    };
    // Statuses 200 to 299 pass whatever the body holds, even HTML, and the neighbours 199 and 302
    // are refused. A refusal carries the string under "error" when there is one, even an empty
    // string. A null or absent "error", a body that is not JSON, or no body at all falls back to
    // "http-" and the status, so 404 with {"error":null} gives "http-404".
    const std::vector<Case> cases = {
        {200, std::nullopt, std::nullopt},
        {204, std::string(""), std::nullopt},
        {299, std::string("<html>"), std::nullopt},
        {409, std::string(R"({"error":"name-taken","hint":{}})"), "name-taken"},
        {401, std::string(R"({"error":""})"), ""},
        {500, std::string("<html><body>Internal Server Error</body></html>"), "http-500"},
        {404, std::string(R"({"error":null})"), "http-404"},
        {400, std::string(R"({"message":"x"})"), "http-400"},
        {503, std::nullopt, "http-503"},
        {302, std::string(""), "http-302"},
        {199, std::string(""), "http-199"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        HttpResponse reply;
        reply.status = c.status;
        reply.body = c.body;
        auto checked = Account::check(reply);
        if (!c.refusal) {
            EXPECT_TRUE(checked.ok());
        } else {
            ASSERT_FALSE(checked.ok());
            EXPECT_EQ(checked.error(), CoreError::rejected(*c.refusal));
        }
    }
}

TEST(AccountEmail, TrimmedByUnicodeWhiteSpaceAndFullyLowerCased) {
    struct Case {
        const char* email;
        const char* normalized;
    };
    // Lower-casing uses the full Unicode mapping, so it can lengthen the text (İ becomes two code
    // points) and depends on position: the last Σ of a word becomes ς, the first becomes σ. Only
    // the ends are trimmed; the space inside "a b@x" stays.
    const std::vector<Case> cases = {
        {"  Alice@Example.COM \t\r\n", "alice@example.com"},
        {"\xc2\xa0\xc3\x84rger@X.de\xe2\x80\x83", "\xc3\xa4rger@x.de"},  // NBSP, Ä, EM SPACE
        {"\xc4\xb0nci@x", "i\xcc\x87nci@x"},                             // İ → i + combining dot
        {"\xce\xa3\xce\x91\xce\xa3@x", "\xcf\x83\xce\xb1\xcf\x82@x"},    // ΣΑΣ → σας
        {"a b@x", "a b@x"},
        {"", ""},
        {" \t ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.email);
        EXPECT_EQ(normalize_email(c.email), c.normalized);
    }
}

// ---- Against the fake service ----

SecretBytes secret_of(uint8_t fill, size_t size = 32) {
    SecretBytes secret(size);
    // The bytes count up from the fill, so secret_of(10) holds 10 to 41 and different fills give
    // different devices. The cast wraps past 255 back to 0. A size other than 32 serves the test
    // of the length check.
    for (size_t i = 0; i < size; ++i) secret[i] = static_cast<uint8_t>(fill + i);
    return secret;
}

std::string device_id_of(uint8_t fill) {
    auto id = device_id(secret_of(fill).span());
    // A failure becomes an empty string, so the comparison in the calling test fails instead of an
    // error being dereferenced.
    return id.ok() ? *id : std::string();
}

// A port on 127.0.0.1 where nothing listens.
uint16_t closed_port() {
    boost::asio::io_context io;
    // Port 0 lets the system choose a free port. The port is read before the acceptor is
    // destroyed, and its destructor closes the socket, so a later connection to that port finds no
    // listener.
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// Lets a test call a coroutine like an ordinary function. T is usually a result that holds either
// a value or a CoreError, so an operation that is refused still returns normally here and the
// caller has to check ok().
template <typename T>
T run(boost::asio::awaitable<T> task) {
    auto result = run_for(kPatience, std::move(task));
    if (!result) ADD_FAILURE() << "the operation did not end in time";
    return std::move(*result);
}

// The parameter chooses TLS (true) or plain HTTP (false). GoogleTest builds a new fixture for each
// test, so recorded requests, faults and connection counts do not carry over from one test to the
// next.
class AccountService : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        FakeServiceOptions options;
        options.tls = GetParam();
        service_ = FakeService::start(options);
        // The service has to be running first: make_account reads its CA certificate, and the base
        // URL holds the port it listens on.
        account_ = make_account(service_->base_url());
    }

    std::shared_ptr<Account> make_account(const std::string& base, std::chrono::nanoseconds timeout = 20s) {
        HttpClientOptions http;
        http.timeout = timeout;
        // The service's certificate comes from its own CA, which the built-in roots do not
        // include, so without this extra root the handshake would fail. Over plain HTTP there is
        // nothing to trust.
        if (GetParam()) http.trust.extra_roots_pem = {service_->ca_pem()};
        return Account::create(base, std::move(http));
    }

    // Signs a device in through start and verify; its SignedIn.
    SignedIn sign_in(const std::string& email, uint8_t fill, const std::string& name = "My PC") {
        auto started = run(account_->sign_in_start(email));
        EXPECT_TRUE(started.ok()) << started.error().describe();
        // The code is asked of the service directly, in place of reading a mail. The address is
        // passed as the test wrote it, so the lookup has to cope with surrounding spaces and
        // capitals.
        const auto code = service_->dev_code(email);
        EXPECT_TRUE(code.has_value());
        // A missing code is sent as an empty string, so the helper goes on to a refused
        // verification instead of reading an empty optional. GoogleTest's ASSERT macros return
        // without a value and cannot be used in a function that returns one, hence the EXPECT
        // checks here.
        auto signed_in = run(account_->sign_in_verify(email, code.value_or(""), secret_of(fill), name,
                                                      "linux", std::nullopt, {}));
        EXPECT_TRUE(signed_in.ok()) << signed_in.error().describe();
        // After a failure the caller gets an empty SignedIn; the EXPECT above has already marked
        // the test as failed.
        return signed_in.ok() ? *signed_in : SignedIn{};
    }

    // Declared before the account, so it is destroyed after it: the fixture lets go of its client
    // before the service stops.
    std::unique_ptr<FakeService> service_;
    std::shared_ptr<Account> account_;
};

TEST_P(AccountService, SignInSendsTheTrimmedAndNormalisedEmailWithACheckedSignature) {
    const SignedIn signed_in = sign_in("  Alice@Example.COM ", 1);
    EXPECT_EQ(signed_in.deviceId, device_id_of(1));
    EXPECT_FALSE(signed_in.token.empty());
    EXPECT_FALSE(signed_in.accountId.empty());

    const auto requests = service_->requests();
    // The count is asserted, not just expected, because the lines below index both entries.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/auth/start");
    // The start request only trims the address and keeps its capitals; the verify request below
    // carries the lower-cased form.
    EXPECT_EQ(requests[0].body, R"({"email":"Alice@Example.COM"})");
    EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
    EXPECT_EQ(requests[0].headers.at("user-agent"), "pelmora-core/0.1");
    EXPECT_EQ(requests[0].headers.count("authorization"), 0u);

    EXPECT_EQ(requests[1].target, "/v1/auth/verify");
    // The body is checked in three pieces because the code, the key and the signature differ
    // between runs. Its keys stand in alphabetical order, with code first and email last, and a
    // missing edition is written as null, not left out.
    const std::string& body = requests[1].body;
    EXPECT_TRUE(body.starts_with(R"({"code":")")) << body;
    EXPECT_NE(
        body.find(R"(,"device":{"edition":null,"modes":[],"name":"My PC","platform":"linux","publicKey":")"),
        std::string::npos)
        << body;
    EXPECT_TRUE(body.ends_with(R"(,"email":"alice@example.com"})")) << body;

    // The same key again in the same account is the same device.
    const SignedIn again = sign_in("alice@example.com", 1);
    // The second sign-in spells the address differently from the first, so equal account ids also
    // show that both spellings lead to one account.
    EXPECT_EQ(again.accountId, signed_in.accountId);
    EXPECT_EQ(again.deviceId, signed_in.deviceId);
}

TEST_P(AccountService, ListRenameEnrolAndRemoveDevices) {
    const SignedIn me = sign_in("bob@example.com", 10, "Desk");

    auto listed = run(account_->list_devices(me.token));
    ASSERT_TRUE(listed.ok()) << listed.error().describe();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].id, me.deviceId);
    EXPECT_EQ((*listed)[0].name, "Desk");
    // The expected key is derived here from the same secret, so this compares what the service
    // stored with what the client should have sent.
    EXPECT_EQ((*listed)[0].publicKey, *device_public_b64(secret_of(10).span()));
    EXPECT_EQ((*listed)[0].edition, std::nullopt);
    EXPECT_TRUE((*listed)[0].modes.empty());

    // Enrols a second device with the first one's token, so no emailed code is needed. The new
    // device gets a token of its own, and its id follows from its own secret.
    auto enrolled = run(account_->enroll_with_token(me.token, me.accountId, secret_of(20), "Laptop", "linux",
                                                    std::string("Pro"), {Mode::Share, Mode::Session}));
    ASSERT_TRUE(enrolled.ok()) << enrolled.error().describe();
    EXPECT_EQ(enrolled->accountId, me.accountId);
    EXPECT_EQ(enrolled->deviceId, device_id_of(20));

    // A rename leaves the modes as they are; an empty update changes nothing.
    ASSERT_TRUE(
        run(account_->update_self(enrolled->token, std::string("Laptop \xc3\xa9\n2"), std::nullopt)).ok());
    // An absent argument is left out of the PATCH body altogether, so two absent ones send "{}".
    // Sending null for the modes would not be the same as leaving them alone.
    ASSERT_TRUE(run(account_->update_self(enrolled->token, std::nullopt, std::nullopt)).ok());
    auto requests = service_->requests();
    // Guards the index below: the size is unsigned, so subtracting 2 from a shorter list would
    // wrap to a huge number.
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[requests.size() - 2].method, "PATCH");
    // The rename is the last request but one, the empty update the last. In the JSON text "é"
    // travels as its raw UTF-8 bytes, while the line break has to be escaped as \n.
    EXPECT_EQ(requests[requests.size() - 2].body, "{\"name\":\"Laptop \xc3\xa9\\n2\"}");
    EXPECT_EQ(requests.back().body, "{}");
    // The update takes no device id, so the token alone tells the service which device is meant.
    // It must be the laptop's token, not the first device's.
    EXPECT_EQ(requests.back().headers.at("authorization"), "Bearer " + enrolled->token);

    listed = run(account_->list_devices(me.token));
    ASSERT_TRUE(listed.ok()) << listed.error().describe();
    ASSERT_EQ(listed->size(), 2u);
    // Devices are listed in the order they were enrolled, so the laptop comes second.
    EXPECT_EQ((*listed)[1].id, enrolled->deviceId);
    EXPECT_EQ((*listed)[1].name, "Laptop \xc3\xa9\n2");
    EXPECT_EQ((*listed)[1].edition, std::optional<std::string>("Pro"));
    // These are the modes given at enrolment, in the same order: neither PATCH named them.
    EXPECT_EQ((*listed)[1].modes, (std::vector<Mode>{Mode::Share, Mode::Session}));

    ASSERT_TRUE(run(account_->remove_device(me.token, enrolled->deviceId)).ok());
    listed = run(account_->list_devices(me.token));
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].id, me.deviceId);
    // The removed device's token is no longer valid.
    EXPECT_EQ(run(account_->list_devices(enrolled->token)).error(), CoreError::rejected("unauthorized"));

    // An id holding "/" travels in one segment and names no device.
    EXPECT_EQ(run(account_->remove_device(me.token, "a/b c")).error(), CoreError::rejected("unknown-device"));
    // Confirms that the refusal came from the service and not from a check in the client: the
    // request went out, with "/" and the space escaped so that the path keeps its three segments.
    EXPECT_EQ(service_->requests().back().target, "/v1/devices/a%2Fb%20c");
}

TEST_P(AccountService, RefusalsOfTheService) {
    const SignedIn me = sign_in("carol@example.com", 30);

    // A wrong code, a token of nobody, a signature over another account's id.
    ASSERT_TRUE(run(account_->sign_in_start("carol@example.com")).ok());
    // A sign-in was started just before, so this is refused for its wrong code and not for want of
    // a pending one.
    EXPECT_EQ(run(account_->sign_in_verify("carol@example.com", "not-the-code", secret_of(31), "X", "linux",
                                           std::nullopt, {}))
                  .error(),
              CoreError::rejected("invalid-code"));
    EXPECT_EQ(run(account_->list_devices("no-such-token")).error(), CoreError::rejected("unauthorized"));
    EXPECT_EQ(run(account_->enroll_with_token(me.token, "acct-someone-else", secret_of(32), "X", "linux",
                                              std::nullopt, {}))
                  .error(),
              CoreError::rejected("bad-signature"));

    struct Case {
        const char* name;
        HttpFault fault;
        // Listing and renaming are judged apart because a listing must read the reply's body,
        // while a rename needs only a success status.
        std::optional<CoreError> list;  // none: the listing succeeds
        std::optional<CoreError> rename;
    };
    auto fault = [](unsigned status, std::string body, std::string type = "application/json") {
        HttpFault f;
        f.status = status;
        f.body = std::move(body);
        f.content_type = std::move(type);
        return f;
    };
    // The first two replies fail both calls by status. The other three have a success status with
    // a body that holds no device list: the listing fails as a Signaling error and the rename
    // still succeeds. The empty text in those errors is only a marker, since just their kind is
    // compared.
    const std::vector<Case> cases = {
        {"409 with ErrorBody", fault(409, R"({"error":"name-taken"})"), CoreError::rejected("name-taken"),
         CoreError::rejected("name-taken")},
        {"500 with HTML", fault(500, "<html><body>down</body></html>", "text/html"),
         CoreError::rejected("http-500"), CoreError::rejected("http-500")},
        {"204 empty", fault(204, "", ""), CoreError::signaling(""), std::nullopt},
        {"200 malformed JSON", fault(200, R"({"devices":[)"), CoreError::signaling(""), std::nullopt},
        {"200 not a device list", fault(200, R"({"devices":[{"id":"x"}]})"), CoreError::signaling(""),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fault added without a count stays in force, which is how one fault meets both the
        // listing and the rename. The previous case's fault has to go before the next is added.
        service_->clear_faults();
        service_->add_fault(c.fault);
        auto listed = run(account_->list_devices(me.token));
        ASSERT_FALSE(listed.ok());
        // The rest of the message comes from the JSON reader and differs by case, so only the kind
        // and the "service: " prefix are checked.
        if (c.list->kind() == CoreError::Kind::Signaling) {
            EXPECT_EQ(listed.error().kind(), CoreError::Kind::Signaling);
            EXPECT_TRUE(listed.error().text().starts_with("service: ")) << listed.error().text();
        } else {
            EXPECT_EQ(listed.error(), *c.list);
        }
        auto renamed = run(account_->update_self(me.token, std::string("Y"), std::nullopt));
        if (c.rename) {
            EXPECT_EQ(renamed.error(), *c.rename);
        } else {
            EXPECT_TRUE(renamed.ok()) << renamed.error().describe();
        }
    }

    // A verification reply without a device id cannot be read.
    service_->clear_faults();
    HttpFault no_device_id = fault(200, R"({"token":"t","accountId":"a"})");
    // Limits the fault to the verify endpoint. The canned reply takes the place of the real check,
    // so the code "1" does not matter, and the failure comes from reading a reply without a
    // deviceId.
    no_device_id.path = "/v1/auth/verify";
    service_->add_fault(no_device_id);
    auto verified = run(
        account_->sign_in_verify("carol@example.com", "1", secret_of(33), "X", "linux", std::nullopt, {}));
    ASSERT_FALSE(verified.ok());
    EXPECT_EQ(verified.error().kind(), CoreError::Kind::Signaling);
    EXPECT_TRUE(verified.error().text().starts_with("service: ")) << verified.error().text();
}

TEST_P(AccountService, ChecksBeforeSendingRefuseAndSendNothing) {
    struct Case {
        const char* name;
        // Each case stores a function that makes the call, so no coroutine exists until its turn
        // comes. All of them yield a plain CoreError, which lets calls with different result types
        // share one table.
        std::function<boost::asio::awaitable<CoreError>(Account&)> call;
        CoreError error;
    };
    // Success is turned into closed(), an error none of the cases expects, so a call that wrongly
    // goes through fails the comparison. The task is taken by value and lives in the coroutine's
    // frame; a reference would outlast the temporary it was made from.
    auto error_of = [](auto task) -> boost::asio::awaitable<CoreError> {
        auto result = co_await std::move(task);
        co_return result.ok() ? CoreError::closed() : std::move(result).error();
    };
    // The secrets sit one byte either side of the required 32. A carriage return, line feed or NUL
    // cannot appear in a header value; let through, the first token would add a header line of its
    // own. The NUL token is built with an explicit length of 5, because a string made from the
    // bare literal would stop after "tok".
    const std::vector<Case> cases = {
        {"31-byte secret",
         [&](Account& a) {
             return error_of(a.sign_in_verify("a@b", "1", secret_of(1, 31), "X", "linux", std::nullopt, {}));
         },
         CoreError::protocol("device secret must be 32 bytes")},
        {"33-byte secret",
         [&](Account& a) {
             return error_of(
                 a.enroll_with_token("t", "acct", secret_of(1, 33), "X", "linux", std::nullopt, {}));
         },
         CoreError::protocol("device secret must be 32 bytes")},
        {"token with a line break",
         [&](Account& a) { return error_of(a.list_devices("tok\r\nX-Injected: 1")); },
         CoreError::signaling("service: failed to parse header value")},
        {"token with a NUL byte",
         [&](Account& a) { return error_of(a.remove_device(std::string("tok\0x", 5), "d")); },
         CoreError::signaling("service: failed to parse header value")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.call(*account_)), c.error);
    }

    // Request text smuggled in through the service base.
    for (const std::string suffix : {"/x y", "/\r\nHost: elsewhere", "/\xc3\xa9"}) {
        // The base still points at the running service, so a request that slipped past the URL
        // check would arrive there and show up in the counts below.
        auto injected = make_account(service_->base_url() + suffix);
        auto listed = run(injected->list_devices("tok"));
        ASSERT_FALSE(listed.ok());
        EXPECT_EQ(listed.error().kind(), CoreError::Kind::Signaling);
        EXPECT_TRUE(listed.error().text().starts_with("service: invalid URL")) << listed.error().text();
    }
    EXPECT_TRUE(service_->requests().empty());
    // Zero connections is stricter than zero requests: the checks have to refuse before the client
    // even connects.
    EXPECT_EQ(service_->connections_accepted(), 0u);
}

TEST_P(AccountService, TransportFailuresAreServiceErrors) {
    // Signs in before any fault is set, because the later calls need a valid token.
    const SignedIn me = sign_in("dave@example.com", 40);

    // Nothing listens.
    auto down = make_account(std::string(GetParam() ? "https" : "http") +
                             "://127.0.0.1:" + std::to_string(closed_port()));
    auto refused = run(down->sign_in_start("dave@example.com"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), CoreError::Kind::Signaling);
    EXPECT_TRUE(refused.error().text().starts_with("service: connect: ")) << refused.error().text();

    // The service answers later than the (shortened) limit.
    auto impatient = make_account(service_->base_url(), 300ms);
    HttpFault slow;
    slow.path = "/v1/devices";
    slow.delay = 3s;
    service_->add_fault(slow);
    const auto started = std::chrono::steady_clock::now();
    auto late = run(impatient->list_devices(me.token));
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error(), CoreError::signaling("service: receive: timed out"));
    // The reply would come after 3 s, so ending sooner shows that the client gave up at its own
    // limit and did not wait for the service.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

    // The connection drops before the reply.
    service_->clear_faults();
    HttpFault drop;
    // No count is set, so the drop applies to every attempt and a second try would fail as well.
    drop.drop_connection = true;
    service_->add_fault(drop);
    auto dropped = run(account_->update_self(me.token, std::string("Z"), std::nullopt));
    ASSERT_FALSE(dropped.ok());
    EXPECT_TRUE(dropped.error().text().starts_with("service: receive: ")) << dropped.error().text();

    // A failed operation leaves the Account usable.
    service_->clear_faults();
    // The same account and token are used again, on purpose: neither the dropped connection nor
    // the error may leave the client in a broken state.
    EXPECT_TRUE(run(account_->list_devices(me.token)).ok());
}

TEST_P(AccountService, ReusesItsConnectionAndRetriesAListingOnAStaleOne) {
    const SignedIn me = sign_in("erin@example.com", 50);
    // Counted after the sign-in, whose connection the client keeps, so the three listings that
    // follow should add none.
    const size_t before = service_->connections_accepted();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(account_->list_devices(me.token)).ok());
    EXPECT_EQ(service_->connections_accepted(), before);

    // The kept connection is closed under the next listing, which goes out again on a new one.
    HttpFault drop;
    drop.drop_connection = true;
    // One drop only: the first attempt loses its connection and the repeat gets a normal answer.
    // Without the limit the repeat would be dropped too.
    drop.times = 1;
    service_->add_fault(drop);
    auto listed = run(account_->list_devices(me.token));
    EXPECT_TRUE(listed.ok()) << listed.error().describe();
    EXPECT_EQ(service_->connections_accepted(), before + 1);
}

// Runs each test of the fixture twice and names the variant, as in
// "PlainAndTls/AccountService.RefusalsOfTheService/Tls".
INSTANTIATE_TEST_SUITE_P(PlainAndTls, AccountService, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST(AccountTls, VerifiesTheServerAgainstTheTrustedRootsAndTheHostName) {
    struct Case {
        const char* name;
        std::vector<std::string> dns;
        std::vector<std::string> ips;
        bool trust_ca;
        const char* host;  // how the client names the service
        bool ok;
    };
    const std::vector<Case> cases = {
        {"trusted CA, address named", {}, {"127.0.0.1"}, true, "127.0.0.1", true},
        {"trusted CA, name named", {"localhost"}, {}, true, "localhost", true},
        {"unknown CA", {"localhost"}, {"127.0.0.1"}, false, "127.0.0.1", false},
        {"certificate for another address", {"localhost"}, {"192.0.2.77"}, true, "127.0.0.1", false},
        {"certificate for another name", {"other.test"}, {"127.0.0.1"}, true, "localhost", false},
        {"wildcard does not cover the name", {"*.localhost"}, {}, true, "localhost", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServiceOptions options;
        options.tls = true;
        options.cert_dns_names = c.dns;
        options.cert_ip_addresses = c.ips;
        // A service for each case, because the certificate's names are fixed when it starts.
        auto service = FakeService::start(options);
        HttpClientOptions http;
        if (c.trust_ca) http.trust.extra_roots_pem = {service->ca_pem()};
        auto account =
            Account::create(std::string("https://") + c.host + ":" + std::to_string(service->port()), http);
        auto started = run(account->sign_in_start("x@example.com"));
        if (c.ok) {
            EXPECT_TRUE(started.ok()) << started.error().describe();
            // The name goes out as SNI; an address does not.
            const std::string sni = std::string(c.host) == "localhost" ? "localhost" : "";
            // One handshake leaves one entry, which is empty when the client sent no name. SNI
            // carries host names only, so none is expected for 127.0.0.1.
            EXPECT_EQ(service->tls_server_names(), std::vector<std::string>{sni});
            continue;
        }
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error().kind(), CoreError::Kind::Signaling);
        // An unknown issuer and a wrong name both end the handshake with this same prefix, so the
        // text does not tell which check failed.
        EXPECT_TRUE(started.error().text().starts_with("service: tls handshake: certificate verify failed"))
            << started.error().text();
        // The handshake fails before any HTTP is written, so the email address never reaches a
        // server that could not prove its name.
        EXPECT_TRUE(service->requests().empty());
    }
}

TEST(AccountLifetime, AnOperationOutlivesTheReleaseOfItsAccount) {
    auto service = FakeService::start();
    HttpFault slow;
    slow.delay = 200ms;
    service->add_fault(slow);
    auto account = Account::create(service->base_url());
    // An asio coroutine does not run until it is awaited or spawned, so the account is released
    // below before the request goes out. The task itself has to keep alive whatever it needs.
    auto started = account->sign_in_start("late@example.com");
    account.reset();
    auto result = run(std::move(started));
    EXPECT_TRUE(result.ok()) << result.error().describe();
    EXPECT_TRUE(service->dev_code("late@example.com").has_value());
}

TEST(AccountTls, BuiltInRootsComeFromTheSystemBundleAtBuildTime) {
    // A lower bound, not an exact count, since the number of roots depends on the bundle of the
    // machine that built the program.
    EXPECT_GT(public_root_count(), 50u);
    WebTrust bad;
    bad.extra_roots_pem = {"not a certificate"};
    // An extra root that cannot be parsed makes the whole context fail; it is not skipped in
    // silence.
    EXPECT_FALSE(web_client_tls(bad).ok());
}

// The runtime's thread outlives main and may still be making or closing a TLS connection
// while the process exits: OpenSSL must keep its state until the very end. The exit handler
// here is registered before the process first uses OpenSSL, so it runs after any clean-up
// OpenSSL registered; the runtime then makes the first client context.
TEST(AccountTlsDeathTest, TlsStillWorksOnTheRuntimeWhileTheProcessExits) {
    // The threadsafe style starts the test program anew for the child and runs only this test in
    // it. A plain fork would inherit an OpenSSL already used by earlier tests, and the exit
    // handler would then be registered too late.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit([] {
                std::promise<bool> made;
                std::future<bool> outcome = made.get_future();
                // The promise is captured by reference, which holds even after a timeout: the
                // handler ends in _Exit, so its local variables are not destroyed while the
                // runtime's thread may still use them.
                post_to_runtime([&made] {
                    try {
                        made.set_value(web_client_tls(WebTrust{}).ok());
                    } catch (...) {
                        // An exception has to be reported as well, or the exit handler would wait
                        // out its full limit for an answer.
                        made.set_value(false);
                    }
                });
                // Waiting first, with a limit, keeps get() from blocking for good if the runtime
                // no longer runs what is posted to it.
                const bool ok = outcome.wait_for(kPatience) == std::future_status::ready && outcome.get();
                // std::exit must not be called again from an exit handler, so _Exit ends the
                // process at once with the verdict: 0 when the context was made, 3 when it failed
                // or took too long.
                std::_Exit(ok ? 0 : 3);
            });
            OPENSSL_init_ssl(0, nullptr);  // as the application's other parts may
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pelmora
