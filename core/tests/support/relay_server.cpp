/*
 * Runs a WebSocket relay on one io_context thread, which the test thread steers and inspects from
 * outside. accept_loop starts one serve coroutine per connection; it takes the client through TLS,
 * the HTTP request, the token check and the upgrade, then hands what it reads to forward, which
 * sends it through the partner's Peer or keeps it until the partner joins. Peers and the live set
 * are used on the server thread without a lock, while the token table and the counters are shared
 * under State::mutex. Public calls that act on a Peer therefore post to the context, and those
 * that only read take the mutex.
 */
#include "support/relay_server.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/test_ca.h"

namespace pelmora::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

// An entry of a peer's outgoing queue or of a token's waiting list. Binary and Text use `data`,
// Close uses only `code`.
struct Message {
    enum class Kind { Binary, Text, Close };
    Kind kind = Kind::Binary;
    std::vector<uint8_t> data;
    uint16_t code = 0;  // for Close
};

// One relay WebSocket; used on the server's thread only.
class Peer {
public:
    virtual ~Peer() = default;
    virtual void send(Message message) = 0;
    virtual void drop() = 0;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

// Owns the stream and its outgoing queue. Behind Peer, State can keep plain and TLS connections in
// the same containers.
template <typename Ws>
class PeerImpl final : public Peer, public std::enable_shared_from_this<PeerImpl<Ws>> {
public:
    // The arguments go straight to the stream: a socket for PlainWs, a socket and the TLS context
    // for TlsWs.
    template <typename... Args>
    explicit PeerImpl(Args&&... args) : ws(std::forward<Args>(args)...) {}

    // Messages leave one at a time, in order; a Close is the last.
    void send(Message message) override {
        // Nothing may follow a Close on a WebSocket, so later messages are dropped silently, as
        // they are after drop().
        if (closing_) return;
        if (message.kind == Message::Kind::Close) closing_ = true;
        queue_.push_back(std::move(message));
        // Beast allows one write at a time on a stream. While one is pending the message just
        // waits in the queue, and the completion handler picks it up.
        if (!writing_) write_next();
    }

    // Closing the TCP socket makes the pending read and write complete with an error, and that is
    // how serve reaches its end. No Close frame goes out.
    void drop() override {
        closing_ = true;
        beast::get_lowest_layer(ws).close();
    }

    Ws ws;

private:
    void write_next() {
        if (queue_.empty()) {
            writing_ = false;
            return;
        }
        writing_ = true;
        // Held by the completion handlers, so the stream and the queue outlive the operation even
        // if every other owner lets go.
        auto self = this->shared_from_this();
        // The buffer given to async_write points into this element and copies nothing. It stays
        // valid because push_back on a deque leaves references intact and the element is popped
        // only once the write is over.
        Message& m = queue_.front();
        if (m.kind == Message::Kind::Close) {
            ws.async_close(websocket::close_reason(m.code), [self](const beast::error_code&) {
                // `closing_` stays set after this, so the emptied queue is not filled again.
                self->queue_.clear();
                self->writing_ = false;
            });
            return;
        }
        // Text or binary is a setting of the stream, not of the write, so it is set anew for each
        // message.
        ws.binary(m.kind == Message::Kind::Binary);
        ws.async_write(asio::buffer(m.data), [self](const beast::error_code& ec, size_t) {
            self->queue_.pop_front();
            // After a failed write the rest cannot be delivered either. The read loop in serve
            // notices the broken connection and does the bookkeeping.
            if (ec) {
                self->queue_.clear();
                self->writing_ = false;
                return;
            }
            self->write_next();
        });
    }

