#pragma once
// Helpers for tests of the ICE agent: gathering a side, connecting two sides at once,
// passing datagrams over a link, a UDP socket that never answers, and waiting for every
// agent of the process to close.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/runtime.h"

#include <future>

#include "link/ice/peer.h"

namespace pelmora::test {

// A config that gathers on loopback only.
IceConfig loopback_config();

struct IceSide {
    std::shared_ptr<IcePeer> peer;
    IceParams params;
};

// IcePeer::create and gather with the same config; fails the test on error.
std::optional<IceSide> make_side(const IceConfig& config);

// Runs both connects at once and waits for both results.
struct ConnectPair {
    std::optional<Result<IceLink>> a;
    std::optional<Result<IceLink>> b;
};
ConnectPair connect_pair(IceSide& a, bool a_controlling, IceParams a_remote, IceSide& b, IceParams b_remote,
                         std::chrono::milliseconds limit);

// Starts `task` on the runtime without waiting; the future gets its result.
template <typename T>
std::future<std::optional<T>> start_on_runtime(boost::asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<std::optional<T>>>();
    auto future = promise->get_future();
    spawn_on_runtime([](std::shared_ptr<std::promise<std::optional<T>>> promise,
                        boost::asio::awaitable<T> task) -> boost::asio::awaitable<void> {
        promise->set_value(co_await std::move(task));
    }(std::move(promise), std::move(task)));
    return future;
}

// Sends `payload` from `from` until `to` receives a datagram (at most a few seconds);
// returns what `to` received.
std::optional<std::vector<uint8_t>> pass_datagram(DatagramConn& from, DatagramConn& to,
                                                  const std::vector<uint8_t>& payload);

// Waits (bounded) until no ICE agent of the process is open any more.
bool wait_agents_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A UDP socket on 127.0.0.1 that reads nothing and answers nothing.
class SilentUdp {
public:
    SilentUdp();
    ~SilentUdp();
    SilentUdp(const SilentUdp&) = delete;
    SilentUdp& operator=(const SilentUdp&) = delete;

    [[nodiscard]] uint16_t port() const { return port_; }
    // The number of datagrams that arrived so far.
    size_t received();

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    size_t received_ = 0;
};

}  // namespace pelmora::test
