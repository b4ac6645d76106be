/*
 * Builds both ends of a tunnel inside one process and sends a block of bytes round it.
 * loopback_tunnel starts an echo listener and a host task, then runs the client's set-up against
 * the other end of the in-memory signaling pair, and returns the tunnel with a handle that owns
 * the teardown. self_check connects a plain TCP socket to the tunnel's local port, so its bytes go
 * through the tunnel to the host, on to the echo server and back. The listener must be up before
 * the host task starts, since that task is given the echo server's address.
 */
#include "api/self_check.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "api/core.h"
#include "link/session.h"
#include "protocol/identity.h"
#include "protocol/lockout.h"
#include "protocol/one_peer.h"
#include "protocol/signaling.h"
#include "runtime/runtime.h"

namespace pelmora {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Both sides prove this password; it protects nothing, since both live in this process.
constexpr const char* kPassword = "quillfen";
// Passed to both accept_one and connect_relayable, so the two sides work to one limit.
constexpr std::chrono::seconds kIceLimit{6};
// One such buffer per echo connection; the default block of 1048576 bytes takes at least 16 reads
// of this size.
constexpr size_t kEchoBuffer = 65536;

// Resolves the session target to the echo server, every other target to nothing.
class EchoTarget final : public TargetResolver {
public:
    explicit EchoTarget(tcp::endpoint echo) : echo_(std::move(echo)) {}
    std::optional<tcp::endpoint> resolve(uint8_t target) const override {
        if (target != target_byte(Mode::Session)) return std::nullopt;
        return echo_;
    }

private:
    tcp::endpoint echo_;
};

// Host and client both use this configuration, so their candidates lie on the same address and can
// pair.
IceConfig loopback_ice() {
    IceConfig config;
    config.host_only = true;
    config.local_addresses = {"127.0.0.1"};
    return config;
}

// The socket is taken by value, so the coroutine owns it for as long as it echoes. The end of the
// stream and any read or write error leave the loop and close it.
asio::awaitable<void> echo_one(tcp::socket socket, bool corrupt) {
    std::vector<uint8_t> buffer(kEchoBuffer);
    for (;;) {
        auto reading = socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        auto [read_error, n] = co_await std::move(reading);
        if (read_error || n == 0) break;
        if (corrupt) {
            // n is at least 1 here, so buffer[0] is a received byte. The XOR flips all its bits,
            // so it must differ: the block's first byte, 0, goes back as 255. Clearing the flag
            // leaves the rest of the stream intact.
            buffer[0] ^= 0xff;
            corrupt = false;
        }
        // async_write finishes only when all n bytes are out or an error occurred, so the next
        // read cannot overwrite bytes still to be sent.
        auto writing =
            asio::async_write(socket, asio::buffer(buffer.data(), n), asio::as_tuple(asio::use_awaitable));
        auto [write_error, written] = co_await std::move(writing);
        (void)written;
        if (write_error) break;
    }
    boost::system::error_code ignored;
    socket.close(ignored);
}

// Runs until an accept fails, which is also how it is stopped: HostStop closes the shared
// acceptor, and the pending accept then completes with an error.
asio::awaitable<void> echo_accept_loop(std::shared_ptr<tcp::acceptor> acceptor, bool corrupt) {
    for (;;) {
        auto accepting = acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
        auto [error, socket] = co_await std::move(accepting);
        if (error) break;
        spawn_on_runtime(echo_one(std::move(socket), corrupt));
        // The flag was copied into the first connection's task, so later connections echo
        // unchanged.
        corrupt = false;
    }
    boost::system::error_code ignored;
    acceptor->close(ignored);
}

// The host's side: one session for the first offer, its streams served to the echo server.
asio::awaitable<void> host_task(std::shared_ptr<DeviceKey> key, std::shared_ptr<Signaling> signaling,
                                OnePeer client, IceConfig ice, tcp::endpoint echo) {
    HostPolicy policy;
    policy.password = kPassword;
    auto receiving = signaling->recv();
    Result<Signal> offer = co_await std::move(receiving);
    // The host task has no result to report through; on a failure it just ends, and
    // loopback_tunnel's error comes from the client's side.
    if (!offer) co_return;
    auto accepting = session::accept_one(signaling, client, *key, std::move(*offer), std::move(ice),
                                         {Mode::Session}, std::move(policy), kIceLimit);
    Result<HostSession> host = co_await std::move(accepting);
    if (!host) co_return;
    // The host session stays in this coroutine's frame until serving ends, so the connection is
    // held for that whole time.
    auto serving = serve_streams(host->link.connection, host->mode, std::make_shared<EchoTarget>(echo));
    co_await std::move(serving);
}

// Stops the host task and the echo listener when released.
class HostStop {
public:
    HostStop(std::shared_ptr<asio::cancellation_signal> stop, std::shared_ptr<tcp::acceptor> acceptor)
        : stop_(std::move(stop)), acceptor_(std::move(acceptor)) {}
    HostStop(const HostStop&) = delete;
    HostStop& operator=(const HostStop&) = delete;
    ~HostStop() {
        // The handle may be released on any thread, but a cancellation signal must not be emitted
        // while its task runs elsewhere, so the work goes to the runtime. Moving both pointers
        // into the closure lets them outlive this object.
        teardown_on_runtime([stop = std::move(stop_), acceptor = std::move(acceptor_)] {
            // Terminal is the cancellation type that a spawned coroutine accepts by default; a
            // weaker type would be filtered out.
            stop->emit(asio::cancellation_type::terminal);
            boost::system::error_code ignored;
            acceptor->close(ignored);
        });
    }

private:
    std::shared_ptr<asio::cancellation_signal> stop_;
    std::shared_ptr<tcp::acceptor> acceptor_;
};

}  // namespace