    std::deque<Message> queue_;
    bool writing_ = false;
    bool closing_ = false;
};

// The token of an upgrade request on `path`: the value of the query parameter "t".
std::optional<std::string> token_of(std::string_view target, std::string_view path) {
    // For "/v1/relay?x=1&t=tok0a" and the path "/v1/relay", q is 9, the first 9 characters match,
    // the loop skips "x=1" and returns "tok0a". Without a '?' the substr covers the whole target
    // and the second condition rejects it.
    const size_t q = target.find('?');
    if (target.substr(0, q) != path || q == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view param = query.substr(0, amp);
        // The first "t" wins, and its value is taken as it stands, without percent-decoding.
        if (param.substr(0, 2) == "t=") return std::string(param.substr(2));
        if (amp == std::string_view::npos) break;
        query = query.substr(amp + 1);
    }
    return std::nullopt;
}

}  // namespace

struct RelayServer::State {
    // A token moves one way: granted, used (admit), connected (join), ended (leave). `used` is
    // never cleared, so a client cannot reconnect with the same token.
    struct Token {
        // Set by grant(); admit refuses an entry where it is empty.
        std::string partner;
        bool used = false;
        bool ended = false;
        std::shared_ptr<Peer> peer;   // while connected
        std::deque<Message> waiting;  // for this token, before it joined
        bool drop_on_join = false;    // drop() came before it joined
        std::vector<size_t> sizes;    // Binary messages it sent
        std::string user_agent;
        // Set when the connection's read loop ends: the code of the Close it sent, or 1001 if it
        // broke off without one.
        std::optional<uint16_t> close_code;
    };

    RelayServerOptions options;
    std::string ca_pem;
    std::unique_ptr<ssl::context> tls;  // outlives every stream (declared before the context)
    asio::io_context ioc;
    // Keeps run() going even when no operation is pending, so posted calls still get served; the
    // destructor releases it.
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    tcp::acceptor acceptor{ioc};
    uint16_t port = 0;
    std::thread thread;

    // Not held while a Peer is called: the methods copy the shared_ptr under the lock and use it
    // afterwards.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<std::string, Token> tokens;   // guarded by mutex
    std::set<std::shared_ptr<Peer>> live;  // server thread only: every connection not yet ended
    // Counts from join to leave, so connections still in a handshake and refused ones are not
    // included.
    size_t open = 0;                       // guarded by mutex
    size_t refused = 0;                    // guarded by mutex
    uint64_t next_token = 0;               // guarded by mutex
    bool stopped = false;                  // guarded by mutex: the thread's run has returned

    // Server thread. Records what `from` sent and passes it to its partner (or keeps it for
    // the partner's arrival).
    void forward(const std::string& from, Message message) {
        std::shared_ptr<Peer> to;
        {
            std::lock_guard<std::mutex> lock(mutex);
            Token& sender = tokens[from];
            if (message.kind == Message::Kind::Binary) sender.sizes.push_back(message.data.size());
            if (message.kind == Message::Kind::Close) sender.close_code = message.code;
            // This lookup may insert, which in a std::map leaves the reference `sender` valid.
            Token& partner = tokens[sender.partner];
            if (partner.peer) {
                to = partner.peer;
            } else if (!partner.ended) {
                // A Close waits here too. If one side sends 10 bytes and closes with 1000 before
                // its partner joins, the partner gets the 10 bytes on joining and then the Close.
                // For a partner that has ended, the message is discarded.
                partner.waiting.push_back(message);
            }
            changed.notify_all();
        }
        if (to) to->send(std::move(message));
    }

