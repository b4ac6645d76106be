#pragma once
// Pinned TLS 1.3 for the peer link: each side presents its device certificate and accepts the
// other side only when its certificate carries exactly the expected 32-byte Ed25519 key. No
// certificate authority, no names, no dates. Also the QUIC transport settings for direct and
// relayed paths and how they map onto ngtcp2.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "base/result.h"
#include "protocol/identity.h"

namespace pelmora {

// The one application protocol both sides offer and require.
inline constexpr std::string_view kAlpn = "pelmora/1";

// The key a server must present.
class PinnedServer {
public:
    explicit PinnedServer(const DevicePublicKey& key) : key_(key) {}
    [[nodiscard]] const DevicePublicKey& key() const { return key_; }
    // Whether the end-entity certificate carries the pinned key: all 32 bytes, compared in
    // constant time. A certificate without an Ed25519 key of 32 bytes is refused.
    [[nodiscard]] bool accepts(std::span<const uint8_t> end_entity_der) const;
    // "PinnedServer(DevicePublicKey([…]))": the type name and the key bytes.
    [[nodiscard]] std::string debug() const;

private:
    DevicePublicKey key_;
};

// The key a client must present; a client without a certificate is refused.
class PinnedClient {
public:
    explicit PinnedClient(const DevicePublicKey& key) : key_(key) {}
    [[nodiscard]] const DevicePublicKey& key() const { return key_; }
    [[nodiscard]] bool accepts(std::span<const uint8_t> end_entity_der) const;
    [[nodiscard]] std::string debug() const;

private:
    DevicePublicKey key_;
};

// Path MTU discovery bounds.
struct MtuDiscovery {
    uint16_t upper_bound = 1452;                   // largest UDP payload probed
    std::chrono::seconds interval{600};            // time between searches (no ngtcp2 knob)
    std::chrono::seconds black_hole_cooldown{60};  // wait after a black hole (no ngtcp2 knob)
    uint16_t minimum_change = 20;                  // step between probe sizes

    friend bool operator==(const MtuDiscovery&, const MtuDiscovery&) = default;
};

// QUIC transport settings of one path kind; everything not named here keeps the QUIC defaults.
struct TransportSettings {
    uint16_t initial_mtu = 1200;                    // UDP payload before discovery
    uint16_t min_mtu = 1200;                        // never below this
    std::optional<MtuDiscovery> mtu_discovery;      // none on relayed paths
    std::chrono::milliseconds keep_alive{25000};    // PING when idle this long; 0 is off
    std::chrono::milliseconds idle_timeout{60000};  // connection dies after this silence
    uint64_t stream_receive_window = 0;             // per-stream credit we give the peer
    uint64_t receive_window = 0;                    // connection credit we give the peer
    uint64_t send_window = 0;                       // our cap on buffered unacknowledged data
    uint64_t max_streams_bidi = 100;                // bidirectional streams the peer may open