asio::awaitable<Result<LoopbackTunnel>> loopback_tunnel(SelfCheckOptions options) {
    auto executor = co_await asio::this_coro::executor;
    // The host's key is shared because the host task runs on after this coroutine has returned;
    // the client's key is needed only for the set-up awaited below.
    auto host_key = std::make_shared<DeviceKey>(DeviceKey::generate());
    DeviceKey client_key = DeviceKey::generate();
    const DevicePublicKey host_public = host_key->public_key();
    const DevicePublicKey client_public = client_key.public_key();
    const std::string host_id = host_public.id();
    const std::string client_id = client_public.id();
    auto [client_end, host_end] = mem_signaling_pair();

    // The echo server, stopped with the host when the result goes away.
    auto acceptor = std::make_shared<tcp::acceptor>(executor);
    boost::system::error_code error;
    // Port 0 lets the system pick a free port, so parallel runs do not collide; local_endpoint
    // reads the chosen one back.
    const tcp::endpoint any_port(asio::ip::address_v4::loopback(), 0);
    acceptor->open(any_port.protocol(), error);
    // Each step runs only if the ones before it succeeded, so error keeps the first failure and
    // one check covers them all.
    if (!error) acceptor->bind(any_port, error);
    if (!error) acceptor->listen(asio::socket_base::max_listen_connections, error);
    tcp::endpoint echo;
    if (!error) echo = acceptor->local_endpoint(error);
    if (error) co_return CoreError::io(error.message());
    asio::co_spawn(executor, echo_accept_loop(acceptor, options.corrupt_echo), asio::detached);

    auto stop = std::make_shared<asio::cancellation_signal>();
    // The completion handler holds a reference to the signal, which keeps the slot valid until the
    // host task has finished.
    asio::co_spawn(
        executor,
        host_task(host_key, std::move(host_end), OnePeer(client_id, client_public), loopback_ice(), echo),
        asio::bind_cancellation_slot(stop->slot(), [stop](std::exception_ptr) {}));
    // Made before the client's set-up, so that each early return below also stops the host task
    // and the listener.
    auto host = std::make_shared<HostStop>(stop, acceptor);

    OnePeer directory(host_id, host_public);
    auto connecting =
        session::connect_relayable(std::move(client_end), directory, client_key, host_id, loopback_ice(),
                                   Mode::Session, false, std::string(kPassword), kIceLimit);
    Result<ClientSession> client = co_await std::move(connecting);
    if (!client) co_return std::move(client).error();
    auto opening =
        Tunnel::open(tunnel_session(std::move(*client)), asio::ip::address_v4::loopback(), Mode::Session);
    Result<std::shared_ptr<Tunnel>> tunnel = co_await std::move(opening);
    if (!tunnel) co_return std::move(tunnel).error();
    co_return LoopbackTunnel{std::move(*tunnel), echo, std::move(host)};
}

asio::awaitable<Result<std::string>> self_check(SelfCheckOptions options) {
    using namespace asio::experimental::awaitable_operators;
    auto building = loopback_tunnel(options);
    Result<LoopbackTunnel> built = co_await std::move(building);
    if (!built) co_return std::move(built).error();
    LoopbackTunnel loop = std::move(*built);

    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    // The tunnel's port, not loop.echo: connecting to the echo server directly would bypass what
    // is being checked.
    const tcp::endpoint port(asio::ip::address_v4::loopback(), loop.tunnel->local_port());
    auto connecting = socket.async_connect(port, asio::as_tuple(asio::use_awaitable));
    auto [connect_error] = co_await std::move(connecting);
    if (connect_error) co_return CoreError::io(connect_error.message());

    // A size of 0 is raised to 1, since two empty blocks would compare equal without any byte
    // having travelled.
    std::vector<uint8_t> block(std::max<size_t>(options.block_size, 1));
    // 253 does not divide a power of two, so chunks swapped at such borders show up: byte 0 is 0,
    // but byte 65536 is 9.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i % 253);
    std::vector<uint8_t> echoed(block.size(), 0);
    auto writing = asio::async_write(socket, asio::buffer(block), asio::as_tuple(asio::use_awaitable));
    auto reading = asio::async_read(socket, asio::buffer(echoed), asio::as_tuple(asio::use_awaitable));
    // Both directions must run together. The echo comes back while the block is still going out,
    // and with nobody reading it, full buffers along the way could stall the write.
    auto both = std::move(writing) && std::move(reading);
    // The write's (error, count) and the read's (error, count), the first pair flattened.
    auto [write_error, written, read] = co_await std::move(both);
    (void)written;
    const boost::system::error_code read_error = std::get<0>(read);
    if (write_error) co_return CoreError::io(write_error.message());
    if (read_error) co_return CoreError::io(read_error.message());
    // No count needs checking: without an error, async_read has filled the whole of echoed.
    if (echoed != block) co_return CoreError::protocol("self-check: echo mismatch");

    // The figures are taken while the tunnel is still up; the teardown then goes from the client's
    // end to the host's.
    const uint32_t rtt = loop.tunnel->stats().rtt_ms;
    const PathKind path = loop.tunnel->path();
    loop.tunnel->disconnect();
    boost::system::error_code ignored;
    socket.close(ignored);
    loop.host.reset();
    co_return std::string("ok ") + path_kind_name(path) + " " + std::to_string(rtt);
}

}  // namespace pelmora