    // Server thread: `token` is admitted once.
    bool admit(const std::string& token, std::string user_agent) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = tokens.find(token);
        // The check and the setting of `used` share one lock, so a token is admitted once. It
        // counts as spent even if the upgrade fails later.
        if (it == tokens.end() || it->second.used || it->second.partner.empty()) {
            ++refused;
            changed.notify_all();
            return false;
        }
        it->second.used = true;
        it->second.user_agent = std::move(user_agent);
        return true;
    }

    // The client may see its upgrade accepted before this runs: what the test asked for
    // meanwhile (messages, a drop) was kept for this moment.
    void join(const std::string& token, const std::shared_ptr<Peer>& peer) {
        // Messages are taken out under the lock and sent after it. forward and send_to's posted
        // work run on this same thread, so no newer message can get ahead of the waiting ones.
        std::deque<Message> waiting;
        bool drop_now = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            Token& t = tokens[token];
            t.peer = peer;
            waiting.swap(t.waiting);
            drop_now = t.drop_on_join;
            ++open;
            changed.notify_all();
        }
        // The drop wins over waiting messages, which are discarded. `open` has already gone up;
        // the failing read in serve brings it down again through leave.
        if (drop_now) {
            peer->drop();
            return;
        }
        for (auto& m : waiting) peer->send(std::move(m));
    }

    // Undoes join, so it may run only for a connection that joined. With `ended` set and no peer,
    // later messages for this token are discarded instead of piling up.
    void leave(const std::string& token) {
        std::lock_guard<std::mutex> lock(mutex);
        Token& t = tokens[token];
        t.peer.reset();
        t.ended = true;
        --open;
        changed.notify_all();
    }

    void count_refused() {
        std::lock_guard<std::mutex> lock(mutex);
        ++refused;
        changed.notify_all();
    }

    template <typename Ws>
    asio::awaitable<void> serve(std::shared_ptr<PeerImpl<Ws>> peer) {
        // Takes the connection out of `live` on whichever co_return ends the coroutine.
        struct Forget {
            State& s;
            std::shared_ptr<Peer> peer;
            ~Forget() { s.live.erase(peer); }
        } forget{*this, peer};
        if constexpr (std::is_same_v<Ws, TlsWs>) {
            auto handshake =
                peer->ws.next_layer().async_handshake(ssl::stream_base::server, as_tuple(use_awaitable));
            auto [ec] = co_await std::move(handshake);
            // A client that rejects the certificate ends here. No request was read, so it does not
            // count as refused.
            if (ec) co_return;
        }
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        // The request is read as plain HTTP first, so that the path and token can be checked and a
        // 403 sent before any WebSocket exists.
        auto read_request = http::async_read(peer->ws.next_layer(), buffer, request, as_tuple(use_awaitable));
        auto [read_ec, read_n] = co_await std::move(read_request);
        if (read_ec) co_return;
        const auto token = token_of(request.target(), options.path);
        // The order matters: admit spends the token, so it runs only for a real upgrade request on
        // the right path.
        const bool admitted = websocket::is_upgrade(request) && token &&
                              admit(*token, std::string(request[http::field::user_agent]));
        if (!admitted) {
            // admit counts the tokens it refuses itself; this covers requests that did not get
            // that far, so each refusal is counted once.
            if (!token || !websocket::is_upgrade(request)) count_refused();
            http::response<http::string_body> refusal{http::status::forbidden, request.version()};
            refusal.body() = "refused";
            refusal.prepare_payload();
            auto write = http::async_write(peer->ws.next_layer(), refusal, as_tuple(use_awaitable));
            (void)co_await std::move(write);
            peer->drop();
            co_return;
        }
        // Set before the accept so that its time limits cover the upgrade handshake as well as
        // closing and idle time.
        peer->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        auto accept = peer->ws.async_accept(request, as_tuple(use_awaitable));
        auto [accept_ec] = co_await std::move(accept);
        if (accept_ec) {
            std::lock_guard<std::mutex> lock(mutex);
            // The token can never join now, so forward and send_to stop keeping messages for it.
            tokens[*token].ended = true;
            co_return;
        }
        join(*token, peer);
        for (;;) {
            beast::flat_buffer message;
            auto read = peer->ws.async_read(message, as_tuple(use_awaitable));
            auto [ec, n] = co_await std::move(read);
            // The client sent a Close; its code is passed on to the partner.
            if (ec == websocket::error::closed) {
                forward(*token,
                        Message{Message::Kind::Close, {}, static_cast<uint16_t>(peer->ws.reason().code)});
                break;
            }
            if (ec) {
                // Every other end, such as a lost connection or drop(), reaches the partner as a
                // Close with 1001.
                forward(*token, Message{Message::Kind::Close, {}, websocket::close_code::going_away});
                break;
            }
            if (!peer->ws.got_binary()) continue;
            const auto data = message.cdata();
            // A flat_buffer keeps the message in one contiguous block, so pointer and size cover
            // all of it.
            const auto* bytes = static_cast<const uint8_t*>(data.data());
            forward(*token,
                    Message{Message::Kind::Binary, std::vector<uint8_t>(bytes, bytes + data.size()), 0});
        }
        // Runs right after the Close was forwarded, with no suspension between. When the partner's
        // own read loop then ends, forward finds this token ended and sends nothing back.
        leave(*token);
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto accept = acceptor.async_accept(as_tuple(use_awaitable));
            auto [ec, socket] = co_await std::move(accept);
            // Closing the acceptor in shut_down makes the accept fail, which ends the loop.
            if (ec) co_return;
            boost::system::error_code nodelay_ec;
            // Small messages go out without waiting to be combined. A failure is ignored because
            // the relay works without the option.
            socket.set_option(tcp::no_delay(true), nodelay_ec);
            if (tls) {
                auto peer = std::make_shared<PeerImpl<TlsWs>>(std::move(socket), *tls);
                // Registered before serve starts, so shut_down also reaches connections that are
                // still in their handshake.
                live.insert(peer);
                asio::co_spawn(ioc, serve<TlsWs>(peer), asio::detached);
            } else {
                auto peer = std::make_shared<PeerImpl<PlainWs>>(std::move(socket));
                live.insert(peer);
                asio::co_spawn(ioc, serve<PlainWs>(peer), asio::detached);
            }
        }
    }

    // Server thread: ends everything so that the context runs out of work.
    void shut_down() {
        beast::error_code ec;
        acceptor.close(ec);
        // Closing a socket only queues the handlers of its pending operations. No serve coroutine
        // resumes inside this loop, so none erases from `live` while it is iterated.
        for (const auto& peer : live) peer->drop();
        live.clear();
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& [name, token] : tokens) token.peer.reset();
    }
};

