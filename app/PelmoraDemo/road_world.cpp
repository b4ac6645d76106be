/*
 * Builds the local world the road runs against, each part after those it needs: the X display, the
 * probe on it, the shadow server sharing it, the account service, then two hosts whose tunnels
 * lead to that one shadow server. A part that does not start ends the build with null and a reason
 * in `failure`. Last come the client's stored key and two environment variables, so the
 * application's state has to be made after start() has succeeded.
 */
#include "road_world.h"

#include <QByteArray>

#include <exception>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "directory_store.h"
#include "identity_store.h"
#include "support/fake_service.h"
#include "support/live_servers.h"
#include "support/tunnel_host.h"
#include "base/secret_bytes.h"

namespace PelmoraDemo {
namespace {

// The byte array copies the seed, which is gone when this returns. The explicit size keeps zero
// bytes inside the seed.
QByteArray secretOf(const pelmora::DeviceKey& key) {
    const pelmora::SecretBytes seed = key.secret();
    return QByteArray(reinterpret_cast<const char*>(seed.span().data()),
                      static_cast<qsizetype>(seed.span().size()));
}

}  // namespace

std::unique_ptr<RoadWorld> RoadWorld::start(std::string& failure) {
    // The constructor is private, so std::make_unique cannot reach it.
    std::unique_ptr<RoadWorld> world(new RoadWorld());
    world->remoteDisplay_ = pelmora::test::XvfbDisplay::start(remoteWidth, remoteHeight);
    if (!world->remoteDisplay_) {
        failure = "Xvfb did not start for the remote desktop";
        return nullptr;
    }
    world->probe_ = pelmora::test::X11Probe::start(world->remoteDisplay_->name(), "pattern");
    if (!world->probe_) {
        failure = "the picture of the remote desktop (the X11 probe) did not start";
        return nullptr;
    }
    world->shadow_ =
        pelmora::test::ShadowServer::start(*world->remoteDisplay_, pelmora::test::ShadowOptions{});
    if (!world->shadow_) {
        failure = "freerdp-shadow-cli3 did not start";
        return nullptr;
    }
    world->service_ = pelmora::test::FakeService::start();
    if (!world->service_) {
        failure = "the fake account service did not start";
        return nullptr;
    }
    // No STUN or TURN servers: ICE finds the direct path on 127.0.0.1.
    world->service_->set_ice_servers(pelmora::IceServers{});

    // Made before the hosts because each is given its public half; the same key's seed is stored
    // below for the application.
    const pelmora::DeviceKey client = pelmora::DeviceKey::generate();
    const std::string wsUrl = "ws://127.0.0.1:" + std::to_string(world->service_->port()) + "/v1/ws";
    const boost::asio::ip::tcp::endpoint rdp(boost::asio::ip::make_address("127.0.0.1"),
                                             world->shadow_->port());
    const auto enrolHost = [&](const char* name, QString& id) {
        pelmora::DeviceKey key = pelmora::DeviceKey::generate();
        // The public key is read here, before `key` moves into the TunnelHost.
        const auto enrolled =
            world->service_->enroll(email, key.public_key().to_b64url(), name, "windows", {"session"});
        id = QString::fromStdString(enrolled.deviceId);
        return std::make_unique<pelmora::test::TunnelHost>(wsUrl, enrolled.token, std::move(key),
                                                           client.public_key(), rdp);
    };
    world->host_ = enrolHost(hostName, world->hostId_);
    world->labHost_ = enrolHost(labName, world->labId_);

    // This computer's key, in the directory store the application reads; the sign-in enrols it.
    if (!world->secrets_.isValid()) {
        failure = "no temporary folder for the secrets";
        return nullptr;
    }
    world->deviceKeySecret_ = secretOf(client);
    try {
        PelmoraKit::DirectoryStore(world->secrets_.path())
            .set(PelmoraKit::IdentityStore::deviceKeyItem, world->deviceKeySecret_);
    } catch (const std::exception& error) {
        failure = std::string("the device key could not be stored: ") + error.what();
        return nullptr;
    }
    // Set last, so a failed start leaves the process environment as it was.
    qputenv("PELMORA_SECRET_DIR", world->secrets_.path().toUtf8());
    qputenv("PELMORA_SERVICE", QByteArray::fromStdString(world->service_->base_url()));
    return world;
}

// Defaulted here because the header only forward-declares the parts. They go in reverse order of
// declaration: the hosts first, the display after its users, the secret directory last.
RoadWorld::~RoadWorld() = default;

}  // namespace PelmoraDemo
