#pragma once
// A signaling pair with a service in the middle, for relay tests: signals pass from one end
// to the other as over the in-memory pair, except relay-socket, which the middle answers by
// granting a pair of tokens of a RelayServer, one relay-grant to each end.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "protocol/signaling.h"
#include "support/relay_server.h"

namespace pelmora::test {

struct ServiceOptions {
    bool grant = true;                                    // answer relay-socket; false swallows it
    std::optional<std::string> grant_url = std::nullopt;  // grant this URL instead of the relay's own
    uint32_t ttl = 60;                                    // the grants' "ttl"
};

// Ends (A, B); `relay` must outlive both.
[[nodiscard]] std::pair<std::shared_ptr<Signaling>, std::shared_ptr<Signaling>> service_signaling_pair(
    RelayServer& relay, ServiceOptions options = {});

}  // namespace pelmora::test
