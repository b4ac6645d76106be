// Pinned TLS checked with two GnuTLS sessions talking over an in-memory byte transport.

#include <deque>
#include <functional>

#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include "link/quic/tls.h"
#include "support/test_certs.h"

namespace pelmora {
namespace {

using test::CertOptions;
using test::KeyType;
using test::make_identity;
using test::TestIdentity;

// One direction of the in-memory transport.
using Bytes = std::deque<uint8_t>;

// A session with its transport ends and, for our configurations, its user-pointer target.
struct Peer {
    // Members are destroyed in reverse order, so declaring the credentials before the session ends
    // the session first and frees what it points to afterwards.
    std::shared_ptr<void> plain_creds;  // a plain session's credentials, which must outlive it
    GnutlsSession session;
    TlsSessionRef ref;
    std::shared_ptr<const TlsConfig> config;
    // Both queues are locals of run_handshake, so these pointers are good only while it runs.
    // Afterwards a session may be asked what it negotiated, but must not send or receive.
    Bytes* in = nullptr;
    Bytes* out = nullptr;
    // Starts as a non-fatal error, neither success nor failure, so finished() is false and the
    // first round calls the handshake.
    int rv = GNUTLS_E_AGAIN;
};

// GnuTLS calls this to send. The queue has no size limit, so the whole buffer is taken each time
// and the sender never has to retry.
ssize_t push(gnutls_transport_ptr_t p, const void* data, size_t len) {
    auto* peer = static_cast<Peer*>(p);
    auto* bytes = static_cast<const uint8_t*>(data);
    peer->out->insert(peer->out->end(), bytes, bytes + len);
    return static_cast<ssize_t>(len);
}

ssize_t pull(gnutls_transport_ptr_t p, void* data, size_t len) {
    auto* peer = static_cast<Peer*>(p);
    // An empty queue means "nothing yet", not the end of the connection. Returning 0 would read as
    // end of file; -1 with EAGAIN makes gnutls_handshake return GNUTLS_E_AGAIN, and run_handshake
    // gives the other side its turn.
    if (peer->in->empty()) {
        gnutls_transport_set_errno(peer->session.get(), EAGAIN);
        return -1;
    }
    // Short reads are allowed: with 3 bytes queued and 5 asked for, 3 are handed over and removed,
    // and GnuTLS asks again for the other 2.
    const size_t n = std::min(len, peer->in->size());
    std::copy_n(peer->in->begin(), n, static_cast<uint8_t*>(data));
    peer->in->erase(peer->in->begin(), peer->in->begin() + static_cast<std::ptrdiff_t>(n));
    return static_cast<ssize_t>(n);
}

// Ties a session to its two queues. GnuTLS keeps the raw address of the Peer and hands it to push
// and pull, so the Peer must not move or go away while the session does I/O.
void attach(Peer& peer, Bytes& in, Bytes& out) {
    peer.in = &in;
    peer.out = &out;
    gnutls_transport_set_ptr(peer.session.get(), &peer);
    gnutls_transport_set_push_function(peer.session.get(), push);
    gnutls_transport_set_pull_function(peer.session.get(), pull);
}

// A session from one of our configurations.
std::unique_ptr<Peer> ours(std::shared_ptr<const TlsConfig> config) {
    // Lives on the heap because addresses inside it are handed out: new_session receives ref, and
    // attach later registers the Peer itself. Moving the unique_ptr leaves both where they are.
    auto peer = std::make_unique<Peer>();
    peer->config = std::move(config);
    auto session = peer->config->new_session(peer->ref);
    EXPECT_TRUE(session.ok());
    peer->session = std::move(*session);
    return peer;
}

// A plain GnuTLS session that checks nothing itself, standing in for a foreign peer.
std::unique_ptr<Peer> plain(bool server, const TestIdentity& id, const char* priorities,
                            std::vector<std::string> alpn) {
    auto peer = std::make_unique<Peer>();
    gnutls_session_t raw = nullptr;
    EXPECT_EQ(gnutls_init(&raw, server ? GNUTLS_SERVER : GNUTLS_CLIENT), 0);
    // The session is owned from here on, while raw stays a borrowed handle for the setup calls
    // below.
    peer->session.reset(raw);
    EXPECT_EQ(gnutls_priority_set_direct(raw, priorities, nullptr), 0);
    gnutls_certificate_credentials_t creds = nullptr;
    EXPECT_EQ(gnutls_certificate_allocate_credentials(&creds), 0);
    // gnutls_datum_t has a non-const data pointer, hence the casts; the import takes both entries
    // as const and only reads them.
    const gnutls_datum_t cert{const_cast<uint8_t*>(id.cert.cert_der.data()),
                              static_cast<unsigned int>(id.cert.cert_der.size())};
    const gnutls_datum_t key{const_cast<uint8_t*>(id.cert.key_pkcs8_der.data()),
                             static_cast<unsigned int>(id.cert.key_pkcs8_der.size())};
    EXPECT_EQ(gnutls_certificate_set_x509_key_mem2(creds, &cert, &key, GNUTLS_X509_FMT_DER, nullptr,
                                                   GNUTLS_PKCS_PLAIN),
              0);
    EXPECT_EQ(gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, creds), 0);
    // The session stores only a pointer to the credentials, so the Peer has to own them. The
    // custom deleter lets a shared_ptr<void> free them with the right GnuTLS call.
    peer->plain_creds = std::shared_ptr<void>(creds, [](void* c) {
        gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(c));
    });
    // The entries point into the strings of alpn, a by-value parameter, which therefore stays
    // alive through the call below.
    std::vector<gnutls_datum_t> protocols;
    for (auto& p : alpn)
        protocols.push_back({reinterpret_cast<unsigned char*>(p.data()), static_cast<unsigned>(p.size())});
    // With an empty list ALPN is never configured, and a server then answers without choosing a
    // protocol. The "server selects no ALPN" row depends on this.
    if (!protocols.empty()) {
        EXPECT_EQ(
            gnutls_alpn_set_protocols(raw, protocols.data(), static_cast<unsigned>(protocols.size()), 0), 0);
    }
    // A server has to ask for a certificate or the client sends none. REQUEST rather than REQUIRE
    // keeps this side from insisting on one, so any refusal comes from our side.
    if (server) gnutls_certificate_server_set_request(raw, GNUTLS_CERT_REQUEST);
    return peer;
}

