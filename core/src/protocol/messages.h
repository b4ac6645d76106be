#pragma once
// The peer signal messages that two devices exchange through the signaling service, and the
// values they carry: ICE parameters, reject reasons and connection modes, with their JSON
// forms and the call boundary's form of `Mode`.

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/buffer_reader.h"
#include "base/json.h"
#include "base/result.h"

namespace pelmora {

// The protocol version written in every offer, answer, reject and bye and in both hello frames.
inline constexpr uint8_t kProtocolVersion = 1;

// What a connection asks of a host. The numbers are the call boundary's.
enum class Mode : int32_t {
    Session = 1,  // "session": a remote desktop session on the host
    Share = 2,    // "share": the host's shared screen
};

// Why a host refuses an offer.
enum class RejectReason : uint8_t {
    UnknownDevice,    // "unknown-device"
    Busy,             // "busy"
    ModeUnavailable,  // "mode-unavailable"
    Declined,         // "declined"
    Locked,           // "locked"
};

// One device's ICE credentials and gathered candidates for one connection attempt.
struct IceParams {
    std::string ufrag;
    std::string pwd;
    std::vector<std::string> cands;  // candidate lines in arrival order, possibly none
    friend bool operator==(const IceParams&, const IceParams&) = default;
};

// One message of a connection attempt, named by its session id "sid".
struct Signal {
    // Client device to host device.
    struct Offer {
        uint8_t v = kProtocolVersion;
        std::string sid;
        std::string from;
        std::string to;
        Mode mode = Mode::Session;
        IceParams ice;
        bool relay = false;     // the client's ICE configuration holds a TURN server
        bool fallback = false;  // the client falls back to the WebSocket relay
        friend bool operator==(const Offer&, const Offer&) = default;
    };
    // Host to client.
    struct Answer {
        uint8_t v = kProtocolVersion;
        std::string sid;
        std::string from;
        std::string to;
        IceParams ice;
        friend bool operator==(const Answer&, const Answer&) = default;
    };
    // Host to client.
    struct Reject {
        uint8_t v = kProtocolVersion;
        std::string sid;
        std::string from;
        std::string to;
        RejectReason reason = RejectReason::Declined;
        friend bool operator==(const Reject&, const Reject&) = default;
    };
    // Client to host, after a failed relay attempt.
    struct Bye {
        uint8_t v = kProtocolVersion;
        std::string sid;
        std::string from;
        std::string to;
        friend bool operator==(const Bye&, const Bye&) = default;
    };
    // Client to the signaling service: a relay wanted for the peer device `to`.
    struct RelaySocket {
        std::string sid;
        std::string to;
        friend bool operator==(const RelaySocket&, const RelaySocket&) = default;
    };
    // Signaling service to a device of the session.
    struct RelayGrant {
        std::string sid;
        std::string url;
        std::string token;  // goes into the relay URL as the query parameter t
        uint32_t ttl = 0;   // carried, not used
        friend bool operator==(const RelayGrant&, const RelayGrant&) = default;
    };
    // Signaling service to a device; an empty sid ties it to no session.
    struct Error {
        std::string sid;
        std::string code;
        friend bool operator==(const Error&, const Error&) = default;
    };

    // The cases in their fixed order.
    using Case = std::variant<Offer, Answer, Reject, Bye, RelaySocket, RelayGrant, Error>;

    template <typename T>
    requires std::constructible_from<Case, T&&> Signal(T&& value) : value(std::forward<T>(value)) {}

    // The session id of whichever case this is.
    [[nodiscard]] const std::string& sid() const;
    // The JSON tag of the case ("offer", "relay-grant", ...).
    [[nodiscard]] std::string_view type() const;

    template <typename T>
    [[nodiscard]] const T* get_if() const {
        return std::get_if<T>(&value);
    }

    friend bool operator==(const Signal&, const Signal&) = default;

    Case value;
};

// The compact JSON text of a signal: "type" first, then the case's members in fixed order.
[[nodiscard]] std::string signal_to_json(const Signal& signal);
// Reads one signal from the text of one message, refusing anything but exactly one object of
// a known case. The fault text names the fault and where it was met.
[[nodiscard]] Result<Signal> parse_signal(std::string_view text);
// The same for a value already parsed.
[[nodiscard]] Result<Signal> read_signal(const JsonValue& value);

[[nodiscard]] std::string_view mode_name(Mode mode);
[[nodiscard]] Result<Mode> mode_from_name(std::string_view name);
[[nodiscard]] std::string_view reject_reason_name(RejectReason reason);
[[nodiscard]] Result<RejectReason> reject_reason_from_name(std::string_view name);

// The JSON array of mode names, in list order.
[[nodiscard]] std::string modes_to_json(std::span<const Mode> modes);
// A JSON array of mode names; one unknown name fails the whole array.
[[nodiscard]] Result<std::vector<Mode>> modes_from_json(const JsonValue& value);

// Record readers for fields of these types (see util/json.h).
Result<void> read_json(const JsonValue& value, Mode& out);
Result<void> read_json(const JsonValue& value, RejectReason& out);
Result<void> read_json(const JsonValue& value, IceParams& out);

// Call boundary: a mode is a signed 32-bit big-endian number, 1 or 2.
// One `Mode` argument filling the whole buffer.
[[nodiscard]] Result<Mode> mode_from_buffer(std::span<const uint8_t> buffer);
// One mode inside a larger argument.
[[nodiscard]] Result<Mode> read_mode(BufferReader& reader);
// A count, then that many modes, inside a larger argument.
[[nodiscard]] Result<std::vector<Mode>> read_modes(BufferReader& reader);
// A list of modes filling the whole buffer.
[[nodiscard]] Result<std::vector<Mode>> modes_from_buffer(std::span<const uint8_t> buffer);

}  // namespace pelmora
