// The Tunnel handle through the C ABI: a Core made by its constructor export connects to a
// host on the fake account service; the tunnel lives while any handle to it does. The test
// runs in a network namespace of its own, where the Core's default ICE gathering finds
// loopback only.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/secret_bytes.h"
#include "pelmora_core.h"
#include "protocol/identity.h"
#include "support/async_test.h"
#include "support/core_fixtures.h"
#include "support/fake_service.h"
#include "support/private_network.h"
#include "support/tcp_peers.h"
#include "support/tunnel_host.h"

namespace pelmora {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::TcpTestClient;
using test::TcpTestServer;

// The buffer has to hold the bytes on its own: text_buffer passes a temporary vector that is gone
// before an export reads the buffer.
CoreBuffer buffer_of(const std::vector<uint8_t>& bytes) {
    CallStatus status{};
    return pelmora_core_buffer_from_bytes(ByteView{static_cast<int32_t>(bytes.size()), bytes.data()},
                                          &status);
}

// A text argument is its bare bytes without a count, unlike the byte strings below.
CoreBuffer text_buffer(const std::string& text) { return buffer_of({text.begin(), text.end()}); }

// A byte string argument: its 32-bit big-endian count, then the bytes.
CoreBuffer bytes_buffer(std::span<const uint8_t> bytes) {
    const auto n = static_cast<uint32_t>(bytes.size());
    // The most significant byte comes first, so a 32-byte seed starts with 0, 0, 0, 32.
    std::vector<uint8_t> out = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    out.insert(out.end(), bytes.begin(), bytes.end());
    return buffer_of(out);
}

// Consumes the buffer: the text is copied out first, then the buffer is freed, and the caller must
// not use it again. Call it once per error buffer, even where the text itself is not wanted.
std::string text_of(CoreBuffer buffer) {
    std::string text(reinterpret_cast<const char*>(buffer.data), buffer.length);
    CallStatus status{};
    pelmora_core_buffer_free(buffer, &status);
    return text;
}

// Shared between the poll callback and connect(), which resets it before polling. It is atomic
// because the callback may come from another thread.
std::atomic<int> g_ready{0};
void on_poll(uint64_t, int8_t code) {
    // Other codes are ignored, so connect() sees no progress and polls the future again.
    if (code == PELMORA_CORE_POLL_READY) ++g_ready;
}

// Every method export takes over the reference its handle carries: each call gets a clone.
uint64_t clone_tunnel(uint64_t tunnel) {
    CallStatus status{};
    const uint64_t copy = pelmora_core_fn_clone_tunnel(tunnel, &status);
    EXPECT_EQ(status.code, PELMORA_CORE_CALL_SUCCESS);
    // Called only to free the error buffer; the text is dropped.
    if (status.code != PELMORA_CORE_CALL_SUCCESS) text_of(status.error);
    return copy;
}

bool is_closed(uint64_t tunnel) {
    CallStatus status{};
    // The clone is used up by the call, so the caller's own handle stays valid and can be asked
    // again. The same holds for local_port below.
    const int8_t closed = pelmora_core_fn_method_tunnel_is_closed(clone_tunnel(tunnel), &status);
    EXPECT_EQ(status.code, PELMORA_CORE_CALL_SUCCESS);
    return closed != 0;
}

uint16_t local_port(uint64_t tunnel) {
    CallStatus status{};
    const uint16_t port = pelmora_core_fn_method_tunnel_local_port(clone_tunnel(tunnel), &status);
    EXPECT_EQ(status.code, PELMORA_CORE_CALL_SUCCESS);
    return port;
}

bool echoes(uint16_t port, const std::string& text) {
    auto client = TcpTestClient::connect(port);
    // Short-circuits: a failed connection, a failed send or a different answer all give false. The
    // exact echo proves that data went through the tunnel to the echo server and back.
    return client && client->send_all(text) && client->read_exact(text.size()) == text;
}

// Sets up both ends: the host runs as a C++ object inside the test, while the client side is
// reached only through the exports. connect() stores the Core in the fixture, so that TearDown
// frees it however the test ends.
class TunnelHandleExports : public ::testing::Test {
protected:
    void SetUp() override {
        // First, before any thread of the test starts.
        if (std::string why = test::enter_private_network(); !why.empty()) {
            // Returns from SetUp and skips the test body. TearDown still runs, and finds core at
            // 0.
            GTEST_SKIP() << "no network namespace of our own: " << why;
        }
        service = test::FakeService::start();
        IceServers none;  // announced, but no server at all
        service->set_ice_servers(none);
        client_enrolled = service->enroll("h@example.test", client_key.public_key().to_b64url(), "client");
        auto host_enrolled = service->enroll("h@example.test", host_key.public_key().to_b64url(), "host");
        // The id and the encoded key are taken now because host_key is moved into the TunnelHost
        // below; connect() needs both later.
        host_id = host_key.public_key().id();
        host_b64 = host_key.public_key().to_b64url();
        echo = std::make_unique<TcpTestServer>(TcpTestServer::Behaviour::Echo);
        host = std::make_unique<test::TunnelHost>(test::signaling_url(*service), host_enrolled.token,
                                                  std::move(host_key), client_key.public_key(),
                                                  echo->endpoint());
        // The client may only connect once the service sees the host online; signing in happens in
        // the background.
        ASSERT_TRUE(eventually([&] { return service->online(host_enrolled.deviceId); }));
    }

