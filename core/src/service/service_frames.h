#pragma once
// The messages of the account service itself on the signaling WebSocket: the welcome that
// opens a connection, the presence of the account's devices, the STUN and TURN servers for
// ICE, and error reports. They travel only from the service to the device.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "protocol/ice_servers.h"

namespace pelmora {

// One device of the account and whether it is connected to the service now.
struct Presence {
    std::string id;
    bool online = false;
    friend bool operator==(const Presence&, const Presence&) = default;
};

struct ServiceFrame {
    // "welcome": any members, all ignored.
    struct Welcome {
        friend bool operator==(const Welcome&, const Welcome&) = default;
    };
    // "presence": the devices in the frame's order.
    struct Presence {
        std::vector<pelmora::Presence> devices;
        friend bool operator==(const Presence&, const Presence&) = default;
    };
    // "ice-servers".
    using IceServers = pelmora::IceServers;
    // "error".
    struct Error {
        std::string code;
        friend bool operator==(const Error&, const Error&) = default;
    };

    using Case = std::variant<Welcome, Presence, IceServers, Error>;

    template <typename T>
    requires std::constructible_from<Case, T&&> ServiceFrame(T&& value) : value(std::forward<T>(value)) {}

    template <typename T>
    [[nodiscard]] const T* get_if() const {
        return std::get_if<T>(&value);
    }

    friend bool operator==(const ServiceFrame&, const ServiceFrame&) = default;

    Case value;
};

// Reads the text of one Text message: exactly one JSON object whose "type" (given once, a
// string) names a service frame, with every field of that frame present once and of its
// type; unknown members are skipped at every level. The failure text is the JSON reader's.
[[nodiscard]] Result<ServiceFrame> parse_service_frame(std::string_view text);
[[nodiscard]] Result<ServiceFrame> read_service_frame(const JsonValue& value);

// Record reader for a presence entry (see util/json.h).
Result<void> read_json(const JsonValue& value, Presence& out);

}  // namespace pelmora
