#pragma once
// The remote-desktop sign-in that a host may hand to a client in its Ready frame.

#include <string>

namespace pelmora {

struct RdpCredentials {
    std::string user;  // account name for the remote-desktop sign-in
    std::string pass;  // its password

    friend bool operator==(const RdpCredentials&, const RdpCredentials&) = default;
};

}  // namespace pelmora