    void TearDown() override {
        // 0 means that no Core was made. TearDown runs before the fixture's members are destroyed,
        // so the Core goes while the service and the host still exist.
        if (core != 0) {
            CallStatus status{};
            pelmora_core_fn_free_core(core, &status);
            EXPECT_EQ(status.code, PELMORA_CORE_CALL_SUCCESS);
        }
    }

    // Connects through the exports; 0 when it failed (the failure is recorded).
    uint64_t connect() {
        CallStatus status{};
        const SecretBytes seed = client_key.secret();
        core = pelmora_core_fn_constructor_core_new(bytes_buffer(seed.span()),
                                                    text_buffer(test::signaling_url(*service)),
                                                    text_buffer(client_enrolled.token), &status);
        EXPECT_EQ(status.code, PELMORA_CORE_CALL_SUCCESS);
        if (status.code != PELMORA_CORE_CALL_SUCCESS) {
            ADD_FAILURE() << text_of(status.error);
            core = 0;
            return 0;
        }
        // The connect call takes over the reference it gets, so it is given a clone and core stays
        // valid for TearDown.
        const uint64_t own = pelmora_core_fn_clone_core(core, &status);
        // The last two arguments are in wire form: 0, 0, 0, 1 is the encoding of Mode::Session,
        // and a single 0 is that of an absent optional.
        const uint64_t future = pelmora_core_fn_method_core_connect(
            own, text_buffer(host_id), text_buffer(host_b64), buffer_of({0, 0, 0, 1}), buffer_of({0}));
        g_ready = 0;
        // Each poll asks for one callback and waits about 100 ms for it to report ready before
        // polling again, so 300 polls allow roughly 30 seconds.
        for (int polls = 0; polls < 300 && g_ready.load() == 0; ++polls) {
            const int before = g_ready.load();
            pelmora_core_future_poll_u64(future, &on_poll, 1);
            for (int i = 0; i < 100 && g_ready.load() == before; ++i) std::this_thread::sleep_for(1ms);
        }
        status = {};
        // The result is taken only from a future that reported ready. After a timeout the status
        // stays at success and 0 is returned, with the failure recorded on the next line.
        const uint64_t tunnel = g_ready.load() > 0 ? pelmora_core_future_complete_u64(future, &status) : 0;
        if (g_ready.load() == 0) ADD_FAILURE() << "connect did not finish";
        // Freed on both paths, after completion and after a timeout, and before the early return
        // below.
        pelmora_core_future_free_u64(future);
        if (status.code != PELMORA_CORE_CALL_SUCCESS) {
            ADD_FAILURE() << "connect: " << text_of(status.error);
            return 0;
        }
        return tunnel;
    }

    DeviceKey client_key = DeviceKey::generate();
    DeviceKey host_key = DeviceKey::generate();
    std::string host_id, host_b64;
    std::unique_ptr<test::FakeService> service;
    test::FakeService::Enrolled client_enrolled;
    std::unique_ptr<TcpTestServer> echo;
    // Declared after the service and the echo server, so it is destroyed before them: the host
    // uses both.
    std::unique_ptr<test::TunnelHost> host;
    uint64_t core = 0;
};

TEST_F(TunnelHandleExports, TheTunnelLivesUntilItsLastHandleIsFreed) {
    const uint64_t tunnel = connect();
    ASSERT_NE(tunnel, 0u);
    const uint16_t port = local_port(tunnel);
    ASSERT_NE(port, 0);
    EXPECT_FALSE(is_closed(tunnel));
    ASSERT_TRUE(echoes(port, "one"));

    const uint64_t second = clone_tunnel(tunnel);
    // A clone is the same number with one more reference, not a new handle. From here on two frees
    // are owed.
    EXPECT_EQ(second, tunnel);
    CallStatus status{};
    pelmora_core_fn_free_tunnel(tunnel, &status);
    ASSERT_EQ(status.code, PELMORA_CORE_CALL_SUCCESS);

    // One handle left: still open and forwarding, the host's connection untouched.
    EXPECT_FALSE(is_closed(second));
    EXPECT_TRUE(echoes(port, "still there"));
    EXPECT_FALSE(host->close_reason().has_value());

    status = {};
    pelmora_core_fn_free_tunnel(second, &status);
    ASSERT_EQ(status.code, PELMORA_CORE_CALL_SUCCESS);

    // The last one: the host is told "bye" and the port refuses.
    ASSERT_TRUE(eventually([&] { return host->close_reason().has_value(); }));
    const CloseReason reason = *host->close_reason();
    // An application close from the peer with code 0 tells a deliberate goodbye from a connection
    // that was lost or timed out.
    EXPECT_EQ(reason.origin, CloseReason::Origin::Peer) << reason.describe();
    EXPECT_TRUE(reason.application) << reason.describe();
    EXPECT_EQ(reason.code, 0u);
    EXPECT_EQ(reason.reason, "bye");
    EXPECT_TRUE(eventually([&] { return TcpTestClient::connect_error(port) != 0; }));

    // The handle is gone.
    status = {};
    // One free more than there were references must come back as a failed call with an error
    // buffer, which is then freed.
    pelmora_core_fn_free_tunnel(second, &status);
    EXPECT_NE(status.code, PELMORA_CORE_CALL_SUCCESS);
    if (status.code != PELMORA_CORE_CALL_SUCCESS) text_of(status.error);
}

}  // namespace
}  // namespace pelmora
