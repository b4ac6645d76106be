#pragma once
// The plain records and enumerations the core's operations take and give. Equality and
// hashing take every field, in field order.

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace PelmoraCore {

// What a connection asks of a host.
enum class Mode : int32_t {
    session = 1,  // a desktop session of its own
    share = 2,    // the host's shared screen
};

// The network path a tunnel ended up on.
enum class PathKind : int32_t {
    lan = 1,
    direct = 2,
    relay = 3,
};

// One device of the account, as the service lists it.
struct DeviceInfo {
    QString id;
    QString publicKey;  // base64url without padding
    QString name;
    QString platform;
    std::optional<QString> edition = std::nullopt;
    QList<Mode> modes;  // the modes the device offers as a host
    bool online = false;
    std::optional<int64_t> lastSeenAt = std::nullopt;  // milliseconds since the Unix epoch

    friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// The outcome of a sign-in or an enrolment.
struct SignedIn {
    QString token;  // the session's bearer token
    QString accountId;
    QString deviceId;  // this device's id

    friend bool operator==(const SignedIn&, const SignedIn&) = default;
};

struct TunnelStats {
    uint64_t bytesUp = 0;
    uint64_t bytesDown = 0;
    uint32_t rttMs = 0;

    friend bool operator==(const TunnelStats&, const TunnelStats&) = default;
};

struct TurnServer {
    QString url;
    QString username;
    QString credential;

    friend bool operator==(const TurnServer&, const TurnServer&) = default;
};

struct IceConfig {
    QList<QString> stun;  // STUN server URLs
    QList<TurnServer> turn;
    bool hostOnly;   // host candidates only
    bool relayOnly;  // relayed candidates only

    friend bool operator==(const IceConfig&, const IceConfig&) = default;
};

size_t qHash(Mode mode, size_t seed = 0);
size_t qHash(PathKind path, size_t seed = 0);
size_t qHash(const DeviceInfo& device, size_t seed = 0);
size_t qHash(const SignedIn& signedIn, size_t seed = 0);
size_t qHash(const TunnelStats& stats, size_t seed = 0);
size_t qHash(const TurnServer& server, size_t seed = 0);
size_t qHash(const IceConfig& config, size_t seed = 0);

}  // namespace PelmoraCore
