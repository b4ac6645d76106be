/*
 * Sets up ICE peers for tests and moves data between them. make_side yields a gathered peer with
 * its params, connect_pair runs two such sides against each other, and pass_datagram then tries
 * the resulting link. Failures come back as empty optionals or false, so a test has to check them
 * before going on. SilentUdp stands apart: a bound socket that counts what reaches it.
 */
#include "support/ice_fixtures.h"

#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/with_timeout.h"
#include "support/async_test.h"

namespace pelmora::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

IceConfig loopback_config() {
    IceConfig config;
    config.local_addresses = {"127.0.0.1"};
    return config;
}

std::optional<IceSide> make_side(const IceConfig& config) {
    // The config is a parameter, not a capture, because the coroutine frame keeps its own copy of
    // a parameter, while captures would die with the temporary lambda.
    auto side = run_for(kPatience, [](IceConfig config) -> asio::awaitable<Result<IceSide>> {
        auto peer = co_await IcePeer::create(config);
        if (!peer) co_return std::move(peer).error();
        auto params = co_await (*peer)->gather(config);
        if (!params) co_return std::move(params).error();
        co_return IceSide{std::move(*peer), std::move(*params)};
    }(config));
    // Two layers can fail: the outer one is empty when kPatience ran out, the inner one holds the
    // error of create or gather.
    if (!side) {
        ADD_FAILURE() << "gathering did not finish";
        return std::nullopt;
    }
    if (!*side) {
        ADD_FAILURE() << "gathering failed: " << side->error().describe();
        return std::nullopt;
    }
    return std::move(**side);
}

ConnectPair connect_pair(IceSide& a, bool a_controlling, IceParams a_remote, IceSide& b, IceParams b_remote,
                         std::chrono::milliseconds limit) {
    auto fa = start_on_runtime(a.peer->connect(a_controlling, std::move(a_remote), limit));
    auto fb = start_on_runtime(b.peer->connect(!a_controlling, std::move(b_remote), limit));
    // The extra ten seconds let a connect that uses up its whole limit still report its own
    // result: a limit of 5 s waits 15 s. A side that is not ready by then stays empty in the pair.
    auto wait = limit + std::chrono::seconds(10);
    ConnectPair out;
    if (fa.wait_for(wait) == std::future_status::ready) out.a = *fa.get();
    if (fb.wait_for(wait) == std::future_status::ready) out.b = *fb.get();
    return out;
}

std::optional<std::vector<uint8_t>> pass_datagram(DatagramConn& from, DatagramConn& to,
                                                  const std::vector<uint8_t>& payload) {
    auto got =
        run_for(kPatience,
                [](DatagramConn& from, DatagramConn& to,
                   std::vector<uint8_t> payload) -> asio::awaitable<std::optional<std::vector<uint8_t>>> {
                    // Datagrams may be lost: send again until one arrives.
                    for (int attempt = 0; attempt < 25; ++attempt) {
                        auto sent = co_await from.send(payload);
                        if (!sent) co_return std::nullopt;
                        std::vector<uint8_t> buffer(2048);
                        // An empty n means 200 ms passed without a datagram, so the payload is
                        // sent again; an error inside n ends the attempts. 25 rounds of 200 ms
                        // bound the receiving to about 5 s.
                        auto n = co_await with_timeout(200ms, to.recv(buffer));
                        if (!n) continue;
                        if (!*n) co_return std::nullopt;
                        buffer.resize(**n);
                        co_return buffer;
                    }
                    co_return std::nullopt;
                }(from, to, payload));
    if (!got) return std::nullopt;
    return *got;
}

bool wait_agents_closed(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The count is looked at before the deadline, so even a zero timeout succeeds when no agent is
    // open.
    while (IcePeer::open_agents() != 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

SilentUdp::SilentUdp() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is still zero here, which makes the kernel pick a free one; getsockname then writes
    // it back into the address. If a step fails, port_ stays 0.
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port_ = ntohs(a.sin_port);
    }
}

SilentUdp::~SilentUdp() {
    if (fd_ >= 0) ::close(fd_);
}

size_t SilentUdp::received() {
    char buf[2048];
    for (int i = 0; i < 10000; ++i) {
        // An empty datagram gives 0 and still counts; only a negative result, such as an empty
        // queue, ends the loop. The total carries over between calls.
        if (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) < 0) break;
        ++received_;
    }
    return received_;
}

}  // namespace pelmora::test
