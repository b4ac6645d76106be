// The connector's handle over the core's tunnel reads every member from the tunnel each time
// (a tunnel changes under it: it closes by itself) and names the three paths.

#include <gtest/gtest.h>

#include "core_tunnel.h"

namespace PelmoraKit {
namespace {

using PelmoraCore::PathKind;

// Answers from public fields, so that a test can change the tunnel after the handle was built over
// it. disconnect only counts and leaves closed as it is.
class ScriptedTunnel final : public PelmoraCore::TunnelProtocol {
public:
    void disconnect() override { ++disconnects; }
    bool isClosed() override { return closed; }
    uint16_t localPort() override { return port; }
    PathKind path() override { return pathKind; }
    std::optional<QString> rdpPass() override { return pass; }
    std::optional<QString> rdpUser() override { return user; }
    PelmoraCore::TunnelStats stats() override { return {}; }

    bool closed = false;
    uint16_t port = 40000;
    PathKind pathKind = PathKind::lan;
    std::optional<QString> user;
    std::optional<QString> pass;
    int disconnects = 0;
};

TEST(CoreTunnelTest, ForwardsEveryMemberEachTimeItIsRead) {
    auto tunnel = std::make_shared<ScriptedTunnel>();
    CoreTunnel handle(tunnel);
    EXPECT_EQ(handle.port(), 40000);
    EXPECT_FALSE(handle.isClosed());
    EXPECT_EQ(handle.oneTimeUser(), std::nullopt);
    EXPECT_EQ(handle.oneTimePass(), std::nullopt);

    // The changes go to the tunnel, not the handle. A handle that had copied the values when it
    // was built would still give 40000, open and no sign-in.
    tunnel->port = 40001;
    tunnel->closed = true;
    tunnel->user = "rdp-user";
    tunnel->pass = "rdp-pass";
    EXPECT_EQ(handle.port(), 40001);
    EXPECT_TRUE(handle.isClosed());
    EXPECT_EQ(handle.oneTimeUser(), QString("rdp-user"));
    EXPECT_EQ(handle.oneTimePass(), QString("rdp-pass"));

    // The tunnel already reports itself closed here, and close must still reach disconnect,
    // exactly once.
    handle.close();
    EXPECT_EQ(tunnel->disconnects, 1);
}

TEST(CoreTunnelTest, NamesThePaths) {
    auto tunnel = std::make_shared<ScriptedTunnel>();
    CoreTunnel handle(tunnel);
    const std::pair<PathKind, const char*> cases[] = {
        {PathKind::lan, "lan"}, {PathKind::direct, "direct"}, {PathKind::relay, "relay"}};
    for (const auto& [path, name] : cases) {
        // One handle serves all three cases, so the name too has to be worked out at each call and
        // not kept from the first.
        tunnel->pathKind = path;
        EXPECT_EQ(handle.pathName(), QString(name));
    }
}

}  // namespace
}  // namespace PelmoraKit
