#pragma once
// The control channel between a client and a host: the frames on the first bidirectional
// stream of a peer connection and their JSON form.
//
// On the stream each frame is a 4-byte big-endian body length followed by the body, one
// compact JSON object whose member "t" names the case. A reader takes bodies of at most
// MAX_FRAME_LEN bytes and checks the length before it makes any buffer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "messages.h"
#include "rdp_credentials.h"
#include "util/json.h"
#include "util/result.h"

namespace pelmora {

// The largest frame body a reader accepts, in bytes.
inline constexpr size_t MAX_FRAME_LEN = 16384;

// One control-channel message.
struct Frame {
    // Client to host, first: the client's protocol version.
    struct ClientHello {
        uint8_t v = kProtocolVersion;
        friend bool operator==(const ClientHello&, const ClientHello&) = default;
    };
    // Host to client: its version, whether a password exchange follows, the modes it serves.
    struct Hello {
        uint8_t v = kProtocolVersion;
        bool password = false;
        std::vector<Mode> modes;  // in the host's order
        friend bool operator==(const Hello&, const Hello&) = default;
    };
    // Either side: one SPAKE2 message, base64url without padding.
    struct Pake {
        std::string msg;
        friend bool operator==(const Pake&, const Pake&) = default;
    };
    // Either side: one key-confirmation MAC, base64url without padding.
    struct Confirm {
        std::string mac;
        friend bool operator==(const Confirm&, const Confirm&) = default;
    };
    // Host to client, last: the remote-desktop sign-in the host hands out, if any.
    struct Ready {
        std::optional<RdpCredentials> rdp;
        friend bool operator==(const Ready&, const Ready&) = default;
    };
    // Host to client: the host refuses, for the reason given.
    struct Deny {
        std::string reason;
        friend bool operator==(const Deny&, const Deny&) = default;
    };

    // The cases in their fixed order (which the unknown-tag fault lists).
    using Case = std::variant<ClientHello, Hello, Pake, Confirm, Ready, Deny>;

    template <typename T>
        requires std::constructible_from<Case, T&&>
    Frame(T&& value) : value(std::forward<T>(value)) {}

    // The JSON tag of the case ("client-hello", "ready", ...).
    [[nodiscard]] std::string_view tag() const;

    template <typename T>
    [[nodiscard]] const T* get_if() const { return std::get_if<T>(&value); }
    template <typename T>
    [[nodiscard]] T* get_if() { return std::get_if<T>(&value); }

    friend bool operator==(const Frame&, const Frame&) = default;

    Case value;
};

// The frame body: compact JSON, "t" first, then the case's fields in declared order.
[[nodiscard]] std::string frame_to_json(const Frame& frame);

// Reads one frame body: exactly one JSON object of a known case, with blanks around it.
// Every refusal is Protocol with the JSON layer's description of the fault.
[[nodiscard]] Result<Frame> parse_frame(std::string_view body);

// Record reader for the "rdp" field (see util/json.h).
Result<void> read_json(const JsonValue& value, RdpCredentials& out);

}  // namespace pelmora