// Everything is set up before the thread starts and so needs no lock. The socket already listens
// when the constructor returns, so a client may connect at once.
RelayServer::RelayServer(RelayServerOptions options) : state_(std::make_shared<State>()) {
    State& s = *state_;
    s.options = std::move(options);
    if (s.options.tls) {
        // The certificate names localhost only, so a client that connects by address must fail
        // the name check.
        const TestCa ca;
        const ServerCertificate server = ca.issue({"localhost"}, {});
        s.ca_pem = ca.cert_pem();
        s.tls = std::make_unique<ssl::context>(ssl::context::tls_server);
        s.tls->use_certificate_chain(asio::buffer(server.cert_pem));
        s.tls->use_private_key(asio::buffer(server.key_pem), ssl::context::pem);
    }
    const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
    s.acceptor.open(where.protocol());
    s.acceptor.bind(where);
    s.acceptor.listen();
    // Binding to port 0 lets the system choose; the real number is known only after the bind.
    s.port = s.acceptor.local_endpoint().port();
    asio::co_spawn(s.ioc, s.accept_loop(), asio::detached);
    // Capturing by reference works because the destructor joins this thread before the state is
    // released.
    s.thread = std::thread([&s] {
        s.ioc.run();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.stopped = true;
        s.changed.notify_all();
    });
}

RelayServer::~RelayServer() {
    State& s = *state_;
    // The acceptor and `live` belong to the server thread, so the shutdown runs there. It is
    // posted before the guard is released, so run() cannot finish without it.
    asio::post(s.ioc, [&s] { s.shut_down(); });
    s.work.reset();
    // What the shutdown ended finishes by itself; a close still waiting on its time-out is cut.
    {
        // join() has no time limit, so the wait is on `stopped`, set once run() has returned.
        // After 2 seconds stop() makes run() return with operations still pending.
        std::unique_lock<std::mutex> lock(s.mutex);
        if (!s.changed.wait_for(lock, std::chrono::seconds(2), [&] { return s.stopped; })) s.ioc.stop();
    }
    // The lock must be gone by now: the thread takes the mutex to set `stopped` and would
    // otherwise never finish.
    s.thread.join();
}

