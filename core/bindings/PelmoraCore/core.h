#pragma once
// This device's core while signed in: tunnels to other devices of the account and the
// event watch of its signaling connection. Dropping the last reference to the core object
// ends its event watch.

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

#include "PelmoraCore/event_listener.h"
#include "PelmoraCore/object_handle.h"
#include "PelmoraCore/records.h"
#include "PelmoraCore/tunnel.h"

namespace PelmoraCore {

class CoreProtocol {
public:
    virtual ~CoreProtocol() = default;

    // A tunnel to the device `peerId`, listening on 127.0.0.1; throws CoreError.
    virtual QCoro::Task<std::shared_ptr<Tunnel>> connect(QString peerId, QString peerPublicB64, Mode mode,
                                                         std::optional<QString> password) = 0;
    // The same with the tunnel's listener on the loopback address `bindIp`.
    virtual QCoro::Task<std::shared_ptr<Tunnel>> connectAt(QString peerId, QString peerPublicB64, Mode mode,
                                                           std::optional<QString> password,
                                                           QString bindIp) = 0;
    // Starts the event watch and returns once it runs; the watch then calls `listener` until
    // it stops. Never throws.
    virtual QCoro::Task<> watchEvents(std::shared_ptr<CoreEventListener> listener) = 0;
};

class Core : public CoreProtocol {
public:
    // The core of the device whose 32-byte secret is `secretBytes`, signed in with `token` to
    // the signaling service at `serviceUrl`; throws CoreError (Protocol for a secret of
    // another length).
    Core(const QByteArray& secretBytes, const QString& serviceUrl, const QString& token);
    Core(UnsafeFromHandle, uint64_t handle) : handle_(handle) {}
    explicit Core(NoHandle) {}
    ~Core() override;
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    [[nodiscard]] uint64_t handle() const { return handle_; }
    [[nodiscard]] virtual uint64_t cloneHandle();

    QCoro::Task<std::shared_ptr<Tunnel>> connect(QString peerId, QString peerPublicB64, Mode mode,
                                                 std::optional<QString> password) override;
    QCoro::Task<std::shared_ptr<Tunnel>> connectAt(QString peerId, QString peerPublicB64, Mode mode,
                                                   std::optional<QString> password, QString bindIp) override;
    QCoro::Task<> watchEvents(std::shared_ptr<CoreEventListener> listener) override;

private:
    const uint64_t handle_ = 0;
};

}  // namespace PelmoraCore
