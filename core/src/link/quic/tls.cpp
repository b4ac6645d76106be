#include "link/quic/tls.h"

#include <algorithm>

#include <gnutls/x509.h>

namespace pelmora {

namespace {

// TLS 1.3 alone on GnuTLS's standard suites and groups. QUIC carries no ChangeCipherSpec, so the
// middlebox compatibility mode must be off.
constexpr const char* kPriorities = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

constexpr uint64_t kMiB = 1024 * 1024;

bool key_matches(const DevicePublicKey& pinned, std::span<const uint8_t> der) {
    // Why a certificate has no usable key does not matter here: it is refused either way.
    auto key = public_key_from_cert(der);
    return key.ok() && *key == pinned;
}

// Called by GnuTLS with the peer's certificate chain, on both sides.
int verify_peer(gnutls_session_t session) {
    auto* ref = static_cast<TlsSessionRef*>(gnutls_session_get_ptr(session));
    unsigned int count = 0;
    const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
    if (ref == nullptr || ref->config == nullptr || chain == nullptr || count == 0) {
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    if (!ref->config->accepts_peer({chain[0].data, chain[0].size})) return GNUTLS_E_CERTIFICATE_ERROR;
    return 0;
}

// GnuTLS lets a server go on when the client offered no ALPN, even with GNUTLS_ALPN_MANDATORY,
// and a client when the server chose none; so both sides look at the outcome themselves once it
// is settled: the server after the ClientHello, the client before the server's Certificate
// (GnuTLS calls post-receive hooks before it parses the message, so EncryptedExtensions is only
// parsed by the time the next message comes in).
int check_alpn(gnutls_session_t session, unsigned int, unsigned int, unsigned int incoming,
               const gnutls_datum_t*) {
    if (!incoming) return 0;
    return negotiated_alpn(session) == kAlpn ? 0 : GNUTLS_E_NO_APPLICATION_PROTOCOL;
}

}  // namespace

bool PinnedServer::accepts(std::span<const uint8_t> end_entity_der) const {
    return key_matches(key_, end_entity_der);
}
std::string PinnedServer::debug() const { return "PinnedServer(" + key_.debug() + ")"; }

bool PinnedClient::accepts(std::span<const uint8_t> end_entity_der) const {
    return key_matches(key_, end_entity_der);
}
std::string PinnedClient::debug() const { return "PinnedClient(" + key_.debug() + ")"; }

std::shared_ptr<const TransportSettings> transport(bool relay) {
    auto t = std::make_shared<TransportSettings>();
    if (relay) {
        t->stream_receive_window = 1 * kMiB;
        t->receive_window = 2 * kMiB;
        t->send_window = 2 * kMiB;
    } else {
        t->mtu_discovery = MtuDiscovery{};
        t->stream_receive_window = 8 * kMiB;
        t->receive_window = 16 * kMiB;
        t->send_window = 16 * kMiB;
    }
    return t;
}

void apply_transport(const TransportSettings& t, ngtcp2_settings& settings, ngtcp2_transport_params& params,
                     std::vector<uint16_t>& pmtud_probes) {
    // ngtcp2 always starts at 1200 bytes and never goes below it, which is what initial_mtu and
    // min_mtu ask for; it has no knob for either.
    pmtud_probes.clear();
    if (t.mtu_discovery) {
        const MtuDiscovery& d = *t.mtu_discovery;
        settings.no_pmtud = 0;
        settings.max_tx_udp_payload_size = d.upper_bound;
        // ngtcp2 probes a list of sizes, largest first; spacing them by the minimum change gives
        // the same granularity as a search that stops below that step. It has no knob for the
        // interval between searches nor for a cool-down after a black hole, so those two values
        // are not applied.
        const uint16_t step = std::max<uint16_t>(d.minimum_change, 1);
        for (int size = d.upper_bound; size > t.min_mtu; size -= step) {
            pmtud_probes.push_back(static_cast<uint16_t>(size));
        }
        settings.pmtud_probes = pmtud_probes.data();
        settings.pmtud_probeslen = pmtud_probes.size();
    } else {
        settings.no_pmtud = 1;
        settings.max_tx_udp_payload_size = t.initial_mtu;
        settings.pmtud_probes = nullptr;
        settings.pmtud_probeslen = 0;
    }

    // Credit is handed back only as the reader consumes data, so the windows stay fixed:
    // auto-tuning stays off (max_window and max_stream_window 0).
    settings.max_window = 0;
    settings.max_stream_window = 0;
    params.initial_max_stream_data_bidi_local = t.stream_receive_window;
    params.initial_max_stream_data_bidi_remote = t.stream_receive_window;
    params.initial_max_stream_data_uni = t.stream_receive_window;
    params.initial_max_data = t.receive_window;
    params.initial_max_streams_bidi = t.max_streams_bidi;
    // The peer link carries bidirectional streams only.
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.idle_timeout).count());
    // The keep-alive interval is a connection call (ngtcp2_conn_set_keep_alive_timeout), made by
    // the QUIC endpoint; the send window is the endpoint's own cap, not an ngtcp2 setting.
}