// A negative value alone does not mean failure: GNUTLS_E_AGAIN is negative but not fatal, and such
// a side gets another turn.
bool finished(int rv) { return rv == 0 || gnutls_error_is_fatal(rv); }

// Runs both handshakes in turn until each has finished or failed. A side that fails sends its
// alert the way the QUIC layer would, so the other side learns of it.
void run_handshake(Peer& client, Peer& server) {
    Bytes c2s, s2c;
    // The queues are crossed: what the client writes into c2s is what the server reads, and the
    // reverse for s2c.
    attach(client, s2c, c2s);
    attach(server, c2s, s2c);
    // Each round gives each unfinished side one call, client first. The limit of 64 ends the loop
    // if both sides only wait for each other; rv then still holds GNUTLS_E_AGAIN and the
    // expectations fail instead of the test hanging.
    for (int round = 0; round < 64 && !(finished(client.rv) && finished(server.rv)); ++round) {
        for (Peer* p : {&client, &server}) {
            if (finished(p->rv)) continue;
            p->rv = gnutls_handshake(p->session.get());
            // GnuTLS does not send an alert by itself when a handshake call fails. Without this
            // the other side would see an empty queue and stay at GNUTLS_E_AGAIN.
            if (p->rv < 0 && gnutls_error_is_fatal(p->rv))
                gnutls_alert_send_appropriate(p->session.get(), p->rv);
        }
        // A client done with its handshake still reads what the server says about it.
        if (client.rv == 0 && !finished(server.rv) && c2s.empty() && s2c.empty()) break;
    }
    // In TLS 1.3 the client completes its handshake before the server has judged the client's
    // certificate. With a wrong client certificate client.rv is 0 at first, and the refusal
    // arrives later as an alert that only a read brings to light. That read's fatal error replaces
    // the 0.
    if (client.rv == 0 && server.rv < 0) {
        char buf[16];
        const ssize_t n = gnutls_record_recv(client.session.get(), buf, sizeof buf);
        if (n < 0 && gnutls_error_is_fatal(static_cast<int>(n))) client.rv = static_cast<int>(n);
    }
}