    friend bool operator==(const TransportSettings&, const TransportSettings&) = default;
};

// The settings for a direct (relay = false) or relayed (relay = true) path.
std::shared_ptr<const TransportSettings> transport(bool relay);

// Writes `t` into ngtcp2's connection settings and our transport parameters. Takes the
// defaults ngtcp2 filled in and changes only what the table names. `pmtud_probes` receives
// the probe sizes and must outlive the connection's creation.
void apply_transport(const TransportSettings& t, ngtcp2_settings& settings, ngtcp2_transport_params& params,
                     std::vector<uint16_t>& pmtud_probes);

class TlsConfig;

// What a TLS session's user pointer points at. ngtcp2's crypto layer reads the first member,
// so it must stay first; the verifier and the ALPN check read the second.
struct TlsSessionRef {
    ngtcp2_crypto_conn_ref conn_ref{};
    const TlsConfig* config = nullptr;
};

struct GnutlsCredentialsDeleter {
    void operator()(gnutls_certificate_credentials_t c) const { gnutls_certificate_free_credentials(c); }
};
struct GnutlsPriorityDeleter {
    void operator()(gnutls_priority_t p) const { gnutls_priority_deinit(p); }
};
struct GnutlsSessionDeleter {
    void operator()(gnutls_session_t s) const { gnutls_deinit(s); }
};
using GnutlsSession = std::unique_ptr<std::remove_pointer_t<gnutls_session_t>, GnutlsSessionDeleter>;

// What a configuration is made of; client_config/server_config fill it from the device key.
// Tests build odd peers from it (no certificate, another ALPN list).
struct TlsOptions {
    std::optional<DeviceCert> certificate;               // presented; none presents nothing
    DevicePublicKey peer_key{DevicePublicKey::Bytes{}};  // what the other side must present
    std::vector<std::string> alpn{std::string(kAlpn)};   // offered; "pelmora/1" is still required
    bool relay = false;                                  // which transport settings apply
    std::shared_ptr<const TransportSettings> transport;  // replaces transport(relay) when set
};

// One side's TLS 1.3 configuration for QUIC: credentials, priorities, the pin, ALPN and the
// transport settings. Immutable once built; shared by every session made from it.
class TlsConfig {
public:
    TlsConfig(const TlsConfig&) = delete;
    TlsConfig& operator=(const TlsConfig&) = delete;
    virtual ~TlsConfig() = default;

    [[nodiscard]] bool is_server() const { return server_; }
    [[nodiscard]] const TransportSettings& transport() const { return *transport_; }

    // A new session of this side with credentials, priorities, ALPN, the pinning verifier and
    // the ALPN check in place; `ref` becomes its user pointer and must outlive it. The QUIC
    // layer adds ngtcp2's crypto hooks on top.
    [[nodiscard]] Result<GnutlsSession> new_session(TlsSessionRef& ref) const;

    // Whether this side's verifier accepts the peer's end-entity certificate.
    [[nodiscard]] virtual bool accepts_peer(std::span<const uint8_t> end_entity_der) const = 0;

protected:
    TlsConfig(bool server, const TlsOptions& options);

private:
    bool server_;
    std::vector<std::string> alpn_;
    std::shared_ptr<const TransportSettings> transport_;
    std::unique_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>, GnutlsCredentialsDeleter> creds_;
    std::unique_ptr<std::remove_pointer_t<gnutls_priority_t>, GnutlsPriorityDeleter> priority_;
};

// The QUIC client side: verifies the server with a PinnedServer.
class ClientConfig final : public TlsConfig {
public:
    explicit ClientConfig(const TlsOptions& options);
    [[nodiscard]] const PinnedServer& pin() const { return pin_; }
    [[nodiscard]] bool accepts_peer(std::span<const uint8_t> der) const override { return pin_.accepts(der); }

private:
    PinnedServer pin_;
};

// The QUIC server side: requires a client certificate and verifies it with a PinnedClient.
class ServerConfig final : public TlsConfig {
public:
    explicit ServerConfig(const TlsOptions& options);
    [[nodiscard]] const PinnedClient& pin() const { return pin_; }
    [[nodiscard]] bool accepts_peer(std::span<const uint8_t> der) const override { return pin_.accepts(der); }

private:
    PinnedClient pin_;
};

// The pinned client configuration: presents `key`'s device certificate and accepts only a
// server presenting `server_key`; transport settings for a relayed or a direct path.
std::shared_ptr<const ClientConfig> client_config(const DeviceKey& key, const DevicePublicKey& server_key,
                                                  bool relay);
// The pinned server configuration: presents `key`'s device certificate and accepts only a
// client presenting `client_key`.
std::shared_ptr<const ServerConfig> server_config(const DeviceKey& key, const DevicePublicKey& client_key,
                                                  bool relay);

// The ALPN the session negotiated, empty when none.
std::string negotiated_alpn(gnutls_session_t session);

}  // namespace pelmora
