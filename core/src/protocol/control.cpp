#include "protocol/control.h"

#include <array>
#include <span>

#include <sodium.h>

#include "base/codec.h"
#include "protocol/control_crypto.h"
#include "protocol/spake2.h"
#include "runtime/with_timeout.h"

namespace pelmora {

namespace {

// In the order of the cases of `Frame::Case`.
constexpr std::array<std::string_view, 6> kFrameTags = {
    "client-hello", "hello", "pake", "confirm", "ready", "deny",
};
static_assert(std::variant_size_v<Frame::Case> == kFrameTags.size());

using F = JsonField;

// ---- Reading, one function per case ----

Result<void> read_case(const JsonValue& value, Frame::ClientHello& out) {
    return read_record(value, "ClientHello", {F::required("v", out.v)});
}

Result<void> read_case(const JsonValue& value, Frame::Hello& out) {
    return read_record(value, "Hello",
                       {
                           F::required("v", out.v),
                           F::required("password", out.password),
                           F::required("modes", out.modes),
                       });
}

Result<void> read_case(const JsonValue& value, Frame::Pake& out) {
    return read_record(value, "Pake", {F::required("msg", out.msg)});
}

Result<void> read_case(const JsonValue& value, Frame::Confirm& out) {
    return read_record(value, "Confirm", {F::required("mac", out.mac)});
}

Result<void> read_case(const JsonValue& value, Frame::Ready& out) {
    return read_record(value, "Ready", {F::optional("rdp", out.rdp)});
}

Result<void> read_case(const JsonValue& value, Frame::Deny& out) {
    return read_record(value, "Deny", {F::required("reason", out.reason)});
}

template <typename Case>
Result<Frame> read_as(const JsonValue& value) {
    Case result;
    if (auto read = read_case(value, result); !read) return std::move(read).error();
    return Frame(std::move(result));
}

// ---- Writing, one function per case ----

void write_case(JsonWriter& w, const Frame::ClientHello& f) { w.key("v").integer(f.v); }

void write_case(JsonWriter& w, const Frame::Hello& f) {
    w.key("v").integer(f.v);
    w.key("password").boolean(f.password);
    w.key("modes").begin_array();
    for (Mode mode : f.modes) w.string(mode_name(mode));
    w.end_array();
}

void write_case(JsonWriter& w, const Frame::Pake& f) { w.key("msg").string(f.msg); }

void write_case(JsonWriter& w, const Frame::Confirm& f) { w.key("mac").string(f.mac); }

void write_case(JsonWriter& w, const Frame::Ready& f) {
    w.key("rdp");
    if (!f.rdp) {
        w.null();
        return;
    }
    w.begin_object();
    w.key("user").string(f.rdp->user);
    w.key("pass").string(f.rdp->pass);
    w.end_object();
}

void write_case(JsonWriter& w, const Frame::Deny& f) { w.key("reason").string(f.reason); }

}  // namespace

std::string_view Frame::tag() const { return kFrameTags[value.index()]; }

std::string frame_to_json(const Frame& frame) {
    JsonWriter w(128);
    w.begin_object();
    w.key("t").string(frame.tag());
    std::visit([&w](const auto& f) { write_case(w, f); }, frame.value);
    w.end_object();
    return std::move(w).take();
}

Result<Frame> parse_frame(std::string_view body) {
    using Reader = Result<Frame> (*)(const JsonValue&);
    static constexpr std::array<Reader, kFrameTags.size()> kReaders = {
        read_as<Frame::ClientHello>, read_as<Frame::Hello>, read_as<Frame::Pake>,
        read_as<Frame::Confirm>,     read_as<Frame::Ready>, read_as<Frame::Deny>,
    };
    auto value = parse_json(body);
    if (!value) return std::move(value).error();
    auto tag = read_tag(*value, "t", kFrameTags, "Frame");
    if (!tag) return std::move(tag).error();
    return kReaders[*tag](*value);
}

Result<void> read_json(const JsonValue& value, RdpCredentials& out) {
    return read_record(value, "RdpCredentials",
                       {
                           F::required("user", out.user),
                           F::required("pass", out.pass),
                       });
}

// ---- Frames on a stream ----

namespace {

constexpr size_t kPrefixLen = 4;

// A write error keeps the stream's own text; one without a text gets a plain description.
CoreError write_error(const CoreError& error) {
    return CoreError::io(error.has_text() ? error.text() : "stream closed");
}

}  // namespace

boost::asio::awaitable<Result<Frame>> read_frame(ByteReader& receive) {
    std::array<uint8_t, kPrefixLen> prefix{};
    Result<size_t> got = co_await receive.read_exact(prefix);
    // The stream's own fault is of no use to the handshake: it just ended.
    if (!got || *got != prefix.size()) co_return CoreError::closed();
    const uint32_t length = (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) |
                            (uint32_t{prefix[2]} << 8) | uint32_t{prefix[3]};
    // Checked before any buffer exists, so a peer cannot make us reserve more.
    if (length > MAX_FRAME_LEN) co_return CoreError::protocol("control frame too large");
    std::vector<uint8_t> body(length);
    if (length > 0) {
        got = co_await receive.read_exact(body);
        if (!got || *got != body.size()) co_return CoreError::closed();
    }
    co_return parse_frame(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

boost::asio::awaitable<Result<void>> write_frame(ByteWriter& send, const Frame& frame) {
    const std::string body = frame_to_json(frame);
    const auto length = static_cast<uint32_t>(body.size());
    const std::array<uint8_t, kPrefixLen> prefix = {
        static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
        static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    if (auto sent = co_await send.write_all(prefix); !sent) co_return write_error(sent.error());
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    if (auto sent = co_await send.write_all(bytes); !sent) co_return write_error(sent.error());
    co_return success();
}

// ---- Handshake ----

namespace {

using boost::asio::awaitable;

// GCC 12 destroys a temporary built from another temporary inside a co_await expression at
// the wrong address, so every frame sent below is a named object first.
// What the side does with a Deny where it awaits another frame.
enum class OnDeny : uint8_t {
    Obey,    // the client: the host's reason becomes the error
    Refuse,  // the host: a client never denies, so it is an unexpected frame
};

// The next frame, which must be a `T`; otherwise Protocol `expected`.
template <typename T>
awaitable<Result<T>> read_expected(ByteReader& receive, std::string_view expected, OnDeny on_deny) {
    Result<Frame> frame = co_await read_frame(receive);
    if (!frame) co_return std::move(frame).error();
    if (T* wanted = frame->get_if<T>()) co_return std::move(*wanted);
    if (const auto* refusal = frame->get_if<Frame::Deny>(); refusal && on_deny == OnDeny::Obey) {
        co_return deny_error(refusal->reason);
    }
    co_return CoreError::protocol(std::string(expected));
}

// Sends a Deny and answers `error`, or the write's error when the Deny cannot be sent.
awaitable<CoreError> deny(ByteWriter& send, std::string_view reason, CoreError error) {
    const Frame frame = Frame::Deny{std::string(reason)};
    if (auto sent = co_await write_frame(send, frame); !sent) {
        co_return std::move(sent).error();
    }
    co_return error;
}

// The shared key K, wiped when the exchange is over whichever way it ends.
class SessionKey {
public:
    explicit SessionKey(const Spake2Key& key) : key_(key) {}
    SessionKey(const SessionKey&) = delete;
    SessionKey& operator=(const SessionKey&) = delete;
    ~SessionKey() { sodium_memzero(key_.data(), key_.size()); }

    [[nodiscard]] std::span<const uint8_t> bytes() const { return key_; }

private:
    Spake2Key key_;
};

// Finishes SPAKE2; the library's own reason for a refusal is of no use to the peer.
Result<Spake2Key> finish(Spake2State state, std::span<const uint8_t> peer_message) {
    Result<Spake2Key> key = spake2_finish(std::move(state), peer_message);
    if (!key) return CoreError::protocol("pake");
    return key;
}

// The client's password exchange, from its Pake to the host's Confirm.
awaitable<Result<void>> client_prove_password(ByteWriter& send, ByteReader& receive,
                                              const std::string& own_id, const std::string& peer_id,
                                              const std::string& password) {
    Spake2Start start = spake2_start(Spake2Role::A, password, own_id, peer_id);
    const Spake2Message client_message = start.message;
    const Frame own_pake = Frame::Pake{base64url_encode(client_message)};
    if (auto sent = co_await write_frame(send, own_pake); !sent) {
        co_return std::move(sent).error();
    }

    Result<Frame::Pake> pake = co_await read_expected<Frame::Pake>(receive, "expected pake", OnDeny::Obey);
    if (!pake) co_return std::move(pake).error();
    Result<std::vector<uint8_t>> host_message = unb64(pake->msg);
    if (!host_message) co_return std::move(host_message).error();
    Result<Spake2Key> finished = finish(std::move(start.state), *host_message);
    if (!finished) co_return std::move(finished).error();
    const SessionKey key(*finished);
    sodium_memzero(finished->data(), finished->size());

    const ConfirmMac mac = confirm_mac(key.bytes(), CLIENT_CONFIRM_LABEL, client_message, *host_message);
    const Frame own_confirm = Frame::Confirm{base64url_encode(mac)};
    if (auto sent = co_await write_frame(send, own_confirm); !sent) {
        co_return std::move(sent).error();
    }

    Result<Frame::Confirm> confirm =
        co_await read_expected<Frame::Confirm>(receive, "expected confirm", OnDeny::Obey);
    if (!confirm) co_return std::move(confirm).error();
    Result<std::vector<uint8_t>> host_mac = unb64(confirm->mac);
    if (!host_mac) co_return std::move(host_mac).error();
    if (!verify_mac(key.bytes(), HOST_CONFIRM_LABEL, client_message, *host_message, *host_mac)) {
        co_return CoreError::peer_auth();
    }
    co_return success();
}

// The host's password exchange, from the client's Pake to the host's Confirm. `attempt` is
// the lockout attempt that a proven password clears.
awaitable<Result<void>> host_prove_password(ByteWriter& send, ByteReader& receive,
                                            const std::string& client_id, const std::string& own_id,
                                            const std::string& password, Lockout& lockout, uint64_t attempt) {
    Result<Frame::Pake> pake = co_await read_expected<Frame::Pake>(receive, "expected pake", OnDeny::Refuse);
    if (!pake) co_return std::move(pake).error();
    Result<std::vector<uint8_t>> client_message = unb64(pake->msg);
    if (!client_message) co_return std::move(client_message).error();

    Spake2Start start = spake2_start(Spake2Role::B, password, client_id, own_id);
    const Spake2Message host_message = start.message;
    const Frame own_pake = Frame::Pake{base64url_encode(host_message)};
    if (auto sent = co_await write_frame(send, own_pake); !sent) {
        co_return std::move(sent).error();
    }
    Result<Spake2Key> finished = finish(std::move(start.state), *client_message);
    if (!finished) co_return std::move(finished).error();
    const SessionKey key(*finished);
    sodium_memzero(finished->data(), finished->size());

    Result<Frame::Confirm> confirm =
        co_await read_expected<Frame::Confirm>(receive, "expected confirm", OnDeny::Refuse);
    if (!confirm) co_return std::move(confirm).error();
    Result<std::vector<uint8_t>> client_mac = unb64(confirm->mac);
    if (!client_mac) co_return std::move(client_mac).error();
    if (!verify_mac(key.bytes(), CLIENT_CONFIRM_LABEL, *client_message, host_message, *client_mac)) {
        // The attempt stays recorded as failed; the host never sends its own MAC.
        co_return co_await deny(send, "bad-password", CoreError::bad_password());
    }
    lockout.succeeded(attempt);
    const ConfirmMac mac = confirm_mac(key.bytes(), HOST_CONFIRM_LABEL, *client_message, host_message);
    const Frame own_confirm = Frame::Confirm{base64url_encode(mac)};
    co_return co_await write_frame(send, own_confirm);
}

}  // namespace

CoreError deny_error(std::string_view reason) {
    if (reason == "busy") return CoreError::host_busy();
    if (reason == "locked") return CoreError::locked();
    if (reason == "bad-password") return CoreError::bad_password();
    return CoreError::rejected(std::string(reason));
}

Result<std::vector<uint8_t>> unb64(std::string_view text) { return base64url_decode(text); }

awaitable<Result<std::optional<RdpCredentials>>> client_handshake(ByteWriter& send, ByteReader& receive,
                                                                  std::string own_id, std::string peer_id,
                                                                  std::optional<std::string> password) {
    const Frame client_hello = Frame::ClientHello{.v = kProtocolVersion};
    if (auto sent = co_await write_frame(send, client_hello); !sent) {
        co_return std::move(sent).error();
    }
    // The host's version and modes are not examined.
    Result<Frame::Hello> hello =
        co_await read_expected<Frame::Hello>(receive, "expected hello", OnDeny::Obey);
    if (!hello) co_return std::move(hello).error();
    if (hello->password) {
        const std::string secret = password.value_or(std::string());
        Result<void> proven = co_await client_prove_password(send, receive, own_id, peer_id, secret);
        if (!proven) co_return std::move(proven).error();
    }
    Result<Frame::Ready> ready =
        co_await read_expected<Frame::Ready>(receive, "expected ready", OnDeny::Obey);
    if (!ready) co_return std::move(ready).error();
    co_return std::move(ready->rdp);
}

awaitable<Result<void>> host_handshake(ByteWriter& send, ByteReader& receive, std::string client_id,
                                       std::string own_id, Mode requested, std::vector<Mode> allowed,
                                       HostPolicy policy) {
    Result<Frame> first = co_await read_frame(receive);
    if (!first) co_return std::move(first).error();
    const auto* client_hello = first->get_if<Frame::ClientHello>();
    if (client_hello == nullptr || client_hello->v != kProtocolVersion) {
        co_return CoreError::protocol("expected client-hello");
    }

    // Only the shared screen can be taken; a desktop session is never busy.
    if (requested == Mode::Share && policy.busy && policy.busy()) {
        co_return co_await deny(send, "busy", CoreError::host_busy());
    }

    std::optional<uint64_t> attempt;
    if (policy.password) {
        if (!policy.lockout) fatal("lockout");
        Result<uint64_t> begun = policy.lockout->try_begin();
        if (!begun) co_return co_await deny(send, "locked", CoreError::locked());
        attempt = *begun;
    }

    const Frame hello = Frame::Hello{
        .v = kProtocolVersion, .password = policy.password.has_value(), .modes = std::move(allowed)};
    if (auto sent = co_await write_frame(send, hello); !sent) {
        co_return std::move(sent).error();
    }

    if (policy.password) {
        Result<void> proven = co_await host_prove_password(send, receive, client_id, own_id, *policy.password,
                                                           *policy.lockout, *attempt);
        if (!proven) co_return proven;
    }

    std::optional<RdpCredentials> credentials;
    if (requested == Mode::Share && policy.credentials) credentials = policy.credentials();
    const Frame ready = Frame::Ready{std::move(credentials)};
    // The client refuses a frame over the limit: handing it out would report success for a
    // sign-in that never arrives.
    if (frame_to_json(ready).size() > MAX_FRAME_LEN) {
        co_return CoreError::protocol("rdp credentials too large");
    }
    co_return co_await write_frame(send, ready);
}

namespace {

// Reads and drops whatever the client still sends until its side ends or breaks.
awaitable<void> drain_until_end(ByteReader& receive) {
    std::array<uint8_t, 256> sink{};
    // Bounded by the caller's time limit.
    while (true) {
        Result<size_t> got = co_await receive.read_some(sink);
        if (!got || *got == 0) co_return;
    }
}

}  // namespace

awaitable<Result<void>> host_control(ByteWriter& send, ByteReader& receive, std::string client_id,
                                     std::string own_id, Mode requested, std::vector<Mode> allowed,
                                     HostPolicy policy) {
    Result<void> shaken = co_await host_handshake(send, receive, std::move(client_id), std::move(own_id),
                                                  requested, std::move(allowed), std::move(policy));
    if (shaken) co_return shaken;
    // Finishing delivers a deny already written; the client then goes away.
    (void)co_await send.finish();
    (void)co_await with_timeout(HOST_LINGER, drain_until_end(receive));
    co_return shaken;
}

}  // namespace pelmora
