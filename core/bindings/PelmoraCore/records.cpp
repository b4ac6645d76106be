/*
 * Hashes the records and enumerations so they can serve as keys of Qt's hash containers. Each
 * function threads one running hash through the fields: the result of one step is the seed of the
 * next. Two helpers cover the optionals and lists.
 */
#include "PelmoraCore/records.h"

#include <QHashFunctions>

namespace PelmoraCore {

namespace {

// The presence flag is hashed as well, so an absent lastSeenAt and one holding 0 feed in different
// input.
template <typename T>
size_t hashOptional(const std::optional<T>& value, size_t seed) {
    return value ? qHashMulti(seed, true, *value) : qHashMulti(seed, false);
}

template <typename T>
size_t hashList(const QList<T>& list, size_t seed) {
    // The leading :: is needed: the qHash overloads of this namespace hide Qt's for a plain
    // integer. An empty list gives the hash of size 0.
    size_t hash = ::qHash(list.size(), seed);
    for (const T& element : list) hash = qHashMulti(seed, hash, element);
    return hash;
}

}  // namespace

size_t qHash(Mode mode, size_t seed) { return ::qHash(static_cast<int32_t>(mode), seed); }

size_t qHash(PathKind path, size_t seed) { return ::qHash(static_cast<int32_t>(path), seed); }

size_t qHash(const DeviceInfo& device, size_t seed) {
    // Hash the same fields that operator== compares; a field that equality ignored would let equal
    // devices hash differently.
    size_t hash = qHashMulti(seed, device.id, device.publicKey, device.name, device.platform);
    hash = hashOptional(device.edition, hash);
    hash = hashList(device.modes, hash);
    hash = qHashMulti(hash, device.online);
    return hashOptional(device.lastSeenAt, hash);
}

size_t qHash(const SignedIn& signedIn, size_t seed) {
    return qHashMulti(seed, signedIn.token, signedIn.accountId, signedIn.deviceId);
}

size_t qHash(const TunnelStats& stats, size_t seed) {
    return qHashMulti(seed, stats.bytesUp, stats.bytesDown, stats.rttMs);
}

size_t qHash(const TurnServer& server, size_t seed) {
    return qHashMulti(seed, server.url, server.username, server.credential);
}

size_t qHash(const IceConfig& config, size_t seed) {
    size_t hash = hashList(config.stun, seed);
    hash = hashList(config.turn, hash);
    return qHashMulti(hash, config.hostOnly, config.relayOnly);
}

}  // namespace PelmoraCore
