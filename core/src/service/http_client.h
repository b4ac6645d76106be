#pragma once
// The core's HTTP/1.1 client for JSON requests to the account service, over TCP or TLS.
//
// Every request carries the User-Agent "pelmora-core/0.1" and has one time limit for the
// whole exchange, from the start of connecting until the reply body has been read (20 s by
// default). TLS servers are verified against the built-in public roots (plus test roots) and
// must name the URL's host. Redirects are not followed; idle connections are kept for reuse.
// Every failure is `CoreError::Signaling` with a description of what failed; the bearer token
// never appears in one.
//
// Idle connections belong to the executor that made them: release the client before the
// execution context of its callers is destroyed (the core's own runtime never is).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "web/user_agent.h"
#include "web/web_tls.h"

namespace pelmora {

enum class HttpMethod : uint8_t { Get, Post, Patch, Delete };

struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    std::string url;                       // absolute http or https URL
    std::optional<std::string> bearer;     // sent as Authorization "Bearer {}"
    std::optional<std::string> json_body;  // sent with Content-Type "application/json"
    // Whether a success reply's body is wanted; the body of any other status is always read.
    bool read_body_on_success = true;
};

struct HttpResponse {
    unsigned status = 0;
    std::optional<std::string> body;  // none when not wanted or not readable
    std::string body_error;           // why the body could not be read
};

struct HttpClientOptions {
    std::chrono::nanoseconds timeout = std::chrono::seconds(20);  // per whole request
    WebTrust trust;                                               // roots besides the built-in ones
    size_t body_limit = 4 * 1024 * 1024;                          // larger reply bodies are unreadable
};

class HttpClient {
public:
    // Builds the client; a bad test root stops the process ("http client").
    [[nodiscard]] static std::shared_ptr<HttpClient> create(HttpClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // One request; the head and (as asked) the body of the reply, or the transport failure.
    // Safe to call from several tasks at once.
    boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request);

    struct Impl;

private:
    explicit HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace pelmora
