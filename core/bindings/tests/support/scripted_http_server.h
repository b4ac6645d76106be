#pragma once
// A plain HTTP/1.1 server on 127.0.0.1 with scripted replies, standing in for the account
// service's REST interface in tests. Each connection carries one request; the reply for its
// method and path is sent with "Connection: close" (404 for a request without one). Requests
// are recorded in arrival order. Every wait is bounded; the server stops when destroyed.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace PelmoraCore::testing {

struct HttpReply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
};

struct HttpRequest {
    std::string method;
    std::string target;                          // the path, with any query
    std::map<std::string, std::string> headers;  // by lower-case name
    std::string body;
};

class ScriptedHttpServer {
public:
    ScriptedHttpServer();
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    void reply(const std::string& method, const std::string& target, HttpReply reply);

    [[nodiscard]] uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT"
    [[nodiscard]] std::string base() const;
    [[nodiscard]] std::vector<HttpRequest> requests();

private:
    void run();
    void serve(int connection);

    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, HttpReply> replies_;  // guarded by mutex_
    std::vector<HttpRequest> requests_;                                 // guarded by mutex_
    std::thread thread_;
};

// A port on 127.0.0.1 that refuses connections: bound, never listening, for as long as the
// value lives.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    [[nodiscard]] uint16_t port() const { return port_; }

private:
    int socket_ = -1;
    uint16_t port_ = 0;
};

}  // namespace PelmoraCore::testing
