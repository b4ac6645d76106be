#pragma once
// What an RDP session connects to, and how. Built by the connect flow from the lease,
// the sign-in and the session preferences.

#include <cstdint>
#include <optional>
#include <string>

#include "rdp_options.h"

namespace pelmora {

struct RdpTarget {
    std::string host;                                  // host name or address to connect to
    uint16_t port = 0;                                 // TCP port
    std::string user;                                  // Windows user name
    std::string password;                              // Windows password; never logged
    std::optional<std::string> domain = std::nullopt;  // Windows domain; may be left out
    // The next three must lie in 0..4294967295, the range of the bridge's fields.
    int64_t width = 0;                                 // desktop width in pixels
    int64_t height = 0;                                // desktop height in pixels
    int64_t scalePercent = 0;                          // desktop scale in percent
    AudioMode audio = AudioMode::local;                // where remote sound plays
    QualityPreset quality = QualityPreset::automatic;  // connection quality choice
    bool clipboard = false;                            // share clipboard text
    uint32_t layoutId = 0;                             // Windows keyboard layout id
    bool autoReconnect = false;                        // reconnect automatically after a network failure
    bool h264 = false;                                 // allow H.264 in the graphics pipeline

    friend bool operator==(const RdpTarget&, const RdpTarget&) = default;
};

}  // namespace pelmora
