#include "support/abrupt_close_server.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <list>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace pelmora::test {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// A server's Close frame (unmasked) with a code and a reason.
std::vector<uint8_t> close_frame(uint16_t code, const std::string& reason) {
    if (reason.size() > 123) throw std::invalid_argument("a Close reason has at most 123 bytes");
    std::vector<uint8_t> frame(4 + reason.size());
    frame[0] = 0x88;
    frame[1] = static_cast<uint8_t>(2 + reason.size());
    frame[2] = static_cast<uint8_t>(code >> 8);
    frame[3] = static_cast<uint8_t>(code);
    std::copy(reason.begin(), reason.end(), frame.begin() + 4);
    return frame;
}

}  // namespace

struct AbruptCloseServer::State {
    explicit State(AbruptCloseScript s) : script(std::move(s)), acceptor(io) {}

    const AbruptCloseScript script;
    asio::io_context io;
    tcp::acceptor acceptor;
    std::thread thread;
    std::promise<void> ran;  // set once the thread's run has returned
    uint16_t port = 0;
    std::atomic<size_t> closes{0};
    std::atomic<size_t> resets{0};
    // Service thread only:
    bool released = false;
    std::list<asio::steady_timer*> holds;  // the timers of the connections being held

    // Service thread only: the connections held now end, and later ones are not held.
    void let_go() {
        released = true;
        for (asio::steady_timer* hold : holds) hold->cancel();
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        websocket::stream<tcp::socket> ws(std::move(socket));
        auto [accept_error] = co_await ws.async_accept(kNoThrow);
        if (accept_error) co_return;
        for (const std::string& text : script.texts) {
            ws.text(true);
            auto [ec, n] = co_await ws.async_write(asio::buffer(text), kNoThrow);
            if (ec) co_return;
        }
        for (const std::vector<uint8_t>& binary : script.binaries) {
            ws.binary(true);
            auto [ec, n] = co_await ws.async_write(asio::buffer(binary), kNoThrow);
            if (ec) co_return;
        }
        // The Close goes out as raw bytes: the WebSocket layer would wait for the answer.
        const std::vector<uint8_t> frame = close_frame(script.close_code, script.close_reason);
        auto [close_error, n] = co_await asio::async_write(ws.next_layer(), asio::buffer(frame), kNoThrow);
        if (close_error) co_return;
        ++closes;
        if (!released) {
            asio::steady_timer hold(io, script.hold);
            auto it = holds.insert(holds.end(), &hold);
            (void)co_await hold.async_wait(kNoThrow);
            holds.erase(it);
        }
        // A linger time of zero makes the close a reset.
        boost::system::error_code ignored;
        ws.next_layer().set_option(asio::socket_base::linger(true, 0), ignored);
        ws.next_layer().close(ignored);
        ++resets;
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
            if (ec) co_return;
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }
};

AbruptCloseServer::AbruptCloseServer(AbruptCloseScript script)
    : state_(std::make_shared<State>(std::move(script))) {
    const tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(loopback.protocol());
    state_->acceptor.bind(loopback);
    state_->acceptor.listen();
    state_->port = state_->acceptor.local_endpoint().port();
    asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
    state_->thread = std::thread([state = state_] {
        state->io.run();
        state->ran.set_value();
    });
}

AbruptCloseServer::~AbruptCloseServer() {
    // The connections let go and the acceptor closed, every coroutine ends by itself and the
    // run returns: a coroutine still suspended when its io_context goes is never freed (Asio
    // can only post its frame's destruction, and nothing runs it then). One that does not end
    // within the bound (a client that never sent its upgrade) is dropped with the run.
    // The task holds the state by its address, as release()'s does.
    std::future<void> ran = state_->ran.get_future();
    asio::post(state_->io, [state = state_.get()] {
        state->let_go();
        boost::system::error_code ignored;
        state->acceptor.close(ignored);
    });
    if (ran.wait_for(std::chrono::seconds(2)) != std::future_status::ready) state_->io.stop();
    state_->thread.join();
}

std::string AbruptCloseServer::url(const std::string& path) const {
    return "ws://127.0.0.1:" + std::to_string(state_->port) + path;
}

// The task holds the state by its address: a task still queued when the destructor stops the
// service would otherwise own the context that holds it, and neither would ever be freed.
void AbruptCloseServer::release() {
    asio::post(state_->io, [state = state_.get()] { state->let_go(); });
}

size_t AbruptCloseServer::closes_sent() const { return state_->closes.load(); }

size_t AbruptCloseServer::resets() const { return state_->resets.load(); }

}  // namespace pelmora::test
