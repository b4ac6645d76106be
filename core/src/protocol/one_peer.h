#pragma once
// The device directory of a connection to one known device: it knows that device's key and
// no other.

#include <optional>
#include <string>

#include "protocol/identity.h"
#include "protocol/signaling.h"

namespace pelmora {

class OnePeer final : public DeviceDirectory {
public:
    OnePeer(std::string device_id, const DevicePublicKey& key)
        : device_id_(std::move(device_id)), key_(key) {}

    // The stored key when `device_id` has exactly the stored id's bytes (no case folding, no
    // trimming); none for any other id.
    [[nodiscard]] std::optional<DevicePublicKey> public_key(const std::string& device_id) const override;

    [[nodiscard]] const std::string& device_id() const { return device_id_; }

private:
    std::string device_id_;
    DevicePublicKey key_;
};

}  // namespace pelmora
