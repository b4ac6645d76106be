#pragma once
// A WebSocket service for one fault, on 127.0.0.1 (plain ws) with a port the system picks, on a
// thread of its own: each connection gets the upgrade, the scripted messages, a Close frame,
// and then, without anything the client sent being read (its answer to the Close included),
// a TCP reset once the hold has passed or release() is called. The request's path and query
// are not looked at, so it stands in for the signaling service and for the relay alike.
// Beast stays inside abrupt_close_server.cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pelmora::test {

struct AbruptCloseScript {
    std::vector<std::string> texts;              // Text messages sent before the Close
    std::vector<std::vector<uint8_t>> binaries;  // then these Binary messages
    uint16_t close_code = 1000;                  // the Close frame's code and reason
    std::string close_reason;                    // at most 123 bytes
    std::chrono::milliseconds hold{300};         // from the Close to the reset
};

class AbruptCloseServer {
public:
    explicit AbruptCloseServer(AbruptCloseScript script);
    // Stops the thread; connections still held are dropped.
    ~AbruptCloseServer();
    AbruptCloseServer(const AbruptCloseServer&) = delete;
    AbruptCloseServer& operator=(const AbruptCloseServer&) = delete;

    // "ws://127.0.0.1:<port>" followed by `path`.
    [[nodiscard]] std::string url(const std::string& path) const;
    // Ends the hold of every connection now, and of every later one at once.
    void release();
    // Connections whose Close has gone out, and connections reset so far.
    [[nodiscard]] size_t closes_sent() const;
    [[nodiscard]] size_t resets() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace pelmora::test
