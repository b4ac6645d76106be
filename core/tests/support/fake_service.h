#pragma once
// A fake account service for tests, on 127.0.0.1 with an ephemeral port, over HTTP/WS or
// HTTPS/WSS (a test CA made at start-up):
// - the REST interface: sign-in with a "devCode" in the start reply, enrolment with checked
//   Ed25519 device signatures, device list, rename, removal, account deletion, bearer tokens;
// - the signaling WebSocket "/v1/ws?device=ID": welcome, presence of the account's devices on
//   every connect and disconnect, ice-servers, signals routed by "to" to the devices of the
//   same account (an "error" signal for an unknown or offline target), relay grants;
// - the relay WebSocket "/v1/relay?t=TOKEN": Binary messages forwarded unchanged between the
//   two devices of a grant;
// - knobs for faults: status codes, bodies, delays and dropped connections on REST; the first
//   frame of a signaling connection, close codes, silence.
// It runs on a thread of its own; every method may be called from any thread.
//
// Refusals carry an ErrorBody {"error": code}: "unauthorized" (no or unknown token),
// "invalid-code", "bad-signature", "bad-public-key", "bad-request" (a body that does not
// read, or whose keys are not in ascending byte order), "device-taken", "unknown-device",
// "not-found", "method-not-allowed".

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/service_frames.h"

namespace pelmora::test {

struct FakeServiceOptions {
    bool tls = false;   // HTTPS/WSS with the service's own test CA
    uint16_t port = 0;  // on 127.0.0.1; 0 lets the system choose
    // Names in the server certificate; the default names 127.0.0.1, ::1 and localhost.
    std::vector<std::string> cert_dns_names = {"localhost"};
    std::vector<std::string> cert_ip_addresses = {"127.0.0.1", "::1"};
};

// A fault for the requests whose method and path match ("" matches any).
struct HttpFault {
    std::string method;
    std::string path;     // the path without the query, as sent (still percent-encoded)
    unsigned status = 0;  // reply with this status and `body` instead of the normal reply
    std::string body;
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};  // wait this long before answering
    bool drop_connection = false;        // close the connection instead of answering
    int times = -1;                      // how many requests it applies to; -1: all
};

// What the service received, for tests that check the exact request.
struct RecordedRequest {
    std::string method;
    std::string target;                          // path and query as sent
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

// The first frame of the next signaling connections (a token that is not the device's own
// always gets a close with code 4401 instead).
struct SignalingGreeting {
    enum class Kind : uint8_t { Welcome, Nothing, ErrorFrame, Binary, Ping, Presence, Close };
    Kind kind = Kind::Welcome;
    std::string text;                    // ErrorFrame: the code; Close: the reason
    uint16_t close_code = 0;             // Close: the code; 0 sends a Close frame without one
    std::chrono::milliseconds delay{0};  // the wait before the first frame
};

// A device as the service keeps it.
struct FakeDevice {
    std::string id;
    std::string publicKey;
    std::string name;
    std::string platform;
    std::optional<std::string> edition;
    std::vector<std::string> modes;
    std::optional<int64_t> lastSeenAt;
    std::string accountId;
};

class FakeService {
public:
    // Starts listening; throws when the port cannot be opened.
    static std::unique_ptr<FakeService> start(FakeServiceOptions options = {});
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    [[nodiscard]] uint16_t port() const;
    // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
    [[nodiscard]] std::string base_url() const;
    // The CA that issued the server certificate (empty without TLS).
    [[nodiscard]] const std::string& ca_pem() const;

    // TCP connections accepted so far.
    [[nodiscard]] size_t connections_accepted() const;
    // The server name (SNI) of each TLS handshake, in order; empty when the client sent none.
    [[nodiscard]] std::vector<std::string> tls_server_names() const;

    // ---- REST state ----
    void add_fault(HttpFault fault);
    void clear_faults();
    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    void clear_requests();
    // The code of the last sign-in start for that e-mail (compared normalised).
    [[nodiscard]] std::optional<std::string> dev_code(const std::string& email) const;
    [[nodiscard]] std::vector<FakeDevice> devices(const std::string& accountId) const;
    [[nodiscard]] std::optional<FakeDevice> device(const std::string& deviceId) const;

    // Makes (or finds) the account of `email` and enrols a device with the public key text
    // `public_key_b64` directly, as a sign-in would; returns its fresh token, account id and
    // device id.
    struct Enrolled {
        std::string token;
        std::string accountId;
        std::string deviceId;
    };
    Enrolled enroll(const std::string& email, const std::string& public_key_b64, const std::string& name,
                    const std::string& platform = "linux", std::vector<std::string> modes = {});
    // Makes a token invalid.
    void revoke_token(const std::string& token);

    // ---- Signaling and relay ----
    void set_greeting(SignalingGreeting greeting);
    // The ice-servers frame sent after every welcome; none sends no such frame (the default).
    void set_ice_servers(std::optional<IceServers> servers);
    // Without the relay, a relay request gets the error signal "relay-unavailable".
    void set_relay_available(bool available);
    // Whether the device has an open signaling connection that got its welcome.
    [[nodiscard]] bool online(const std::string& deviceId) const;
    // Sends a Text message to every signaling connection of the device; false when it has none.
    bool send_text(const std::string& deviceId, const std::string& text);
    // Closes every signaling connection of the device with this code and reason.
    void close_device(const std::string& deviceId, uint16_t code, const std::string& reason = "");
    // Stops reading from and writing to the device's signaling connections, which stay open:
    // its Pings go unanswered.
    void silence_device(const std::string& deviceId);
    // The Pings the device sent on its open signaling connections.
    [[nodiscard]] uint64_t pings_received(const std::string& deviceId) const;
    // The Text messages that the device sent on its signaling connections.
    [[nodiscard]] std::vector<std::string> received_texts(const std::string& deviceId) const;
    // Binary messages forwarded by the relay, and relay connections accepted.
    [[nodiscard]] size_t relayed_messages() const;
    [[nodiscard]] size_t relay_connections() const;
    // The token of every relay grant sent so far, in order.
    [[nodiscard]] std::vector<std::string> relay_tokens() const;

    class Impl;

private:
    explicit FakeService(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace pelmora::test
