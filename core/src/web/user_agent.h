#pragma once
// How the core names itself to web servers: the User-Agent of its HTTP requests and WebSocket
// upgrades.

#include <string_view>

namespace pelmora {

inline constexpr std::string_view kUserAgent = "pelmora-core/0.1";

}  // namespace pelmora
