/*
 * Carries TCP connections accepted on a loopback port over QUIC streams, and on the host joins
 * those streams to TCP connections again. On the client, the accept loop hands each socket to a
 * task that checks its owner, opens a stream, sends the target byte and pumps. On the host,
 * serve_streams starts a task per stream that reads this byte, resolves and connects, then runs
 * the same pump. The accept loop and its handle share one State: abort reaches the loop through
 * it, and the loop reports its end there.
 */
#include "link/tunnel.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <exception>
#include <span>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/log.h"
#include "link/bind_address.h"
#include "link/socket_owner.h"
#include "runtime/with_timeout.h"

namespace pelmora {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Each direction of a pump copies through one buffer of this size.
constexpr size_t kPumpBuffer = 64 * 1024;

// Operations given this token return their error code as the first tuple element instead of
// throwing, so a refused or reset socket is a plain branch and never reaches the fault handling of
// the tasks.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Starts a task that nobody waits for. Cancellation ends it quietly; any other exception
// escaping it is an internal fault.
void spawn_detached(const asio::any_io_executor& executor, asio::awaitable<void> task) {
    asio::co_spawn(executor, std::move(task), [](std::exception_ptr error) {
        if (error && !detail::is_cancellation(error)) fatal("tunnel task");
    });
}

// Rethrows what a child task threw, unless it only gave up on cancellation.
void rethrow_fault(const std::exception_ptr& error) {
    if (error && !detail::is_cancellation(error)) std::rethrow_exception(error);
}

// Owns the writer but only borrows the socket, which lives in the frame of pump and is used by the
// opposite direction at the same time.
asio::awaitable<void> copy_tcp_to_stream(tcp::socket& tcp, std::unique_ptr<ByteWriter> writer) {
    std::array<uint8_t, kPumpBuffer> buffer;
    for (;;) {
        auto read = tcp.async_read_some(asio::buffer(buffer), kNoThrow);
        auto [error, n] = co_await std::move(read);
        // Bytes are forwarded before the error is looked at, so a piece that arrives together with
        // an error is not lost. A plain end of input comes as an error with n at 0.
        if (n > 0) {
            const std::span<const uint8_t> piece(buffer.data(), n);
            auto wrote = co_await writer->write_all(piece);
            if (!wrote) break;
        }
        if (error || n == 0) break;
    }
    // Reached from every way out of the loop, so the peer sees this direction end. The result is
    // dropped because nothing more is sent here.
    auto finished = co_await writer->finish();
    (void)finished;
}

asio::awaitable<void> copy_stream_to_tcp(std::unique_ptr<ByteReader> reader, tcp::socket& tcp) {
    std::array<uint8_t, kPumpBuffer> buffer;
    for (;;) {
        const std::span<uint8_t> space(buffer);
        auto n = co_await reader->read_some(space);
        if (!n || *n == 0) break;
        // async_write completes only when all *n bytes are written or an error occurs, so the
        // buffer can be reused on the next turn.
        auto write = asio::async_write(tcp, asio::buffer(buffer.data(), *n), kNoThrow);
        auto [error, written] = co_await std::move(write);
        if (error) break;
    }
    // A direction that ends before the stream does (the local side stopped taking bytes)
    // tells the peer to stop sending instead of leaving it blocked on flow control.
    reader.reset();
    // Only the sending side is shut: the other direction may still be reading from this socket.
    // The call fails when the connection is already gone, which changes nothing here.
    boost::system::error_code ignored;
    tcp.shutdown(tcp::socket::shutdown_send, ignored);
}

// Client: one accepted TCP connection over a new stream announced by `target`.
asio::awaitable<void> forward_connection(tcp::socket tcp, std::shared_ptr<QuicConnection> connection,
                                         uint8_t target) {
    // Only this user's programs reach the host: another account on the machine would get to the
    // remote desktop's sign-in. A connection whose owner cannot be told is closed unanswered.
    const std::optional<uint32_t> owner = co_await peer_owner(tcp);
    // An unknown owner is refused by the same comparison, since an empty optional never equals one
    // that holds a value: for uid 1000, both none and 1001 end here.
    if (owner != std::optional<uint32_t>(::getuid())) {
        PELMORA_LOG_WARN("tunnel", owner ? "refused a local connection of another user"
                                         : "refused a local connection whose owner is unknown");
        co_return;
    }
    auto opened = co_await connection->open_bi();
    // Without a stream the local client sees its connection closed without a byte.
    if (!opened) {
        PELMORA_LOG_WARN("tunnel", "no stream for a local connection: ", opened.error().describe());
        co_return;
    }
    QuicStream stream = std::move(*opened);
    // Read now because the stream is moved into pump, and the closing log line still needs the
    // number.
    const int64_t id = stream.id();
    PELMORA_LOG_DEBUG("tunnel", "stream ", id, ": local connection opened");
    const std::span<const uint8_t> announcement(&target, 1);
    auto announced = co_await stream.write_all(announcement);
    if (!announced) {
        PELMORA_LOG_WARN("tunnel", "stream ", id,
                         ": could not name the target: ", announced.error().describe());
        co_return;
    }
    co_await pump(std::move(tcp), QuicStream::split(std::move(stream)));
    PELMORA_LOG_DEBUG("tunnel", "stream ", id, ": local connection closed");
}

// Host: one stream the client opened, to the TCP target its first byte names.
asio::awaitable<void> serve_stream(QuicStream stream, std::shared_ptr<const TargetResolver> resolver,
                                   uint8_t expected) {
    uint8_t target = 0;
    // A span of one byte keeps the read from taking any payload behind the target byte; what
    // follows stays in the stream for pump.
    const std::span<uint8_t> first(&target, 1);
    auto got = co_await stream.read_some(first);
    if (!got || *got == 0) co_return;
    std::optional<tcp::endpoint> address;
    // The resolver is asked only about the byte of the served mode. With expected 1, a stream that
    // starts with 2 leaves the address empty and is refused, even if the resolver knows 2.
    if (target == expected) address = resolver->resolve(target);
    if (!address) {
        PELMORA_LOG_WARN("tunnel", "stream ", stream.id(), ": refused the target byte ", target);
        auto finished = co_await stream.finish();
        (void)finished;
        stream.stop(0);
        co_return;
    }
    tcp::socket socket(co_await asio::this_coro::executor);
    auto connect = socket.async_connect(*address, kNoThrow);
    auto [error] = co_await std::move(connect);
    if (error) {
        PELMORA_LOG_WARN("tunnel", "stream ", stream.id(), ": could not reach the target: ", error.message());
        auto finished = co_await stream.finish();
        (void)finished;
        co_return;
    }
    const int64_t id = stream.id();
    PELMORA_LOG_DEBUG("tunnel", "stream ", id, ": joined to its target");
    co_await pump(std::move(socket), QuicStream::split(std::move(stream)));
    PELMORA_LOG_DEBUG("tunnel", "stream ", id, ": closed");
}

}  // namespace