// GnuTLS errors are negative and success is 0, so a positive value cannot be mistaken for either.
constexpr int kAnyFailure = 1;  // any fatal error

struct PinCase {
    const char* name;
    // Functions rather than finished peers, so each row builds its own sessions when it runs and
    // no handshake state passes from one row to the next.
    std::function<std::unique_ptr<Peer>()> client;
    std::function<std::unique_ptr<Peer>()> server;
    int client_rv;  // 0, a GnuTLS error, or kAnyFailure
    int server_rv;
};

// Compares one side's result with the row. The side name and the GnuTLS error text go into the
// message, as the bare numbers say little.
void expect_rv(const char* side, int expected, int actual) {
    if (expected == kAnyFailure) {
        EXPECT_TRUE(actual < 0 && gnutls_error_is_fatal(actual)) << side << ": " << gnutls_strerror(actual);
    } else {
        EXPECT_EQ(actual, expected) << side << ": got " << gnutls_strerror(actual) << ", wanted "
                                    << gnutls_strerror(expected);
    }
}

class PinnedTls : public ::testing::Test {
protected:
    // The rows rely on these three identities having different keys: other_id is what a peer
    // presents when the pin names somebody else.
    TestIdentity client_id = make_identity();
    TestIdentity host_id = make_identity();
    TestIdentity other_id = make_identity();
    // This certificate and future_host have validity periods that exclude the present. Paired with
    // matching pins they must still connect, which shows that dates play no part in the decision.
    TestIdentity expired_client =
        make_identity({.not_before = std::chrono::hours(-48), .not_after = std::chrono::hours(-24)});
    TestIdentity future_host =
        make_identity({.not_before = std::chrono::hours(24), .not_after = std::chrono::hours(48)});
    TestIdentity ecdsa_host = make_identity({.key_type = KeyType::EcdsaP256});

    std::shared_ptr<const TlsConfig> client(const TestIdentity* cert, const DevicePublicKey& pin,
                                            std::vector<std::string> alpn = {std::string(kAlpn)}) {
        TlsOptions o;
        // A null cert leaves the option unset, so the client has nothing to present. Otherwise a
        // copy goes in and the fixture's identity stays usable for other rows.
        if (cert) o.certificate = cert->copy();
        o.peer_key = pin;
        o.alpn = std::move(alpn);
        return std::make_shared<ClientConfig>(o);
    }
    // Leaves the ALPN option at its default, and the successful rows check that this default
    // negotiates kAlpn.
    std::shared_ptr<const TlsConfig> server(const TestIdentity& cert, const DevicePublicKey& pin) {
        TlsOptions o;
        o.certificate = cert.copy();
        o.peer_key = pin;
        return std::make_shared<ServerConfig>(o);
    }
};

