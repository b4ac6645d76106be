#pragma once
// The records and enumerations the call boundary carries, in their wire field order, with
// their forms inside a buffer. Fields follow the core's names; the application's names are in
// the comments where they differ.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ffi/wire.h"
#include "protocol/messages.h"

namespace pelmora::ffi {

// The path a tunnel's connection took; the numbers are the boundary's case numbers.
enum class PathKind : int32_t {
    Lan = 1,
    Direct = 2,
    Relay = 3,
};

struct TunnelStats {
    uint64_t bytes_up = 0;    // bytesUp: bytes of all datagrams the connection sent
    uint64_t bytes_down = 0;  // bytesDown: bytes of all datagrams it received
    uint32_t rtt_ms = 0;      // rttMs: its round-trip estimate in whole milliseconds
    friend bool operator==(const TunnelStats&, const TunnelStats&) = default;
};

struct TurnServer {
    std::string url;
    std::string username;
    std::string credential;
    friend bool operator==(const TurnServer&, const TurnServer&) = default;
};

struct IceConfig {
    std::vector<std::string> stun;  // STUN server URLs
    std::vector<TurnServer> turn;
    bool host_only = false;   // hostOnly
    bool relay_only = false;  // relayOnly
    friend bool operator==(const IceConfig&, const IceConfig&) = default;
};

struct DeviceInfo {
    std::string id;
    std::string public_key;  // publicKey
    std::string name;
    std::string platform;
    std::optional<std::string> edition;
    std::vector<Mode> modes;
    bool online = false;
    std::optional<int64_t> last_seen_at;  // lastSeenAt: milliseconds since the Unix epoch
    friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

struct SignedIn {
    std::string token;
    std::string account_id;  // accountId
    std::string device_id;   // deviceId
    friend bool operator==(const SignedIn&, const SignedIn&) = default;
};

template <>
struct Wire<PathKind> {
    static void write(WireWriter& out, PathKind v) { out.put_i32(static_cast<int32_t>(v)); }
    static Result<PathKind> read(BufferReader& in);
};

template <>
struct Wire<TunnelStats> {
    static void write(WireWriter& out, const TunnelStats& v);
    static Result<TunnelStats> read(BufferReader& in);
};

template <>
struct Wire<TurnServer> {
    static void write(WireWriter& out, const TurnServer& v);
    static Result<TurnServer> read(BufferReader& in);
};

template <>
struct Wire<IceConfig> {
    static void write(WireWriter& out, const IceConfig& v);
    static Result<IceConfig> read(BufferReader& in);
};

template <>
struct Wire<DeviceInfo> {
    static void write(WireWriter& out, const DeviceInfo& v);
    static Result<DeviceInfo> read(BufferReader& in);
};

template <>
struct Wire<SignedIn> {
    static void write(WireWriter& out, const SignedIn& v);
    static Result<SignedIn> read(BufferReader& in);
};

}  // namespace pelmora::ffi
