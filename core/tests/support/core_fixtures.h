#pragma once
// What the tests of a Core against the fake account service share: a device key's secret in
// the form Core::create takes, and the service's signaling URL.

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/identity.h"
#include "support/fake_service.h"

namespace pelmora::test {

// The 32 bytes of the key's secret.
[[nodiscard]] std::vector<uint8_t> secret_of(const DeviceKey& key);

// "ws://127.0.0.1:<port>/v1/ws" of `service`.
[[nodiscard]] std::string signaling_url(const FakeService& service);

}  // namespace pelmora::test