// The side that refuses knows the precise reason, while the other one learns of it through an
// alert. That is why a row often names an exact error for one side and kAnyFailure for the other.
TEST_F(PinnedTls, HandshakeOutcomes) {
    // The same subject, names and dates on every Ed25519 certificate: only the key tells them apart.
    const PinCase cases[] = {
        {"expected keys on both sides", [&] { return ours(client(&client_id, host_id.public_key)); },
         [&] { return ours(server(host_id, client_id.public_key)); }, 0, 0},
        {"server presents another device's certificate",
         [&] { return ours(client(&client_id, host_id.public_key)); },
         [&] { return ours(server(other_id, client_id.public_key)); }, GNUTLS_E_CERTIFICATE_ERROR,
         kAnyFailure},
        {"client presents another device's certificate",
         [&] { return ours(client(&other_id, host_id.public_key)); },
         [&] { return ours(server(host_id, client_id.public_key)); }, kAnyFailure,
         GNUTLS_E_CERTIFICATE_ERROR},
        {"client presents no certificate", [&] { return ours(client(nullptr, host_id.public_key)); },
         [&] { return ours(server(host_id, client_id.public_key)); }, kAnyFailure,
         GNUTLS_E_CERTIFICATE_REQUIRED},
        {"client offers no ALPN", [&] { return ours(client(&client_id, host_id.public_key, {})); },
         [&] { return ours(server(host_id, client_id.public_key)); }, kAnyFailure,
         GNUTLS_E_NO_APPLICATION_PROTOCOL},
        {"client offers another ALPN",
         [&] { return ours(client(&client_id, host_id.public_key, {"other/1"})); },
         [&] { return ours(server(host_id, client_id.public_key)); }, kAnyFailure, kAnyFailure},
        {"server selects no ALPN", [&] { return ours(client(&client_id, host_id.public_key)); },
         [&] { return plain(true, host_id, "NORMAL:-VERS-ALL:+VERS-TLS1.3", {}); },
         GNUTLS_E_NO_APPLICATION_PROTOCOL, kAnyFailure},
        {"server presents an ECDSA certificate",
         [&] { return ours(client(&client_id, ecdsa_host.public_key)); },
         [&] { return plain(true, ecdsa_host, "NORMAL:-VERS-ALL:+VERS-TLS1.3", {std::string(kAlpn)}); },
         GNUTLS_E_CERTIFICATE_ERROR, kAnyFailure},
        {"client offers TLS 1.2 only",
         [&] { return plain(false, client_id, "NORMAL:-VERS-ALL:+VERS-TLS1.2", {std::string(kAlpn)}); },
         [&] { return ours(server(host_id, client_id.public_key)); }, kAnyFailure, kAnyFailure},
        {"expired and not yet valid certificates with the right keys",
         [&] { return ours(client(&expired_client, future_host.public_key)); },
         [&] { return ours(server(future_host, expired_client.public_key)); }, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cl = c.client();
        auto sv = c.server();
        run_handshake(*cl, *sv);
        expect_rv("client", c.client_rv, cl->rv);
        expect_rv("server", c.server_rv, sv->rv);
        // Protocol and version are settled only by a completed handshake, so they are checked just
        // for rows in which both sides succeed.
        if (c.client_rv == 0 && c.server_rv == 0) {
            EXPECT_EQ(negotiated_alpn(cl->session.get()), kAlpn);
            EXPECT_EQ(negotiated_alpn(sv->session.get()), kAlpn);
            EXPECT_EQ(gnutls_protocol_get_version(cl->session.get()), GNUTLS_TLS1_3);
        }
    }
}

// Asks the verifiers directly, without a handshake, so that a wrong answer points at the key
// comparison and not at the TLS setup.
TEST(PinnedVerifier, RefusesWhatIsNotTheKey) {
    const TestIdentity a = make_identity();
    const TestIdentity b = make_identity();
    const TestIdentity ecdsa = make_identity({.key_type = KeyType::EcdsaP256});
    DevicePublicKey::Bytes flipped_bytes = a.public_key.bytes();
    // Changes a single bit in the last of the 32 bytes. A comparison that stopped early or looked
    // at a prefix would still accept this key.
    flipped_bytes[31] ^= 1;
    const DevicePublicKey flipped(flipped_bytes);
    // Input that does not parse as a certificate must give a plain false, like a wrong key.
    const std::vector<uint8_t> garbage{0x30, 0x03, 0x02, 0x01, 0x00};
    struct Row {
        const char* name;
        DevicePublicKey pin;
        const std::vector<uint8_t>* cert;
        bool accepted;
    } rows[] = {
        {"own key", a.public_key, &a.cert.cert_der, true},
        {"other device", b.public_key, &a.cert.cert_der, false},
        {"last byte differs", flipped, &a.cert.cert_der, false},
        {"ECDSA certificate", a.public_key, &ecdsa.cert.cert_der, false},
        {"not a certificate", a.public_key, &garbage, false},
    };
    // Both verifiers must give the same answer for a row, whichever side of the connection they
    // serve.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(PinnedServer(r.pin).accepts(*r.cert), r.accepted);
        EXPECT_EQ(PinnedClient(r.pin).accepts(*r.cert), r.accepted);
    }
    // All bytes are zero except the first, which makes the printed form predictable: decimal
    // numbers starting with 171, 0.
    DevicePublicKey::Bytes k{};
    k[0] = 171;
    const DevicePublicKey key(k);
    EXPECT_EQ(PinnedServer(key).debug(), "PinnedServer(" + key.debug() + ")");
    EXPECT_EQ(PinnedClient(key).debug(), "PinnedClient(" + key.debug() + ")");
    // Searching backwards from position 0 can match only at the start, so a result of 0 means
    // "begins with" and anything else is npos.
    EXPECT_EQ(PinnedServer(key).debug().rfind("PinnedServer(DevicePublicKey([171, 0, ", 0), 0u);
}

