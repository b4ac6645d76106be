/*
 * Turns account operations into HTTP requests over one base URL and maps the replies to typed
 * results. The public operations are plain functions, not coroutines: they check, sign and build
 * the whole request at the call, then pass it with a shared reference to a coroutine that does the
 * waiting. The coroutines that send share `checked`, which tells a failed exchange from a refusal
 * before a body is parsed. A check that fails at the call comes back through `failed`, so callers
 * see it by awaiting, like other results. Base URL and HTTP client are fixed at construction, so
 * operations share no changing state here.
 */
#include "service/account.h"

#include "base/unicode_text.h"
#include "base/url.h"
#include "protocol/identity.h"

namespace pelmora {

namespace asio = boost::asio;

namespace {

CoreError service_error(std::string_view description) {
    return CoreError::signaling("service: " + std::string(description));
}

// `prefix` must be given in lower case, because only the letters of `text` are folded. The folding
// covers A to Z and leaves other bytes as they are, so it does not depend on a locale.
bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// The device object signed over "{label}|{subject}" with the device key of `secret`.
Result<std::string> signed_device(std::string_view signed_text, const SecretBytes& secret,
                                  const std::string& name, const std::string& platform,
                                  const std::optional<std::string>& edition, const std::vector<Mode>& modes) {
    // The key is rebuilt from the secret for this one signature. A secret that gives no key ends
    // the operation here, before a request exists.
    auto key = DeviceKey::from_secret_bytes(secret.span());
    if (!key) return std::move(key).error();
    return device_object_json(*key, signed_text, name, platform, edition, modes);
}

}  // namespace

std::string normalize_email(std::string_view email) { return to_lower_full(trim_unicode_space(email)); }

std::shared_ptr<Account> Account::create(std::string_view service_base) {
    return create(service_base, HttpClientOptions{});
}

std::shared_ptr<Account> Account::create(std::string_view service_base, HttpClientOptions options) {
    std::string base(service_base);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return std::shared_ptr<Account>(new Account(std::move(base), HttpClient::create(std::move(options))));
}

std::string Account::ws_url() const {
    std::string url;
    if (starts_with_ascii_nocase(base_, "https://")) {
        url = "wss://" + base_.substr(8);
    } else if (starts_with_ascii_nocase(base_, "http://")) {
        url = "ws://" + base_.substr(7);
    } else {
        url = base_;
    }
    return url + "/v1/ws";
}

Result<std::string> Account::device_url(std::string_view deviceId) const {
    auto url = parse_url(base_ + "/v1/devices");
    if (!url) return std::move(url).error();
    // A path that does not start with "/" right after the scheme is opaque: it takes no segments.
    if (!url->has_authority && !url->path.starts_with("/")) {
        return CoreError::protocol("bad service base");
    }
    // The id is encoded before it joins the path, so that it stays a single segment whatever
    // characters it holds.
    url->path += "/" + percent_encode_segment(deviceId);
    return url->to_string();
}

// A 403 with {"error":"expired"} gives Rejected "expired". A 502 with an HTML page, or with a body
// that could not be read, gives Rejected "http-502". Redirects count as refusals too, since only
// 200 to 299 pass.
Result<void> Account::check(const HttpResponse& reply) {
    if (reply.status >= 200 && reply.status <= 299) return success();
    if (reply.body) {
        if (auto body = read_error_body(*reply.body)) return CoreError::rejected(std::move(body->error));
    }
    return CoreError::rejected("http-" + std::to_string(reply.status));
}

namespace {

// The operations' coroutines. Each holds the Account (and with it the HTTP client) until it
// completes, so an operation outlives a release of the caller's handle.
using AccountRef = std::shared_ptr<const Account>;

// The parameters are taken by value so that they live in the coroutine frame: `account` is not
// otherwise used, but holding it keeps the Account alive while the request is under way.
asio::awaitable<Result<HttpResponse>> checked(AccountRef account, std::shared_ptr<HttpClient> http,
                                              HttpRequest request) {
    auto reply = co_await http->send(std::move(request));
    // Only a failed exchange gets the "service: " prefix. A refusal on the next line keeps the
    // service's own text, so callers can compare it.
    if (!reply) co_return service_error(reply.error().text());
    if (auto passed = Account::check(*reply); !passed) co_return std::move(passed).error();
    (void)account;
    co_return std::move(reply).value();
}

asio::awaitable<Result<void>> without_reply(AccountRef account, std::shared_ptr<HttpClient> http,
                                            HttpRequest request) {
    auto reply = co_await checked(std::move(account), std::move(http), std::move(request));
    if (!reply) co_return std::move(reply).error();
    co_return success();
}

asio::awaitable<Result<SignedIn>> signed_in(AccountRef account, std::shared_ptr<HttpClient> http,
                                            HttpRequest request) {
    auto reply = co_await checked(std::move(account), std::move(http), std::move(request));
    if (!reply) co_return std::move(reply).error();
    // A good status does not guarantee a body: the connection may have failed after the header.
    // `body_error` then says why, and the result is a service error although the status was a
    // success.
    if (!reply->body) co_return service_error(reply->body_error);
    auto verified = read_verify_response(*reply->body);
    if (!verified) co_return service_error("reply body: " + verified.error().text());
    co_return SignedIn{std::move(verified->token), std::move(verified->accountId),
                       std::move(verified->deviceId)};
}

asio::awaitable<Result<std::vector<DeviceInfo>>> device_list(AccountRef account,
                                                             std::shared_ptr<HttpClient> http,
                                                             HttpRequest request) {
    auto reply = co_await checked(std::move(account), std::move(http), std::move(request));
    if (!reply) co_return std::move(reply).error();
    if (!reply->body) co_return service_error(reply->body_error);
    auto devices = read_device_list(*reply->body);
    if (!devices) co_return service_error("reply body: " + devices.error().text());
    co_return std::move(devices).value();
}

// A check that failed before any request: reported as the operation's result.
template <typename T>
asio::awaitable<Result<T>> failed(CoreError error) {
    // An awaitable carrying the error lets a plain function report an early failure in the same
    // form as a real operation.
    co_return error;
}

}  // namespace

// The address is sent trimmed but in its given letter case; `sign_in_verify` also lower-cases it.
// The final false in the request says that the body of a successful reply is not wanted.
asio::awaitable<Result<void>> Account::sign_in_start(std::string email) {
    HttpRequest request{HttpMethod::Post, base_ + "/v1/auth/start", std::nullopt,
                        sign_in_start_body(trim_unicode_space(email)), false};
    return without_reply(shared_from_this(), http_, std::move(request));
}

asio::awaitable<Result<SignedIn>> Account::sign_in_verify(std::string email, std::string code,
                                                          SecretBytes secret, std::string name,
                                                          std::string platform,
                                                          std::optional<std::string> edition,
                                                          std::vector<Mode> modes) {
    const std::string normalized = normalize_email(email);
    // The signed text is the label, the normalized address and the code, joined by "|". The body
    // below carries the same normalized address and code, because a signature over any other
    // spelling would not match what is sent.
    const std::string signed_text = std::string(kSignInLabel) + "|" + normalized + "|" + code;
    auto device = signed_device(signed_text, secret, name, platform, edition, modes);
    if (!device) return failed<SignedIn>(std::move(device).error());
    HttpRequest request{HttpMethod::Post, base_ + "/v1/auth/verify", std::nullopt,
                        sign_in_verify_body(code, *device, normalized), true};
    return signed_in(shared_from_this(), http_, std::move(request));
}

asio::awaitable<Result<SignedIn>> Account::enroll_with_token(std::string token, std::string accountId,
                                                             SecretBytes secret, std::string name,
                                                             std::string platform,
                                                             std::optional<std::string> edition,
                                                             std::vector<Mode> modes) {
    // Enrolment signs the account id instead of an address and code; the different label keeps a
    // signature made for one purpose from serving the other.
    const std::string signed_text = std::string(kEnrollDeviceLabel) + "|" + accountId;
    auto device = signed_device(signed_text, secret, name, platform, edition, modes);
    if (!device) return failed<SignedIn>(std::move(device).error());
    HttpRequest request{HttpMethod::Post, base_ + "/v1/devices/enroll", std::move(token),
                        enroll_body(*device), true};
    return signed_in(shared_from_this(), http_, std::move(request));
}

asio::awaitable<Result<std::vector<DeviceInfo>>> Account::list_devices(std::string token) {
    HttpRequest request{HttpMethod::Get, base_ + "/v1/devices", std::move(token), std::nullopt, true};
    return device_list(shared_from_this(), http_, std::move(request));
}

asio::awaitable<Result<void>> Account::remove_device(std::string token, std::string deviceId) {
    // The id becomes part of the URL, so this is the one operation here whose URL can fail before
    // sending.
    auto url = device_url(deviceId);
    if (!url) return failed<void>(std::move(url).error());
    HttpRequest request{HttpMethod::Delete, std::move(url).value(), std::move(token), std::nullopt, false};
    return without_reply(shared_from_this(), http_, std::move(request));
}

asio::awaitable<Result<void>> Account::update_self(std::string token, std::optional<std::string> name,
                                                   std::optional<std::vector<Mode>> modes) {
    HttpRequest request{HttpMethod::Patch, base_ + "/v1/devices/self", std::move(token),
                        update_self_body(name, modes), false};
    return without_reply(shared_from_this(), http_, std::move(request));
}

}  // namespace pelmora