// Fixed by the constructor, so it is read without the lock.
uint16_t RelayServer::port() const { return state_->port; }

std::string RelayServer::url() const {
    return url_with_host(state_->options.tls ? "localhost" : "127.0.0.1");
}

std::string RelayServer::url_with_host(std::string_view host) const {
    return std::string(state_->options.tls ? "wss://" : "ws://") + std::string(host) + ":" +
           std::to_string(state_->port) + state_->options.path;
}

std::string RelayServer::ca_pem() const { return state_->ca_pem; }

// The first call returns "tok0a" and "tok0b", the second "tok1a" and "tok1b". url() takes no lock
// and can be called with the mutex held.
RelayServer::Grant RelayServer::grant() {
    State& s = *state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    const uint64_t n = s.next_token++;
    Grant g{url(), "tok" + std::to_string(n) + "a", "tok" + std::to_string(n) + "b"};
    s.tokens[g.first].partner = g.second;
    s.tokens[g.second].partner = g.first;
    return g;
}

size_t RelayServer::open_connections() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->open;
}

// The count must equal `n` when the waiting thread looks, so a value that is passed through
// briefly can be missed. Returns false on time-out.
bool RelayServer::wait_open_connections(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->open == n; });
}

// Satisfied by `n` or more. An unknown token is not an error; the wait simply runs into the
// time-out.
bool RelayServer::wait_binary_messages(const std::string& token, size_t n,
                                       std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] {
        auto it = state_->tokens.find(token);
        return it != state_->tokens.end() && it->second.sizes.size() >= n;
    });
}

std::vector<size_t> RelayServer::binary_sizes(const std::string& token) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->tokens.find(token);
    return it == state_->tokens.end() ? std::vector<size_t>{} : it->second.sizes;
}

// Known from admission on, thus before the connection counts as open; empty for an unknown token.
std::string RelayServer::user_agent(const std::string& token) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->tokens.find(token);
    return it == state_->tokens.end() ? std::string{} : it->second.user_agent;
}

std::optional<uint16_t> RelayServer::close_code(const std::string& token) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->tokens.find(token);
    return it == state_->tokens.end() ? std::nullopt : it->second.close_code;
}

size_t RelayServer::refused_upgrades() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->refused;
}

// Returns before the drop has happened; wait_open_connections shows when it has.
void RelayServer::drop(const std::string& token) {
    State& s = *state_;
    asio::post(s.ioc, [&s, token] {
        std::shared_ptr<Peer> peer;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            auto it = s.tokens.find(token);
            if (it == s.tokens.end()) return;
            // Read by join. For a token that has already ended the flag has no effect, since it
            // cannot join again.
            if (!it->second.peer) it->second.drop_on_join = true;
            peer = it->second.peer;
        }
        if (peer) peer->drop();
    });
}

void RelayServer::send_to(const std::string& token, bool binary, std::vector<uint8_t> payload) {
    State& s = *state_;
    asio::post(s.ioc, [&s, token, binary, payload = std::move(payload)]() mutable {
        Message message{binary ? Message::Kind::Binary : Message::Kind::Text, std::move(payload), 0};
        std::shared_ptr<Peer> peer;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            auto it = s.tokens.find(token);
            if (it == s.tokens.end() || it->second.ended) return;
            if (!it->second.peer) {
                // Goes behind what the partner has already sent for this token, and join keeps
                // that order.
                it->second.waiting.push_back(std::move(message));
                return;
            }
            peer = it->second.peer;
        }
        peer->send(std::move(message));
    });
}

}  // namespace pelmora::test