TEST(TransportSettingsTable, DirectAndRelayDifferOnlyInDiscoveryAndWindows) {
    const auto direct = transport(false);
    const auto relay = transport(true);
    // Windows in bytes: 8 MiB per stream and 16 MiB per connection when direct, 1 MiB and 2 MiB
    // over a relay. In both rows the connection window is twice the stream window and equals the
    // send window.
    struct Row {
        const TransportSettings* t;
        bool discovery;
        uint64_t stream, conn, send;
    } rows[] = {{direct.get(), true, 8388608, 16777216, 16777216},
                {relay.get(), false, 1048576, 2097152, 2097152}};
    for (const auto& r : rows) {
        EXPECT_EQ(r.t->initial_mtu, 1200);
        EXPECT_EQ(r.t->min_mtu, 1200);
        EXPECT_EQ(r.t->mtu_discovery.has_value(), r.discovery);
        EXPECT_EQ(r.t->keep_alive, std::chrono::seconds(25));
        EXPECT_EQ(r.t->idle_timeout, std::chrono::seconds(60));
        EXPECT_EQ(r.t->stream_receive_window, r.stream);
        EXPECT_EQ(r.t->receive_window, r.conn);
        EXPECT_EQ(r.t->send_window, r.send);
    }
    // Takes the relay settings and overwrites the four fields that may differ with the direct
    // ones. Equality afterwards shows that no other compared field differs, so a new difference
    // has to be added here on purpose.
    TransportSettings same = *relay;
    same.mtu_discovery = direct->mtu_discovery;
    same.stream_receive_window = direct->stream_receive_window;
    same.receive_window = direct->receive_window;
    same.send_window = direct->send_window;
    EXPECT_EQ(same, *direct);
    const MtuDiscovery& d = *direct->mtu_discovery;
    EXPECT_EQ(d.upper_bound, 1452);
    EXPECT_EQ(d.interval, std::chrono::seconds(600));
    EXPECT_EQ(d.black_hole_cooldown, std::chrono::seconds(60));
    EXPECT_EQ(d.minimum_change, 20);

    // What reaches ngtcp2.
    for (bool is_relay : {false, true}) {
        ngtcp2_settings s;
        // Both structures get the library's defaults first, so apply_transport works on
        // initialised values as it would for a real connection.
        ngtcp2_settings_default(&s);
        ngtcp2_transport_params p;
        ngtcp2_transport_params_default(&p);
        std::vector<uint16_t> probes;
        apply_transport(*transport(is_relay), s, p, probes);
        EXPECT_EQ(s.no_pmtud, is_relay ? 1 : 0);
        EXPECT_EQ(s.max_tx_udp_payload_size, is_relay ? 1200u : 1452u);
        EXPECT_EQ(p.initial_max_data, is_relay ? 2097152u : 16777216u);
        // Local and remote tell which side opened the stream. Both get the same window, so it does
        // not matter who opens one.
        EXPECT_EQ(p.initial_max_stream_data_bidi_local, is_relay ? 1048576u : 8388608u);
        EXPECT_EQ(p.initial_max_stream_data_bidi_remote, is_relay ? 1048576u : 8388608u);
        EXPECT_EQ(p.initial_max_streams_bidi, 100u);
        // ngtcp2 counts durations in nanoseconds, so the 60 seconds have to be scaled by
        // NGTCP2_SECONDS.
        EXPECT_EQ(p.max_idle_timeout, 60 * NGTCP2_SECONDS);
        if (!is_relay) {
            // Stops the test here on an empty list, because front() and back() below need at least
            // one element.
            ASSERT_FALSE(probes.empty());
            EXPECT_EQ(probes.front(), 1452);
            EXPECT_GT(probes.back(), 1200);
            // Sizes go down in steps equal to minimum_change: 1452, 1432, 1412 and so on. Twelve
            // steps reach 1212, and another would give 1192, below the 1200 every path already
            // carries. The subtraction is done in int, so an ascending list gives -20 and fails.
            for (size_t i = 1; i < probes.size(); ++i) EXPECT_EQ(probes[i - 1] - probes[i], 20);
        }
    }
}

}  // namespace
}  // namespace pelmora
