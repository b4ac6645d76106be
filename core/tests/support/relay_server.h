#pragma once
// A relay WebSocket service for tests, on 127.0.0.1 with a port the system picks, on a thread
// of its own: it grants pairs of tokens, admits one connection per token (the token in the
// query parameter "t" of the upgrade request, on the relay path), and forwards every Binary
// message and the Close (with its code) of one connection of a pair to the other, unchanged.
// Messages for a partner that has not joined yet wait for it. Text, Ping and Pong are not
// forwarded. When one side of a pair ends without a Close, the other is closed with 1001.
//
// Knobs: drop a connection at once (no Close), send any message to a connection, and see
// what each connection sent (sizes of its Binary messages, its User-Agent, its Close code).
// Beast stays inside relay_server.cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::test {

struct RelayServerOptions {
    bool tls = false;                // wss with a certificate for localhost from a fresh test authority
    std::string path = "/v1/relay";  // the only path upgrades are accepted on
};

class RelayServer {
public:
    explicit RelayServer(RelayServerOptions options = {});
    // Closes every connection and stops the thread.
    ~RelayServer();
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    [[nodiscard]] uint16_t port() const;
    // The relay URL as a grant carries it: "ws://127.0.0.1:P/v1/relay", or with tls
    // "wss://localhost:P/v1/relay" (the certificate names localhost).
    [[nodiscard]] std::string url() const;
    // The same with another host text (a name that resolves to loopback, for instance).
    [[nodiscard]] std::string url_with_host(std::string_view host) const;
    // The PEM certificate of the test authority (empty without tls).
    [[nodiscard]] std::string ca_pem() const;

    struct Grant {
        std::string url;
        std::string first;   // token of one device
        std::string second;  // token of the other
    };
    // Two fresh tokens paired with each other.
    Grant grant();

    // The number of relay WebSockets open right now.
    [[nodiscard]] size_t open_connections() const;
    // Waits, at most `timeout`, until exactly `n` are open.
    [[nodiscard]] bool wait_open_connections(size_t n, std::chrono::milliseconds timeout) const;
    // Waits, at most `timeout`, until the connection of `token` has sent `n` Binary messages.
    [[nodiscard]] bool wait_binary_messages(const std::string& token, size_t n,
                                            std::chrono::milliseconds timeout) const;

    // What the connection of `token` sent so far.
    [[nodiscard]] std::vector<size_t> binary_sizes(const std::string& token) const;
    [[nodiscard]] std::string user_agent(const std::string& token) const;
    [[nodiscard]] std::optional<uint16_t> close_code(const std::string& token) const;
    // Upgrade requests refused (unknown or used token, wrong path, not an upgrade).
    [[nodiscard]] size_t refused_upgrades() const;

    // Closes the TCP connection of `token` at once, without a Close. Both calls also hold for a
    // connection whose upgrade the server has answered but not yet taken in: they take effect
    // as it joins.
    void drop(const std::string& token);
    // Sends one message to the connection of `token` (after what is already queued for it).
    void send_to(const std::string& token, bool binary, std::vector<uint8_t> payload);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace pelmora::test
