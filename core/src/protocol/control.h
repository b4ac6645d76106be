#pragma once
// The control channel between a client and a host: the frames on the first bidirectional
// stream of a peer connection, and the handshake both sides run over them.
//
// On the stream each frame is a 4-byte big-endian body length followed by the body, one
// compact JSON object whose member "t" names the case. A reader takes bodies of at most
// MAX_FRAME_LEN bytes and checks the length before it makes any buffer.
//
// The handshake, client on the left:
//
//   client-hello v 1  ->
//                     <-  hello v 1, password?, modes        (or deny "busy" / "locked")
//   with a password only (SPAKE2, client role A, host role B):
//   pake msg          ->
//                     <-  pake msg
//   confirm mac       ->
//                     <-  confirm mac                        (or deny "bad-password")
//                     <-  ready rdp?
//
// Both sides run under a time limit set by their caller; after any error they read and
// write nothing more on the stream.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.h"
#include "base/result.h"
#include "protocol/lockout.h"
#include "protocol/messages.h"
#include "protocol/rdp_credentials.h"
#include "runtime/byte_stream.h"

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
    requires std::constructible_from<Case, T&&> Frame(T&& value) : value(std::forward<T>(value)) {}

    // The JSON tag of the case ("client-hello", "ready", ...).
    [[nodiscard]] std::string_view tag() const;

    template <typename T>
    [[nodiscard]] const T* get_if() const {
        return std::get_if<T>(&value);
    }
    template <typename T>
    [[nodiscard]] T* get_if() {
        return std::get_if<T>(&value);
    }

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

// ---- Frames on a stream ----

// The next frame. Reads exactly the 4-byte prefix and the body it announces, nothing ahead.
// A stream that ends or breaks before the frame is whole: Closed. A body over MAX_FRAME_LEN:
// Protocol "control frame too large", and the body is left unread. A bad body: Protocol
// with the JSON layer's description.
[[nodiscard]] boost::asio::awaitable<Result<Frame>> read_frame(ByteReader& receive);

// Writes the prefix and the body as two writes, flushing and finishing nothing. The body's
// length is not compared with MAX_FRAME_LEN. A failed write: Io with the stream's text.
// In a coroutine pass a named frame, not `Frame::Pake{...}` written into the co_await
// expression: GCC 12 destroys such a nested temporary at the wrong address.
[[nodiscard]] boost::asio::awaitable<Result<void>> write_frame(ByteWriter& send, const Frame& frame);

// ---- Handshake ----

// What a host's deny reason means to the client: "busy" HostBusy, "locked" Locked,
// "bad-password" BadPassword, any other text (the empty one too) Rejected with that text.
[[nodiscard]] CoreError deny_error(std::string_view reason);

// Strict base64url without padding; a refusal is Protocol with the decoder's bare
// description ("invalid symbol at 43").
[[nodiscard]] Result<std::vector<uint8_t>> unb64(std::string_view text);

// The client's side: sends the client-hello, runs the password exchange when the host asks
// for one (with `password`, or the empty password without one; a password is ignored when
// the host has none) and returns the remote-desktop sign-in of the host's ready, if any.
// Ids are the 26-character device ids of the client (`own_id`) and the host. Failures: a
// deny as deny_error; another frame than the one awaited, Protocol "expected hello" (pake,
// confirm, ready); a message or MAC that is not base64url, Protocol with the decoder's
// text; a SPAKE2 message that does not finish, Protocol "pake"; a wrong host MAC,
// PeerAuth; a frame fault as read_frame and write_frame report it.
[[nodiscard]] boost::asio::awaitable<Result<std::optional<RdpCredentials>>> client_handshake(
    ByteWriter& send, ByteReader& receive, std::string own_id, std::string peer_id,
    std::optional<std::string> password);

// The host's side for a client that asked for `requested` (one of `allowed`): refuses a busy
// host (share only, HostBusy) and a locked password (Locked) with a deny, announces the
// password exchange and the modes, proves the password with the client (a wrong one gets a
// deny and BadPassword, and its attempt stays counted), and hands out the policy's
// credentials (share only). A first frame other than a client-hello of version 1 is
// Protocol "expected client-hello" with nothing sent; another frame than a pake or confirm
// where one is due, Protocol "expected pake" or "expected confirm". A sign-in too large
// for a ready frame the client would accept is refused here: Protocol "rdp credentials too
// large", and no ready is sent. When a deny cannot be written, the write's error instead.
[[nodiscard]] boost::asio::awaitable<Result<void>> host_handshake(ByteWriter& send, ByteReader& receive,
                                                                  std::string client_id, std::string own_id,
                                                                  Mode requested, std::vector<Mode> allowed,
                                                                  HostPolicy policy);

// How long a host whose handshake failed waits for the client to go away after finishing
// its own sending side, so that a deny already written reaches it.
inline constexpr std::chrono::seconds HOST_LINGER{2};

// The host's control-stream step: host_handshake on the stream; on failure it finishes the
// send half (a failing finish is ignored) and waits until the client's side of the stream
// ends or breaks, at most HOST_LINGER, before it returns the handshake's error.
[[nodiscard]] boost::asio::awaitable<Result<void>> host_control(ByteWriter& send, ByteReader& receive,
                                                                std::string client_id, std::string own_id,
                                                                Mode requested, std::vector<Mode> allowed,
                                                                HostPolicy policy);

}  // namespace pelmora