TlsConfig::TlsConfig(bool server, const TlsOptions& options)
    : server_(server),
      alpn_(options.alpn),
      transport_(options.transport ? options.transport : pelmora::transport(options.relay)) {
    gnutls_certificate_credentials_t creds = nullptr;
    if (gnutls_certificate_allocate_credentials(&creds) < 0) fatal("tls credentials");
    creds_.reset(creds);
    if (options.certificate) {
        const DeviceCert& c = *options.certificate;
        const gnutls_datum_t cert{const_cast<uint8_t*>(c.cert_der.data()),
                                  static_cast<unsigned int>(c.cert_der.size())};
        const gnutls_datum_t key{const_cast<uint8_t*>(c.key_pkcs8_der.data()),
                                 static_cast<unsigned int>(c.key_pkcs8_der.size())};
        if (gnutls_certificate_set_x509_key_mem2(creds, &cert, &key, GNUTLS_X509_FMT_DER, nullptr,
                                                 GNUTLS_PKCS_PLAIN) < 0) {
            fatal(server ? "server certificate" : "client certificate");
        }
    }
    gnutls_priority_t priority = nullptr;
    if (gnutls_priority_init2(&priority, kPriorities, nullptr, 0) < 0) fatal("tls13");
    priority_.reset(priority);
}

Result<GnutlsSession> TlsConfig::new_session(TlsSessionRef& ref) const {
    gnutls_session_t raw = nullptr;
    const unsigned int flags = (server_ ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA;
    if (int rv = gnutls_init(&raw, flags); rv < 0) return CoreError::io(gnutls_strerror(rv));
    GnutlsSession session(raw);
    if (int rv = gnutls_priority_set(raw, priority_.get()); rv < 0) return CoreError::io(gnutls_strerror(rv));
    if (int rv = gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, creds_.get()); rv < 0) {
        return CoreError::io(gnutls_strerror(rv));
    }
    if (server_) gnutls_certificate_server_set_request(raw, GNUTLS_CERT_REQUIRE);
    gnutls_session_set_verify_function(raw, verify_peer);
    if (!alpn_.empty()) {
        std::vector<gnutls_datum_t> protocols;
        for (const auto& p : alpn_) {
            protocols.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                                 static_cast<unsigned int>(p.size())});
        }
        if (int rv = gnutls_alpn_set_protocols(raw, protocols.data(), static_cast<unsigned>(protocols.size()),
                                               GNUTLS_ALPN_MANDATORY);
            rv < 0) {
            return CoreError::io(gnutls_strerror(rv));
        }
    }
    if (server_) {
        gnutls_handshake_set_hook_function(raw, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, check_alpn);
    } else {
        gnutls_handshake_set_hook_function(raw, GNUTLS_HANDSHAKE_CERTIFICATE_PKT, GNUTLS_HOOK_PRE,
                                           check_alpn);
    }
    ref.config = this;
    gnutls_session_set_ptr(raw, &ref);
    return session;
}

ClientConfig::ClientConfig(const TlsOptions& options) : TlsConfig(false, options), pin_(options.peer_key) {}

ServerConfig::ServerConfig(const TlsOptions& options) : TlsConfig(true, options), pin_(options.peer_key) {}

namespace {

TlsOptions pinned_options(const DeviceKey& key, const DevicePublicKey& peer_key, bool relay) {
    TlsOptions options;
    options.certificate = key.tls_cert();
    options.peer_key = peer_key;
    options.relay = relay;
    return options;
}

}  // namespace

std::shared_ptr<const ClientConfig> client_config(const DeviceKey& key, const DevicePublicKey& server_key,
                                                  bool relay) {
    return std::make_shared<const ClientConfig>(pinned_options(key, server_key, relay));
}

std::shared_ptr<const ServerConfig> server_config(const DeviceKey& key, const DevicePublicKey& client_key,
                                                  bool relay) {
    return std::make_shared<const ServerConfig>(pinned_options(key, client_key, relay));
}

std::string negotiated_alpn(gnutls_session_t session) {
    gnutls_datum_t selected{};
    if (gnutls_alpn_get_selected_protocol(session, &selected) < 0 || selected.data == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(selected.data), selected.size);
}

}  // namespace pelmora