// The listener and what the loop and its handle share. `acceptor` and `aborted` belong to the
// executor's thread; `finished` is read from any thread.
struct ForwardTask::State {
    State(asio::any_io_executor executor, tcp::acceptor acceptor)
        : executor(std::move(executor)), acceptor(std::move(acceptor)) {}

    const asio::any_io_executor executor;
    tcp::acceptor acceptor;
    bool aborted = false;
    std::atomic<bool> finished{false};
};

void ForwardTask::abort() {
    // Runs at once when called on the executor's thread and is queued otherwise, so the acceptor
    // is touched on that thread only. The captured pointer keeps the state alive if the handle is
    // dropped first.
    asio::dispatch(state_->executor, [state = state_] {
        // Set before the close, which fails the pending accept: the loop then finds the flag and
        // does not take the error for a broken listener.
        state->aborted = true;
        boost::system::error_code ignored;
        state->acceptor.close(ignored);
    });
}

bool ForwardTask::finished() const { return state_->finished.load(); }

namespace {

asio::awaitable<void> accept_loop(std::shared_ptr<ForwardTask::State> state,
                                  std::shared_ptr<QuicConnection> connection, uint8_t target) {
    auto executor = co_await asio::this_coro::executor;
    // Also covers an abort that ran before the loop's first turn; the listener is then closed
    // below without accepting anything.
    while (!state->aborted && !connection->is_closed()) {
        // Whichever comes first: the end of the connection or the listener's next result.
        auto race = asio::experimental::make_parallel_group(
                        asio::co_spawn(executor, connection->closed(), asio::deferred),
                        state->acceptor.async_accept(asio::deferred))
                        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        // order lists the operations as they completed: order[0] is 0 when the connection ended
        // first and 1 when the accept did. The group cancels the loser and waits for it, so no
        // accept is left pending when the next turn starts another.
        auto [order, closed_error, reason, accept_error, socket] = co_await std::move(race);
        rethrow_fault(closed_error);
        // The connection ended; a connection accepted at the same moment closes unanswered.
        if (order[0] == 0) break;
        if (accept_error) {
            // One failed accept ends the whole tunnel; an abort closes the listener on purpose.
            if (!state->aborted) {
                PELMORA_LOG_WARN("tunnel", "the listener failed: ", accept_error.message());
                connection->close(0, "listener gone");
            }
            break;
        }
        // A task of its own, so a slow owner lookup or stream opening does not hold up the next
        // accept.
        spawn_detached(executor, forward_connection(std::move(socket), connection, target));
    }
    PELMORA_LOG_INFO("tunnel", "listener stopped");
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
    // Stored last, so whoever reads true knows the listener has been closed.
    state->finished = true;
}

}  // namespace

uint8_t target_byte(Mode mode) {
    switch (mode) {
        case Mode::Session: return 1;
        case Mode::Share: return 2;
    }
    fatal("target byte of an unknown mode");
}

