/*
 * Answers a key lookup by comparing the requested id with the one stored.
 */
#include "protocol/one_peer.h"

namespace pelmora {

std::optional<DevicePublicKey> OnePeer::public_key(const std::string& device_id) const {
    if (device_id != device_id_) return std::nullopt;
    return key_;
}

}  // namespace pelmora
