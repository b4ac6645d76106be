#pragma once
// The core's client of the account service's REST interface over one service base: sign-in
// (start and verify with a signed device record), device enrolment, the device list, rename
// and removal, and the URL of the service's signaling WebSocket.
//
// Every operation is one request through the shared HTTP client. Failures: `Signaling`
// "service: …" when the service cannot be reached or its reply cannot be read; `Rejected`
// with the service's "error" text, or "http-NNN" when a refusal names none; `Protocol` for
// checks that fail before anything is sent.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "base/secret_bytes.h"
#include "protocol/messages.h"
#include "service/account_records.h"
#include "service/http_client.h"

namespace pelmora {

class Account : public std::enable_shared_from_this<Account> {
public:
    // Never fails: a base that is no usable URL shows up as failures of the operations.
    // Every "/" at the end of the base is removed.
    [[nodiscard]] static std::shared_ptr<Account> create(std::string_view service_base);
    // The same with other HTTP client settings (tests: a shorter time limit, a test CA).
    [[nodiscard]] static std::shared_ptr<Account> create(std::string_view service_base,
                                                         HttpClientOptions options);

    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    [[nodiscard]] const std::string& service_base() const { return base_; }

    // The signaling WebSocket URL: the base with "https" made "wss" (or "http" made "ws"),
    // the scheme matched in any letter case, then "/v1/ws".
    [[nodiscard]] std::string ws_url() const;

    // The URL of one device: the base + "/v1/devices" and the id as one more path segment.
    [[nodiscard]] Result<std::string> device_url(std::string_view deviceId) const;

    // A status from 200 to 299 passes; any other gives Rejected with the ErrorBody's text,
    // or "http-" and the status when the body is no ErrorBody.
    [[nodiscard]] static Result<void> check(const HttpResponse& reply);

    // Each operation holds a reference to the Account from the call until it completes, so
    // it outlives a release of the caller's handle. Checks that fail before the request is
    // sent (secret length, device URL) are the operation's result.
    boost::asio::awaitable<Result<void>> sign_in_start(std::string email);
    boost::asio::awaitable<Result<SignedIn>> sign_in_verify(std::string email, std::string code,
                                                            SecretBytes secret, std::string name,
                                                            std::string platform,
                                                            std::optional<std::string> edition,
                                                            std::vector<Mode> modes);
    boost::asio::awaitable<Result<SignedIn>> enroll_with_token(std::string token, std::string accountId,
                                                               SecretBytes secret, std::string name,
                                                               std::string platform,
                                                               std::optional<std::string> edition,
                                                               std::vector<Mode> modes);
    boost::asio::awaitable<Result<std::vector<DeviceInfo>>> list_devices(std::string token);
    boost::asio::awaitable<Result<void>> remove_device(std::string token, std::string deviceId);
    // "name" and "modes" go into the body only when given; the body is sent even when empty.
    boost::asio::awaitable<Result<void>> update_self(std::string token, std::optional<std::string> name,
                                                     std::optional<std::vector<Mode>> modes);

private:
    Account(std::string base, std::shared_ptr<HttpClient> http)
        : base_(std::move(base)), http_(std::move(http)) {}

    const std::string base_;
    const std::shared_ptr<HttpClient> http_;
};

// The e-mail as sign-in verification signs and sends it: Unicode white space removed at
// both ends, then the full Unicode lower-case mapping.
[[nodiscard]] std::string normalize_email(std::string_view email);

}  // namespace pelmora