asio::awaitable<void> pump(tcp::socket tcp, ByteStream stream) {
    boost::system::error_code ignored;
    tcp.set_option(tcp::no_delay(true), ignored);
    auto executor = co_await asio::this_coro::executor;
    // Waiting for both is required: the two tasks hold references to tcp in this frame, and
    // stopping at the first end would cut off a half-closed connection that still has data coming
    // the other way.
    auto both =
        asio::experimental::make_parallel_group(
            asio::co_spawn(executor, copy_tcp_to_stream(tcp, std::move(stream.writer)), asio::deferred),
            asio::co_spawn(executor, copy_stream_to_tcp(std::move(stream.reader), tcp), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    auto [order, up_error, down_error] = co_await std::move(both);
    (void)order;
    rethrow_fault(up_error);
    rethrow_fault(down_error);
}

asio::awaitable<Result<LocalForward>> forward_local_at(std::shared_ptr<QuicConnection> connection,
                                                       asio::ip::address bind, uint8_t target) {
    if (auto loopback = require_loopback(bind); !loopback) co_return std::move(loopback).error();
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor);
    const tcp::endpoint wanted(bind, 0);
    boost::system::error_code error;
    // Each step runs only if the one before succeeded, so error keeps the first failure. Port 0
    // lets the system choose, and the real number is read back from the bound socket.
    if (acceptor.open(wanted.protocol(), error); !error) {
        if (acceptor.bind(wanted, error); !error)
            acceptor.listen(asio::socket_base::max_listen_connections, error);
    }
    if (error) co_return CoreError::from_io(error);
    const tcp::endpoint bound = acceptor.local_endpoint(error);
    if (error) co_return CoreError::from_io(error);
    PELMORA_LOG_INFO("tunnel", "listening on ", bound.address().to_string(), ":", bound.port(),
                     " (target byte ", target, ")");
    auto state = std::make_shared<ForwardTask::State>(executor, std::move(acceptor));
    // The loop holds its own reference to the state, so it keeps running even when the returned
    // handle is dropped; abort is what stops it.
    spawn_detached(executor, accept_loop(state, std::move(connection), target));
    co_return LocalForward{bound.port(), std::make_shared<ForwardTask>(std::move(state))};
}

asio::awaitable<void> serve_streams(std::shared_ptr<QuicConnection> connection, Mode mode,
                                    std::shared_ptr<const TargetResolver> resolver) {
    const uint8_t expected = target_byte(mode);
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto accepted = co_await connection->accept_bi();
        if (!accepted) break;
        // Streams are served side by side, and this function does not wait for them when the
        // connection yields no more.
        spawn_detached(executor, serve_stream(std::move(*accepted), resolver, expected));
    }
}

uint32_t rtt_millis(std::chrono::nanoseconds rtt) {
    // Zero and negative estimates give 0, which also makes the unsigned cast below exact. 999,999
    // ns gives 0 and 2,500,000 ns gives 2.
    if (rtt.count() <= 0) return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(rtt.count()) / 1'000'000);
}

asio::awaitable<Result<std::shared_ptr<Tunnel>>> Tunnel::open(TunnelSession session, asio::ip::address bind,
                                                              Mode mode) {
    if (!session.connection) fatal("tunnel without a connection");
    // The connection handle is copied, so the session stays whole here: it moves into the Tunnel
    // on success and is dropped with this frame on failure.
    auto forward = co_await forward_local_at(session.connection, bind, target_byte(mode));
    if (!forward) co_return std::move(forward).error();
    co_return std::shared_ptr<Tunnel>(new Tunnel(std::move(session), std::move(*forward)));
}

// path_ is read from the member session_, which is declared first and so already filled; the
// parameter has been moved from by then.
Tunnel::Tunnel(TunnelSession session, LocalForward forward)
    : session_(std::move(session)),
      local_port_(forward.port),
      path_(session_.path),
      forward_(std::move(forward.task)) {}

Tunnel::~Tunnel() {
    disconnect();
    // The connection handle goes before what carries it.
    session_.connection.reset();
    session_.carrier.reset();
}

std::optional<std::string> Tunnel::rdp_user() const {
    if (!session_.rdp) return std::nullopt;
    return session_.rdp->user;
}

std::optional<std::string> Tunnel::rdp_pass() const {
    if (!session_.rdp) return std::nullopt;
    return session_.rdp->pass;
}

TunnelStats Tunnel::stats() const {
    const ConnectionStats figures = session_.connection->stats();
    return TunnelStats{figures.bytes_sent, figures.bytes_received, rtt_millis(figures.rtt)};
}

bool Tunnel::is_closed() const {
    bool forwarding_ended = false;
    {
        std::lock_guard lock(forward_mutex_);
        // An empty forward_ means disconnect has run, which counts as ended even before the loop
        // has taken notice.
        forwarding_ended = !forward_ || forward_->finished();
    }
    return forwarding_ended || session_.connection->is_closed();
}

void Tunnel::disconnect() {
    std::shared_ptr<ForwardTask> task;
    {
        std::lock_guard lock(forward_mutex_);
        // Moving the handle out under the lock gives it to one caller only, so repeated or
        // concurrent calls log and abort once. The abort itself runs outside the lock.
        task = std::move(forward_);
    }
    if (task) PELMORA_LOG_INFO("tunnel", "port ", local_port_, ": disconnecting (bye)");
    if (task) task->abort();
    session_.connection->close(0, "bye");
}

}  // namespace pelmora
