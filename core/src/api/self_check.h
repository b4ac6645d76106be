#pragma once
// The in-process self-check: two fresh devices meet through an in-memory signaling pair, the
// client opens a tunnel to the host exactly as a real connect does (host-only ICE on
// 127.0.0.1, QUIC with pinned keys, the password handshake), and 1 MiB sent into the tunnel's
// loopback port must come back unchanged from an echo server behind the host. Nothing leaves
// the machine: no account service, no STUN or TURN server, no relay.
//
// Threading: both operations run on the core runtime, as every task they start does.

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.h"
#include "link/tunnel.h"

namespace pelmora {

// Test seams, never set by the product.
struct SelfCheckOptions {
    // The echo server changes the first byte it sends back, so the comparison must fail.
    bool corrupt_echo = false;
    // The bytes sent through the tunnel and echoed back (at least one). A benchmark sends one
    // byte to weigh the set-up alone.
    size_t block_size = 1024 * 1024;
};

// A tunnel from a fresh client device to a fresh host device in this process, the host
// serving the session target with a TCP echo server on 127.0.0.1.
struct LoopbackTunnel {
    std::shared_ptr<Tunnel> tunnel;
    boost::asio::ip::tcp::endpoint echo;  // the echo server the host connects to
    // The host task and the echo server's listener; releasing it (on any thread) stops both.
    std::shared_ptr<void> host;
};

// The first half of the self-check. Fails with the client set-up's or Tunnel::open's error,
// or Io when the echo server cannot listen.
boost::asio::awaitable<Result<LoopbackTunnel>> loopback_tunnel(SelfCheckOptions options = {});

// "ok <path> <rtt>": the path name of the tunnel ("lan", "direct", "relay") and its round-trip
// estimate in whole milliseconds. Fails with loopback_tunnel's errors, Io when the tunnel's
// port cannot be reached or the block cannot be written or read, and Protocol
// "self-check: echo mismatch" when the block came back changed.
boost::asio::awaitable<Result<std::string>> self_check(SelfCheckOptions options = {});

}  // namespace pelmora
