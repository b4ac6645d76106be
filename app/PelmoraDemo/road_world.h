#pragma once
// The far side of the road, all on 127.0.0.1: the fake account service and two host devices
// ("Studio" and "Lab", Windows PCs offering a session) that forward their tunnels to FreeRDP's
// shadow server with NLA, sharing an X display of 800 × 600 on which a probe paints four
// coloured quadrants and prints every key it receives. This computer's device key is in a secret
// directory of its own, known to the host; it has no sign-in yet. Starting the world points
// the application at it ("PELMORA_SERVICE", "PELMORA_SECRET_DIR").

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <string>

#include "identity.h"

namespace pelmora::test {
class FakeService;
class ShadowServer;
class TunnelHost;
class X11Probe;
class XvfbDisplay;
}  // namespace pelmora::test

namespace PelmoraDemo {

class RoadWorld {
public:
    static constexpr int remoteWidth = 800;
    static constexpr int remoteHeight = 600;
    static constexpr const char* email = "road@example.test";
    static constexpr const char* hostName = "Studio";
    static constexpr const char* labName = "Lab";

    // Null when a part did not start; `failure` says which.
    static std::unique_ptr<RoadWorld> start(std::string& failure);
    ~RoadWorld();
    RoadWorld(const RoadWorld&) = delete;
    RoadWorld& operator=(const RoadWorld&) = delete;

    [[nodiscard]] pelmora::test::FakeService& service() const { return *service_; }
    [[nodiscard]] pelmora::test::ShadowServer& shadow() const { return *shadow_; }
    [[nodiscard]] pelmora::test::X11Probe& probe() const { return *probe_; }
    [[nodiscard]] pelmora::test::TunnelHost& host() const { return *host_; }
    [[nodiscard]] const QString& hostId() const { return hostId_; }
    [[nodiscard]] pelmora::test::TunnelHost& labHost() const { return *labHost_; }
    [[nodiscard]] const QString& labId() const { return labId_; }
    // The secret directory, and the device key's seed as it is stored there.
    [[nodiscard]] QString secretsPath() const { return secrets_.path(); }
    [[nodiscard]] const QByteArray& deviceKeySecret() const { return deviceKeySecret_; }

private:
    RoadWorld() = default;
    QTemporaryDir secrets_;
    std::unique_ptr<pelmora::test::XvfbDisplay> remoteDisplay_;
    std::unique_ptr<pelmora::test::X11Probe> probe_;
    std::unique_ptr<pelmora::test::ShadowServer> shadow_;
    std::unique_ptr<pelmora::test::FakeService> service_;
    std::unique_ptr<pelmora::test::TunnelHost> host_;
    std::unique_ptr<pelmora::test::TunnelHost> labHost_;
    QString hostId_;
    QString labId_;
    QByteArray deviceKeySecret_;
};

}  // namespace PelmoraDemo
