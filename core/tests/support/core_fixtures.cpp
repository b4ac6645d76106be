/*
 * Copies a device key's secret into a plain byte vector and builds the fake service's loopback URL
 * from its port.
 */
#include "support/core_fixtures.h"

#include "base/secret_bytes.h"

namespace pelmora::test {

std::vector<uint8_t> secret_of(const DeviceKey& key) {
    const SecretBytes seed = key.secret();
    return {seed.span().begin(), seed.span().end()};
}

std::string signaling_url(const FakeService& service) {
    return "ws://127.0.0.1:" + std::to_string(service.port()) + "/v1/ws";
}

}  // namespace pelmora::test
