#pragma once
// A plain blocking WebSocket client for tests that need to speak to a service-side
// WebSocket directly (the fake service's relay, raw frames). Every read has a time limit.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace pelmora::test {

class WsTestClient {
public:
    struct Message {
        enum class Kind : uint8_t { Text, Binary, Close, Failed };
        Kind kind = Kind::Failed;
        std::string data;         // Text, Binary; Close: the reason; Failed: the error
        uint16_t close_code = 0;  // Close
    };

    // Opens a ws:// or wss:// URL (for wss trusting `ca_pem`); nothing when that fails, with
    // the reason in `error`.
    static std::unique_ptr<WsTestClient> open(const std::string& url, const std::string& ca_pem = "",
                                              std::string* error = nullptr);
    ~WsTestClient();
    WsTestClient(const WsTestClient&) = delete;
    WsTestClient& operator=(const WsTestClient&) = delete;

    bool send_binary(const std::string& data);
    bool send_text(const std::string& data);
    // The next message; Failed when none came within `timeout` or the connection broke.
    Message read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    void close();

    struct Impl;

private:
    explicit WsTestClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace pelmora::test
