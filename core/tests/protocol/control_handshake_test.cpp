/*
 * Checks the control handshake: client_handshake and host_control against each other, then each
 * real side against a scripted peer that can spoil one chosen step. Both ends sit on an in-memory
 * duplex whose writers cut the data into small pieces and log it. Every run goes through run_both,
 * which waits for both sides under one time limit. Tests then compare the two results, the tags of
 * the frames sent, and the attempts left in the host's Lockout. An End moves into its coroutine,
 * so logs and lockouts that are checked afterwards are held through shared pointers.
 */
#include "protocol/control.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/codec.h"
#include "protocol/control_crypto.h"
#include "protocol/spake2.h"
#include "runtime/byte_stream.h"
#include "support/async_test.h"

namespace pelmora {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using test::kPatience;
using Bytes = std::vector<uint8_t>;
using Credentials = std::optional<RdpCredentials>;

// Real and scripted sides pass the two ids in the same order, client first, to the handshake and
// to spake2_start. Both ends must name the same pair for the keys to agree.
const std::string kClientId = "c4nxq7y2bz3mfh5kw6dq2e7rla";
const std::string kHostId = "h7d2mq4zkw5xn3rb6yf2aj4tce";
// The password the hosts here use unless a case says otherwise. The wrong ones include near
// misses, "hunter23" and "hunter2", so a comparison of just a prefix would be noticed.
const std::string kPassword = "hunter22";

// Every frame in `bytes` as it went over the stream, up to the first incomplete or bad one.
std::vector<Frame> frames_in(const Bytes& bytes) {
    // Works on a finished log, so an incomplete frame at the end simply stops the loop and the
    // frames before it are still returned.
    std::vector<Frame> frames;
    size_t at = 0;
    while (bytes.size() - at >= 4) {
        // Each byte is widened before the shift. Left as uint8_t it would be promoted to int, and
        // a first byte of 0x80 or more shifted by 24 would not fit. For 00 00 00 1a the result is
        // 26.
        const size_t length = (size_t{bytes[at]} << 24) | (size_t{bytes[at + 1]} << 16) |
                              (size_t{bytes[at + 2]} << 8) | size_t{bytes[at + 3]};
        // The loop condition guarantees four bytes, so the subtraction cannot wrap. The length is
        // checked against what is left before the body is touched.
        if (length > MAX_FRAME_LEN || bytes.size() - at - 4 < length) break;
        auto frame =
            parse_frame(std::string_view(reinterpret_cast<const char*>(bytes.data() + at + 4), length));
        if (!frame) break;
        frames.push_back(std::move(*frame));
        // Steps over prefix and body to the next prefix. `at` cannot pass the end, since the
        // length was checked above.
        at += 4 + length;
    }
    return frames;
}

// Reduces a log to its sequence of tags, which is what most expectations compare.
std::vector<std::string> tags_in(const Bytes& bytes) {
    std::vector<std::string> tags;
    for (const Frame& f : frames_in(bytes)) tags.emplace_back(f.tag());
    return tags;
}

// Hands each write to the stream in pieces of `chunk` bytes, so the peer's reader meets
// frames cut at every place, and keeps a copy of everything written.
class ChunkingWriter final : public ByteWriter {
public:
    // Owns the inner writer and shares the log, which outlives this object when the End is
    // dropped. `chunk` must not be 0, or the loop in write_all would never move on.
    ChunkingWriter(std::unique_ptr<ByteWriter> inner, size_t chunk, std::shared_ptr<Bytes> log)
        : inner_(std::move(inner)), chunk_(chunk), log_(std::move(log)) {}

    // A write of 26 bytes with a chunk of 7 becomes inner writes of 7, 7, 7 and 5. Empty data
    // makes no inner write at all.
    awaitable<Result<void>> write_all(std::span<const uint8_t> data) override {
        for (size_t at = 0; at < data.size(); at += chunk_) {
            const auto piece = data.subspan(at, std::min(chunk_, data.size() - at));
            Result<void> written = co_await inner_->write_all(piece);
            // Ends at the first failed piece. Pieces are logged after they were accepted, so the
            // log holds nothing the stream refused.
            if (!written) co_return written;
            log_->insert(log_->end(), piece.begin(), piece.end());
        }
        co_return success();
    }
    awaitable<Result<void>> finish() override { return inner_->finish(); }

private:
    std::unique_ptr<ByteWriter> inner_;
    size_t chunk_;
    std::shared_ptr<Bytes> log_;
};

// One end of a duplex whose writes are cut into chunks and logged.
struct End {
    // Both pointers are the End's own. Tests pass the End by value into one coroutine, which then
    // decides when this side disappears.
    std::unique_ptr<ByteReader> reader;
    std::unique_ptr<ByteWriter> writer;
    // Shared with the ChunkingWriter and with the test, so it can be read after drop() has
    // destroyed the writer.
    std::shared_ptr<Bytes> written = std::make_shared<Bytes>();

    // The client and the host drop their ends when they are done, as the peer link does.
    void drop() {
        reader.reset();
        writer.reset();
    }
};

// The chunk applies to both directions. Each End gets its own log, so what the client sent and
// what the host sent can be checked apart.
std::pair<End, End> chunked_duplex(size_t chunk) {
    auto [a, b] = memory_duplex(8);
    // The writer starts empty because the ChunkingWriter needs the End's log, which exists once
    // the End has been built.
    End client{std::move(a.reader), nullptr};
    End host{std::move(b.reader), nullptr};
    client.writer = std::make_unique<ChunkingWriter>(std::move(a.writer), chunk, client.written);
    host.writer = std::make_unique<ChunkingWriter>(std::move(b.writer), chunk, host.written);
    return {std::move(client), std::move(host)};
}

// Runs both sides to their end and hands back both outcomes. The optional wrappers are for
// the parallel wait, which needs results that can be made empty.
template <typename A, typename B>
std::optional<std::tuple<std::optional<A>, std::optional<B>>> run_both(awaitable<std::optional<A>> a,
                                                                       awaitable<std::optional<B>> b) {
    // There are two layers of optional: the outer one is empty when the time ran out, the inner
    // ones belong to the parallel wait. Tests check the outer one first.
    return test::run_for(
        kPatience,
        [](awaitable<std::optional<A>> a,
           awaitable<std::optional<B>> b) -> awaitable<std::tuple<std::optional<A>, std::optional<B>>> {
            // The wait ends when both sides are done. A handshake error is a returned value, not
            // an exception, so one side failing does not cancel the other and both results can be
            // compared.
            auto both = std::move(a) && std::move(b);
            co_return co_await std::move(both);
        }(std::move(a), std::move(b)));
}

// The End is taken by value, so the coroutine keeps the streams alive for the whole handshake.
awaitable<std::optional<Result<Credentials>>> real_client(End end, std::optional<std::string> password) {
    Result<Credentials> result =
        co_await client_handshake(*end.writer, *end.reader, kClientId, kHostId, std::move(password));
    // Comes after the handshake, which uses the streams by reference. Dropping them tells a host
    // that waits for the client to leave that it is gone.
    end.drop();
    co_return std::move(result);
}

// What the host is asked for and how it may answer. By default a session is requested and both
// modes are allowed, so most cases need to set just the policy.
struct HostSide {
    Mode requested = Mode::Session;
    std::vector<Mode> allowed = {Mode::Session, Mode::Share};
    HostPolicy policy;
};

// Takes its own copy of the settings and can therefore move them into host_control. The copy still
// shares the caller's lockout, which is how tests read the attempts afterwards.
awaitable<std::optional<Result<void>>> real_host(End end, HostSide host) {
    Result<void> result = co_await host_control(*end.writer, *end.reader, kClientId, kHostId, host.requested,
                                                std::move(host.allowed), std::move(host.policy));
    // The client may still be waiting for a frame after the host failed; with the host's streams
    // gone it comes to an end as well.
    end.drop();
    co_return std::move(result);
}

// Makes success and failure comparable as text, so a failed check prints both outcomes in words.
std::string describe(const std::optional<CoreError>& e) { return e ? e->describe() : "success"; }

// Drops the value and keeps the error. This lets a Result of credentials and a Result of void go
// through the same comparison.
template <typename T>
std::optional<CoreError> error_of(const Result<T>& r) {
    if (r.ok()) return std::nullopt;
    return r.error();
}

// ---- Both real sides against each other ----

HostPolicy policy(std::optional<std::string> password, std::function<bool()> busy = {},
                  std::function<Credentials()> credentials = {}) {
    // Leaves the lockout as HostPolicy sets it up. Tests that need a shared or prepared one
    // replace it afterwards. An empty function means the policy has no such callback.
    HostPolicy p;
    p.password = std::move(password);
    p.busy = std::move(busy);
    p.credentials = std::move(credentials);
    return p;
}

// A lockout that already holds three attempts from just now, so it refuses the next one.
std::shared_ptr<Lockout> locked_lockout() {
    // The fourth try is refused and is not added: the locked case expects three attempts
    // afterwards, even after this call and the runs that follow it.
    auto lockout = std::make_shared<Lockout>();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(lockout->try_begin().ok());
    EXPECT_FALSE(lockout->try_begin().ok());
    return lockout;
}

// The password holds a quote, a backslash, a line feed and a two-byte character, so it arrives
// intact only if it is escaped and read back properly.
const RdpCredentials kShareSignIn{.user = "share-7f3a", .pass = "q\"9\\x\n\xc3\xa9"};

// Credentials whose ready frame is exactly `body_len` bytes long.
RdpCredentials credentials_of_ready_size(size_t body_len) {
    // Measures the frame with empty texts, which is 41 bytes. For 16384 that leaves 16384 - 41 - 1
    // = 16342 letters `p`, the 1 being the user name. `body_len` must be at least one more than
    // the shell, or the unsigned subtraction wraps.
    const size_t shell = frame_to_json(Frame::Ready{RdpCredentials{}}).size();
    return RdpCredentials{.user = "u", .pass = std::string(body_len - shell - 1, 'p')};
}

// One scenario with the outcome of both sides. Client and host may end differently: with
// credentials that are too large the host reports Protocol while the client just sees the stream
// close.
struct PairCase {
    const char* name;
    // Without a value the client still takes part in the password exchange when the host asks for
    // one. It then fails unless the host's password is empty.
    std::optional<std::string> client_password;
    HostSide host;
    std::optional<CoreError> client_error;  // none: the client succeeds
    Credentials credentials;                // what a successful client receives
    // Empty when the host succeeds.
    std::optional<CoreError> host_error;
    // Tags in the order they were written. They show where the exchange stopped, for example a
    // locked host answering with a deny and no hello.
    std::vector<std::string> client_sent;
    std::vector<std::string> host_sent;
    size_t attempts_left;  // lockout attempts still counted afterwards
};

// Runs the scenarios with real code on both ends, so a step the two sides understand differently
// shows up as an error, a missing frame or a time-out.
TEST(ControlHandshakeTest, BothSidesAgreeInEveryScenario) {
    const std::vector<std::string> plain_client = {"client-hello"};
    const std::vector<std::string> plain_host = {"hello", "ready"};
    const std::vector<std::string> password_client = {"client-hello", "pake", "confirm"};
    const std::vector<std::string> password_host = {"hello", "pake", "confirm", "ready"};
    const std::vector<std::string> refused_host = {"hello", "pake", "deny"};
    // Reports the host as busy. Being busy turns away a request for Share, while a request for
    // Session goes through.
    const auto always = [] { return true; };
    const auto hand_out = [] { return Credentials(kShareSignIn); };
    // One byte over the limit of a frame. The host must refuse such credentials itself and send no
    // ready, since the reader at the other end would reject the frame.
    const auto too_large = [] { return Credentials(credentials_of_ready_size(MAX_FRAME_LEN + 1)); };
    const auto largest = [] { return Credentials(credentials_of_ready_size(MAX_FRAME_LEN)); };
    // One limiter for all runs of the locked case. The loop below recognises it by its pointer and
    // leaves it in place.
    const std::shared_ptr<Lockout> prelocked = locked_lockout();
    HostSide locked{.policy = policy(kPassword)};
    locked.policy.lockout = prelocked;

    // The expected attempts follow from the exchange. A host without a password counts none, a
    // right password clears the count, and a wrong one leaves 1. Refusing a busy Share happens
    // before an attempt is counted.
    const PairCase cases[] = {
        {"no password on either side",
         std::nullopt,
         {.policy = policy(std::nullopt)},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         plain_client,
         plain_host,
         0},
        {"the client's password is ignored by a host without one",
         kPassword,
         {.policy = policy(std::nullopt)},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         plain_client,
         plain_host,
         0},
        {"right password",
         kPassword,
         {.policy = policy(kPassword)},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         password_client,
         password_host,
         0},
        {"right non-ASCII password",
         "p\xc3\xa4sswo\xcc\x88rd \xf0\x9f\x94\x91",
         {.policy = policy("p\xc3\xa4sswo\xcc\x88rd \xf0\x9f\x94\x91")},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         password_client,
         password_host,
         0},
        {"an empty host password matches a client without one",
         std::nullopt,
         {.policy = policy("")},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         password_client,
         password_host,
         0},
        {"wrong password",
         "hunter23",
         {.policy = policy(kPassword)},
         CoreError::bad_password(),
         std::nullopt,
         CoreError::bad_password(),
         password_client,
         refused_host,
         1},
        {"no password against a host with one",
         std::nullopt,
         {.policy = policy(kPassword)},
         CoreError::bad_password(),
         std::nullopt,
         CoreError::bad_password(),
         password_client,
         refused_host,
         1},
        {"locked host",
         kPassword,
         locked,
         CoreError::locked(),
         std::nullopt,
         CoreError::locked(),
         plain_client,
         {"deny"},
         3},
        {"busy host asked for its screen",
         kPassword,
         {.requested = Mode::Share, .policy = policy(kPassword, always)},
         CoreError::host_busy(),
         std::nullopt,
         CoreError::host_busy(),
         plain_client,
         {"deny"},
         0},
        {"busy host asked for a session",
         std::nullopt,
         {.requested = Mode::Session, .policy = policy(std::nullopt, always)},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         plain_client,
         plain_host,
         0},
        {"share hands out the policy's credentials",
         kPassword,
         {.requested = Mode::Share, .policy = policy(kPassword, {}, hand_out)},
         std::nullopt,
         kShareSignIn,
         std::nullopt,
         password_client,
         password_host,
         0},
        {"a session never gets credentials",
         std::nullopt,
         {.requested = Mode::Session, .policy = policy(std::nullopt, {}, hand_out)},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         plain_client,
         plain_host,
         0},
        {"share with a policy that has none to give",
         std::nullopt,
         {.requested = Mode::Share, .policy = policy(std::nullopt, {}, [] { return Credentials(); })},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         plain_client,
         plain_host,
         0},
        {"credentials that just fit a ready frame",
         std::nullopt,
         {.requested = Mode::Share, .policy = policy(std::nullopt, {}, largest)},
         std::nullopt,
         credentials_of_ready_size(MAX_FRAME_LEN),
         std::nullopt,
         plain_client,
         plain_host,
         0},
        {"credentials too large for a ready frame are refused by the host",
         std::nullopt,
         {.requested = Mode::Share, .policy = policy(std::nullopt, {}, too_large)},
         CoreError::closed(),
         std::nullopt,
         CoreError::protocol("rdp credentials too large"),
         plain_client,
         {"hello"},
         0},
    };
    // Pieces of 1 and 3 bytes cut prefixes and bodies at many places, while 4096 lets the frames
    // through whole except the one filled up to the limit.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{7}, size_t{4096}}) {
        for (const PairCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
            // A fresh limiter per run, so that runs do not lock each other out.
            HostSide host_side = c.host;
            // Copying the case also copied the pointer to its limiter. Without a new one the
            // wrong-password attempts would add up over the chunk sizes and lock later runs out.
            if (host_side.policy.lockout != prelocked) {
                host_side.policy.lockout = std::make_shared<Lockout>();
            }
            // Kept here because host_side is moved into the coroutine below.
            const std::shared_ptr<Lockout> lockout = host_side.policy.lockout;
            auto [client_end, host_end] = chunked_duplex(chunk);
            // The logs must be picked up before the Ends are moved away. The same holds for the
            // host's log in the next line.
            const auto client_log = client_end.written;
            const auto host_log = host_end.written;
            auto outcome = run_both(real_client(std::move(client_end), c.client_password),
                                    real_host(std::move(host_end), std::move(host_side)));
            ASSERT_TRUE(outcome.has_value()) << "the handshake did not end";
            auto& [client, host] = *outcome;
            // Has to hold before either result is opened below.
            ASSERT_TRUE(client && host);
            EXPECT_EQ(describe(error_of(*client)), describe(c.client_error));
            // The credentials exist only on success; the failing cases leave their expected value
            // empty.
            if (client->ok()) {
                // The first star opens the optional of the parallel wait, the second the Result.
                EXPECT_EQ(**client, c.credentials);
            }
            EXPECT_EQ(describe(error_of(*host)), describe(c.host_error));
            EXPECT_EQ(tags_in(*client_log), c.client_sent);
            EXPECT_EQ(tags_in(*host_log), c.host_sent);
            // Counts what remains after the handshake, so it shows both that an attempt was
            // counted and that a right password removed it.
            EXPECT_EQ(lockout->snapshot().attempts.size(), c.attempts_left);
            // Checks the size of the encoded values. Base64url without padding turns the 33-byte
            // message into 44 characters and the 32-byte MAC into 43.
            for (const Frame& f : frames_in(*client_log)) {
                if (const auto* p = f.get_if<Frame::Pake>()) {
                    EXPECT_EQ(p->msg.size(), 44u);
                }
                if (const auto* m = f.get_if<Frame::Confirm>()) {
                    EXPECT_EQ(m->mac.size(), 43u);
                }
            }
        }
    }
}

// Looks at the hello itself, which the scenario test sees just as a tag. The modes must appear in
// the order they were configured, here Share before Session.
TEST(ControlHandshakeTest, TheHostAnnouncesItsVersionPasswordAndModesInOrder) {
    // The second list has a single mode, so a host that announced a fixed list would fail on it.
    // The request is the first mode of the list and therefore allowed.
    for (const std::vector<Mode>& modes :
         {std::vector<Mode>{Mode::Share, Mode::Session}, std::vector<Mode>{Mode::Session}}) {
        auto [client_end, host_end] = chunked_duplex(64);
        const auto host_log = host_end.written;
        auto outcome =
            run_both(real_client(std::move(client_end), kPassword),
                     real_host(std::move(host_end),
                               {.requested = modes[0], .allowed = modes, .policy = policy(kPassword)}));
        ASSERT_TRUE(outcome.has_value());
        const std::vector<Frame> sent = frames_in(*host_log);
        // Guards the access to the first frame.
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent[0], Frame(Frame::Hello{.v = 1, .password = true, .modes = modes}));
    }
}

// ---- Password lockout over real handshakes ----

struct Attempt {
    double at;  // seconds on the host's clock
    bool right_password;
    // Applies to both ends: the client learns the reason from the deny and must arrive at the same
    // error as the host. Empty means success.
    std::optional<CoreError> expected;
};

// Each attempt is a full handshake on a new duplex, while the limiter and its clock carry over.
// This checks that the host counts across connections and clears the count on a right password.
TEST(ControlHandshakeTest, TheLockoutCountsAttemptsOverSeveralConnections) {
    const std::optional<CoreError> ok;
    // In the first timeline the third wrong attempt at 20 s sets the lock. At 79 s, 59 s later,
    // even the right password is refused; at 80 s the minute is over. The refused try at 79 s must
    // not have prolonged the lock, or 80 s would fail.
    const struct {
        const char* name;
        std::vector<Attempt> attempts;
    } timelines[] = {
        {"three wrong attempts lock the fourth out until 60 s after the third",
         {{0, false, CoreError::bad_password()},
          {10, false, CoreError::bad_password()},
          {20, false, CoreError::bad_password()},  // still run to its end while it locks
          {79, true, CoreError::locked()},
          {80, true, ok}}},
        {"a right third attempt lifts the lock it set",
         {{0, false, CoreError::bad_password()},
          {10, false, CoreError::bad_password()},
          {20, true, ok},
          {25, true, ok}}},
    };
    for (const auto& timeline : timelines) {
        // Shared with the clock function inside the lockout, so setting it here moves the host's
        // time without any waiting.
        auto now = std::make_shared<std::atomic<int64_t>>(0);  // milliseconds
        // Read once per timeline. The lockout sees this fixed instant plus the chosen
        // milliseconds, so the real time a handshake takes does not count.
        const LockoutInstant origin = LockoutClock::now();
        auto lockout = std::make_shared<Lockout>(
            [now, origin] { return origin + std::chrono::milliseconds(now->load()); });
        for (const Attempt& attempt : timeline.attempts) {
            SCOPED_TRACE(std::string(timeline.name) + ", at " + std::to_string(attempt.at));
            // Has to be set before the handshake starts, since the host asks the lockout during
            // it. An attempt at 79 stores 79000.
            now->store(static_cast<int64_t>(attempt.at * 1000));
            HostSide host{.policy = policy(kPassword)};
            // Replaces the policy's own limiter, which would forget the earlier connections.
            host.policy.lockout = lockout;
            auto [client_end, host_end] = chunked_duplex(4096);
            auto outcome =
                run_both(real_client(std::move(client_end), attempt.right_password ? kPassword : "guess"),
                         real_host(std::move(host_end), host));
            ASSERT_TRUE(outcome.has_value());
            auto& [client, host_result] = *outcome;
            EXPECT_EQ(describe(error_of(*client)), describe(attempt.expected));
            EXPECT_EQ(describe(error_of(*host_result)), describe(attempt.expected));
        }
    }
}

// ---- A scripted host against the real client ----

// A host played step by step, with the real SPAKE2 role B so that the exchange can be
// spoilt at one chosen place.
struct HostScript {
    // Used by host_pake for the host's role in the exchange; it matches the password the client is
    // given in this test.
    std::string password = kPassword;
    // Filled by expect("pake") when the text decodes.
    std::optional<Bytes> client_message;
    // The message as computed, even where the text sent was spoilt.
    std::optional<Spake2Message> host_message;
    // Stays empty if the client's message was missing or not accepted; host_confirm then ends the
    // script.
    std::optional<Spake2Key> key;
};

using HostStep = std::function<awaitable<bool>(End&, HostScript&)>;

// Reads one frame from the client. A frame with another tag fails the test right here and also
// ends the script.
HostStep expect(std::string tag) {
    // The captured tag lives in the function object, not in the coroutine frame. The step must
    // therefore outlive its coroutine, which scripted_host ensures by owning the list of steps.
    // The other step makers depend on this too.
    return [tag](End& end, HostScript& script) -> awaitable<bool> {
        Result<Frame> frame = co_await read_frame(*end.reader);
        if (!frame) co_return false;
        EXPECT_EQ(frame->tag(), tag);
        if (const auto* pake = frame->get_if<Frame::Pake>()) {
            auto bytes = base64url_decode(pake->msg);
            // A text that does not decode leaves the message unset, which later steps notice.
            if (bytes) script.client_message = *bytes;
        }
        co_return frame->tag() == tag;
    };
}

// Sends a well-formed frame, whether or not it fits this point of the handshake.
HostStep send(Frame frame) {
    return [frame](End& end, HostScript&) -> awaitable<bool> {
        Result<void> sent = co_await write_frame(*end.writer, frame);
        co_return sent.ok();
    };
}

// Writes the bytes with no prefix added, so a script can send truncated or oversized frames.
HostStep raw(Bytes bytes) {
    return [bytes](End& end, HostScript&) -> awaitable<bool> {
        Result<void> sent = co_await end.writer->write_all(bytes);
        co_return sent.ok();
    };
}

// The host's Pake, its text made by `text_of` from the real message.
HostStep host_pake(std::function<std::string(Spake2Message)> text_of) {
    // Runs the host's half of the exchange: it starts SPAKE2, finishes it with the client's
    // message if there is one, then sends the text that `text_of` makes.
    return [text_of](End& end, HostScript& script) -> awaitable<bool> {
        Spake2Start start = spake2_start(Spake2Role::B, script.password, kClientId, kHostId);
        // Stores the real message before `text_of` can change what is sent, so the key and a later
        // MAC are computed from sound values.
        script.host_message = start.message;
        if (script.client_message) {
            // The state is moved in, so it serves for a single finish; a second host_pake would
            // start afresh.
            auto key = spake2_finish(std::move(start.state), *script.client_message);
            if (key) script.key = *key;
        }
        const Frame frame = Frame::Pake{text_of(start.message)};
        Result<void> sent = co_await write_frame(*end.writer, frame);
        co_return sent.ok();
    };
}

// The host's Confirm, its text made by `text_of` from the real MAC.
HostStep host_confirm(std::function<std::string(Bytes)> text_of) {
    return [text_of](End& end, HostScript& script) -> awaitable<bool> {
        // Needs expect("pake") and host_pake to have run with success. Otherwise there is nothing
        // to compute the MAC from, and the script ends.
        if (!script.key || !script.client_message || !script.host_message) co_return false;
        // The MAC covers the client's message first and the host's second, under the host's label.
        // Swapping the messages or using the client's label would give a MAC the client refuses.
        const ConfirmMac mac =
            confirm_mac(*script.key, HOST_CONFIRM_LABEL, *script.client_message, *script.host_message);
        const Frame frame = Frame::Confirm{text_of(Bytes(mac.begin(), mac.end()))};
        Result<void> sent = co_await write_frame(*end.writer, frame);
        co_return sent.ok();
    };
}

std::string b64(const Bytes& bytes) { return base64url_encode(bytes); }

// Plays the steps in order and stops at the first that fails. The End and the steps are held by
// value, which keeps the captures of the running step alive.
awaitable<std::optional<bool>> scripted_host(End end, std::vector<HostStep> steps) {
    HostScript script;
    bool all_done = true;
    for (const HostStep& step : steps) {
        if (!co_await step(end, script)) {
            all_done = false;
            break;
        }
    }
    // Finish and wait for the client to go away; a time limit of the caller bounds it.
    (void)co_await end.writer->finish();
    // The host keeps its reader and takes whatever the client still sends, so a late write of the
    // client meets an open stream. The loop is bounded at 1000 reads.
    std::array<uint8_t, 64> sink{};
    for (int i = 0; i < 1000; ++i) {
        Result<size_t> got = co_await end.reader->read_some(sink);
        // An error and an end of the stream both mean that the client has gone.
        if (!got || *got == 0) break;
    }
    // False tells the test that the client went away or sent something else before the script was
    // through.
    co_return all_done;
}

struct ClientCase {
    const char* name;
    std::vector<HostStep> steps;
    // Either the credentials the client must return or the error it must report.
    Result<Credentials> expected;
};

// Feeds the real client one answer sequence per case and checks the error it reports. The cases
// cover deny reasons, frames out of turn, spoilt SPAKE2 messages and MACs, and streams that stop
// early.
TEST(ControlHandshakeTest, TheClientMapsEveryHostAnswer) {
    // The steps are copied into the cases. They hold no state of their own, so one step can serve
    // in many scripts, and even twice in one.
    const auto hello_plain = send(Frame::Hello{.v = 1, .password = false, .modes = {Mode::Session}});
    const auto hello_password = send(Frame::Hello{.v = 1, .password = true, .modes = {Mode::Session}});
    const auto ready = send(Frame::Ready{});
    const auto real_pake = host_pake([](Spake2Message m) { return b64(Bytes(m.begin(), m.end())); });
    const auto real_confirm = host_confirm([](Bytes mac) { return b64(mac); });
    // A client-hello, the host's hello with a password, both pakes and the client's confirm.
    const auto through_confirm = [&](std::vector<HostStep> rest) {
        // The common start of the cases that go wrong at the host's confirm or later. `rest`
        // begins where the client waits for the host's confirm.
        std::vector<HostStep> steps = {expect("client-hello"), hello_password, expect("pake"), real_pake,
                                       expect("confirm")};
        steps.insert(steps.end(), rest.begin(), rest.end());
        return steps;
    };
    // Changes the real MAC as bytes and encodes it afterwards. The text stays valid base64url, so
    // the client gets as far as comparing the MAC.
    const auto with_mac = [](std::function<void(Bytes&)> spoil) {
        return host_confirm([spoil](Bytes mac) {
            spoil(mac);
            return b64(mac);
        });
    };
    // The prefix says 0x4001, which is 16385 and one more than the limit. No body follows, so the
    // client must refuse it without waiting for one.
    Bytes oversized = {0x00, 0x00, 0x40, 0x01};
    // The prefix promises 24 bytes, the size of a ready without credentials, but 10 follow. The
    // client must report the early end as closed, not as bad JSON.
    Bytes truncated = {0x00, 0x00, 0x00, 0x18};
    const std::string ready_text = frame_to_json(Frame::Ready{});
    truncated.insert(truncated.end(), ready_text.begin(), ready_text.begin() + 10);

    // The words "locked", "busy" and "bad-password" of a deny have errors of their own; other
    // texts, also "Busy" and the empty one, become rejected with the text kept. The client accepts
    // a hello with another version or without modes. A wrong MAC is peer_auth, whatever its
    // length, while a MAC text that does not decode is Protocol.
    const ClientCase cases[] = {
        {"a host without a password", {expect("client-hello"), hello_plain, ready}, Credentials()},
        {"a hello of another version and no modes",
         {expect("client-hello"), send(Frame::Hello{.v = 2, .password = false, .modes = {}}), ready},
         Credentials()},
        {"credentials in the ready",
         {expect("client-hello"), hello_plain, send(Frame::Ready{kShareSignIn})},
         Credentials(kShareSignIn)},
        {"the full password exchange", through_confirm({real_confirm, ready}), Credentials()},
        {"deny locked", {expect("client-hello"), send(Frame::Deny{"locked"})}, CoreError::locked()},
        {"deny busy", {expect("client-hello"), send(Frame::Deny{"busy"})}, CoreError::host_busy()},
        {"deny declined",
         {expect("client-hello"), send(Frame::Deny{"declined"})},
         CoreError::rejected("declined")},
        {"deny with an empty reason",
         {expect("client-hello"), send(Frame::Deny{""})},
         CoreError::rejected("")},
        {"deny words are case-sensitive",
         {expect("client-hello"), send(Frame::Deny{"Busy"})},
         CoreError::rejected("Busy")},
        {"deny bad-password after the confirm", through_confirm({send(Frame::Deny{"bad-password"})}),
         CoreError::bad_password()},
        {"deny where the pake is awaited",
         {expect("client-hello"), hello_password, expect("pake"), send(Frame::Deny{"locked"})},
         CoreError::locked()},
        {"deny where the ready is awaited",
         {expect("client-hello"), hello_plain, send(Frame::Deny{"no"})},
         CoreError::rejected("no")},
        {"a pake where the hello is awaited",
         {expect("client-hello"), send(Frame::Pake{"x"})},
         CoreError::protocol("expected hello")},
        {"a client-hello sent back",
         {expect("client-hello"), send(Frame::ClientHello{})},
         CoreError::protocol("expected hello")},
        {"a ready where the pake is awaited",
         {expect("client-hello"), hello_password, expect("pake"), ready},
         CoreError::protocol("expected pake")},
        {"a pake where the ready is awaited",
         {expect("client-hello"), hello_plain, send(Frame::Pake{"x"})},
         CoreError::protocol("expected ready")},
        {"a ready where the confirm is awaited", through_confirm({ready}),
         CoreError::protocol("expected confirm")},
        {"a confirm where the ready is awaited", through_confirm({real_confirm, real_confirm}),
         CoreError::protocol("expected ready")},
        {"a pake message with padding in its last place",
         {expect("client-hello"), hello_password, expect("pake"), host_pake([](Spake2Message m) {
              // The text has 44 characters, so the replaced one has index 43, the position the
              // expected error names.
              std::string text = b64(Bytes(m.begin(), m.end()));
              text.back() = '=';
              return text;
          })},
         CoreError::protocol("invalid symbol at 43")},
        {"a pake message of 32 bytes",
         {expect("client-hello"), hello_password, expect("pake"),
          host_pake([](Spake2Message m) { return b64(Bytes(m.begin(), m.end() - 1)); })},
         CoreError::protocol("pake")},
        {"a pake message with the client's role byte",
         {expect("client-hello"), hello_password, expect("pake"), host_pake([](Spake2Message m) {
              // The first byte names the sender's role. Sending the client's own role back must be
              // refused, as when its message is simply returned to it.
              m[0] = 'A';
              return b64(Bytes(m.begin(), m.end()));
          })},
         CoreError::protocol("pake")},
        {"a pake message that is no point",
         {expect("client-hello"), hello_password, expect("pake"), host_pake([](Spake2Message m) {
              // Keeps the role byte and the length intact, so that the refusal has to come from
              // the point itself.
              std::fill(m.begin() + 1, m.end(), 0xff);
              return b64(Bytes(m.begin(), m.end()));
          })},
         CoreError::protocol("pake")},
        {"a host MAC of 31 bytes", through_confirm({with_mac([](Bytes& mac) { mac.pop_back(); })}),
         CoreError::peer_auth()},
        {"a host MAC of 33 bytes", through_confirm({with_mac([](Bytes& mac) { mac.push_back(0); })}),
         CoreError::peer_auth()},
        {"a host MAC with one wrong byte", through_confirm({with_mac([](Bytes& mac) { mac[17] ^= 0x01; })}),
         CoreError::peer_auth()},
        {"an empty host MAC", through_confirm({host_confirm([](Bytes) { return std::string(); })}),
         CoreError::peer_auth()},
        {"a host MAC that is not base64url", through_confirm({send(Frame::Confirm{"a+b"})}),
         CoreError::protocol("invalid symbol at 1")},
        {"the host goes away after its hello", {expect("client-hello"), hello_password}, CoreError::closed()},
        {"the host goes away at once", {}, CoreError::closed()},
        {"a truncated frame", {expect("client-hello"), raw(truncated)}, CoreError::closed()},
        {"an oversized frame",
         {expect("client-hello"), raw(oversized)},
         CoreError::protocol("control frame too large")},
        {"an empty frame",
         {expect("client-hello"), raw({0, 0, 0, 0})},
         CoreError::protocol("unexpected end of text, expected value at line 1 column 1")},
    };
    // Also applies to raw frames, so the oversized prefix reaches the client in single bytes as
    // well.
    for (size_t chunk : {size_t{1}, size_t{5}, size_t{4096}}) {
        for (const ClientCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
            auto [client_end, host_end] = chunked_duplex(chunk);
            const auto client_log = client_end.written;
            // The client has the right password in each case, so a failure comes from the script
            // and not from a mismatch.
            auto outcome = run_both(real_client(std::move(client_end), kPassword),
                                    scripted_host(std::move(host_end), c.steps));
            ASSERT_TRUE(outcome.has_value()) << "the handshake did not end";
            auto& [client, host_done] = *outcome;
            // Without this check a client that gave up too early, but with the expected error,
            // would pass.
            EXPECT_TRUE(host_done && *host_done) << "the client stopped before the script's end";
            EXPECT_EQ(describe(error_of(*client)), describe(error_of(c.expected)));
            // If just one of the two succeeded, the comparison above has already failed and there
            // is no pair of values to compare.
            if (client->ok() && c.expected.ok()) {
                EXPECT_EQ(**client, *c.expected);
            }
            // The client never denies and never answers a deny.
            for (const std::string& tag : tags_in(*client_log)) EXPECT_NE(tag, "deny");
        }
    }
}

// ---- A scripted client against the real host ----

struct ClientScript {
    // Set by client_pake and used up by client_confirm.
    std::optional<Spake2State> state;
    // The real message, also where a spoilt text was sent.
    std::optional<Spake2Message> client_message;
    // Filled by hear("pake") when the text decodes.
    std::optional<Bytes> host_message;
    std::vector<std::string> received;  // tags of every frame the host sent
};

using ClientStep = std::function<awaitable<bool>(End&, ClientScript&)>;

// Sends a frame as it is, so a case can use a false version or a frame that is not due.
ClientStep say(Frame frame) {
    return [frame](End& end, ClientScript&) -> awaitable<bool> {
        Result<void> sent = co_await write_frame(*end.writer, frame);
        co_return sent.ok();
    };
}

// Writes bytes without a prefix. With `finish` the stream ends behind them, so the host sees an
// early end; without it the stream stays open and the host has to decide from the bytes alone.
ClientStep say_raw(Bytes bytes, bool finish) {
    return [bytes, finish](End& end, ClientScript&) -> awaitable<bool> {
        Result<void> sent = co_await end.writer->write_all(bytes);
        // A failure to finish is ignored, because the step's result depends on the write.
        if (finish) (void)co_await end.writer->finish();
        co_return sent.ok();
    };
}

// Unlike expect, this does not fail the test on another tag. It records the tag and ends the
// script, and the comparison of `received` reports the difference.
ClientStep hear(std::string tag) {
    return [tag](End& end, ClientScript& script) -> awaitable<bool> {
        Result<Frame> frame = co_await read_frame(*end.reader);
        if (!frame) co_return false;
        // Stored before the tag is compared, so an unexpected frame appears in the list too.
        script.received.emplace_back(frame->tag());
        if (const auto* pake = frame->get_if<Frame::Pake>()) {
            auto bytes = base64url_decode(pake->msg);
            if (bytes) script.host_message = *bytes;
        }
        co_return frame->tag() == tag;
    };
}

// The client's Pake with the given password, its text made by `text_of`.
ClientStep client_pake(std::string password, std::function<std::string(Spake2Message)> text_of) {
    // The password is a parameter so that a case can play a client with a wrong one. Changing the
    // text alone spoils what the host receives but leaves the client's own state sound.
    return [password, text_of](End& end, ClientScript& script) -> awaitable<bool> {
        Spake2Start start = spake2_start(Spake2Role::A, password, kClientId, kHostId);
        script.client_message = start.message;
        // Uses emplace to construct the state in place of an earlier one, so a second pake in one
        // script simply replaces the first.
        script.state.emplace(std::move(start.state));
        const Frame frame = Frame::Pake{text_of(start.message)};
        Result<void> sent = co_await write_frame(*end.writer, frame);
        co_return sent.ok();
    };
}

// The client's Confirm over the real key, its text made by `text_of` from the real MAC.
ClientStep client_confirm(std::function<std::string(Bytes)> text_of) {
    return [text_of](End& end, ClientScript& script) -> awaitable<bool> {
        // Needs client_pake and hear("pake") earlier in the script.
        if (!script.state || !script.host_message) co_return false;
        // Takes the state out of the script. With a wrong password this still yields a key, but a
        // different one from the host's, so the MAC sent below does not match.
        auto key = spake2_finish(std::move(*script.state), *script.host_message);
        // The state has been moved from and must not be used again; clearing it makes a second
        // confirm end the script.
        script.state.reset();
        if (!key) co_return false;
        // The messages go in the same order as for the host's MAC, client first. The label is what
        // sets the two MACs apart.
        const ConfirmMac mac =
            confirm_mac(*key, CLIENT_CONFIRM_LABEL, *script.client_message, *script.host_message);
        const Frame frame = Frame::Confirm{text_of(Bytes(mac.begin(), mac.end()))};
        Result<void> sent = co_await write_frame(*end.writer, frame);
        co_return sent.ok();
    };
}

// Runs the steps, then records every further frame until the host's side ends, and goes away.
awaitable<std::optional<ClientScript>> scripted_client(End end, std::vector<ClientStep> steps) {
    ClientScript script;
    // A failed step ends the script but not the coroutine: the frames the host has yet to send are
    // still collected below.
    for (const ClientStep& step : steps) {
        if (!co_await step(end, script)) break;
    }
    // Picks up what the host sends after the last step, such as a deny. The loop ends at the first
    // failed read, which comes when the host finishes its side, and is bounded at 100 frames.
    for (int i = 0; i < 100; ++i) {
        Result<Frame> frame = co_await read_frame(*end.reader);
        if (!frame) break;
        script.received.emplace_back(frame->tag());
    }
    // Releases a host that is waiting for the client to go away, so the cases do not have to sit
    // out the linger time.
    end.drop();
    co_return script;
}

struct HostCase {
    const char* name;
    std::vector<ClientStep> steps;
    // Not optional, since each script here ends in an error of the host.
    CoreError expected;
    // The tags of the host's frames in order. A deny follows a MAC that does not match; the
    // Protocol and Closed cases end without one.
    std::vector<std::string> received;
    // The attempts that still count against the client when the host has failed.
    size_t attempts_left;
};

// Feeds the real host one faulty client per case. Apart from the error, it checks that the host
// sends no more than it should and that giving up half-way does not win back an attempt.
TEST(ControlHandshakeTest, TheHostRefusesEveryFaultyClient) {
    const auto hello = say(Frame::ClientHello{.v = 1});
    const auto pake_of = [](std::string password) {
        return client_pake(std::move(password),
                           [](Spake2Message m) { return b64(Bytes(m.begin(), m.end())); });
    };
    // Leads to the point where the host waits for the client's confirm, with the right password
    // and both messages exchanged.
    const auto through_pakes = [&](std::vector<ClientStep> rest) {
        std::vector<ClientStep> steps = {hello, hear("hello"), pake_of(kPassword), hear("pake")};
        steps.insert(steps.end(), rest.begin(), rest.end());
        return steps;
    };
    // Spoils the decoded MAC and encodes it again, so the host compares a well-formed but false
    // value and answers as for a wrong password.
    const auto with_mac = [](std::function<void(Bytes&)> spoil) {
        return client_confirm([spoil](Bytes mac) {
            spoil(mac);
            return b64(mac);
        });
    };
    const std::string pake_text = frame_to_json(Frame::Pake{std::string(44, 'A')});
    // The pake text is 65 bytes long, so its length fits the last byte of the prefix. Of these, 20
    // bytes are sent before the stream is finished.
    Bytes truncated = {0x00, 0x00, 0x00, static_cast<uint8_t>(pake_text.size())};
    truncated.insert(truncated.end(), pake_text.begin(), pake_text.begin() + 20);

    // An attempt is counted once the client-hello has been accepted, so faults before that leave 0
    // and later ones 1. A text that does not decode stops the host before its own pake; one that
    // decodes but is refused by SPAKE2 comes back as "pake" after the host has sent its own. 45
    // characters leave one over after 44, which cannot hold a byte, and a lone "!" fails on its
    // length before its symbol.
    const HostCase cases[] = {
        {"a client-hello of version 2",
         {say(Frame::ClientHello{.v = 2})},
         CoreError::protocol("expected client-hello"),
         {},
         0},
        {"a client-hello of version 0",
         {say(Frame::ClientHello{.v = 0})},
         CoreError::protocol("expected client-hello"),
         {},
         0},
        {"a pake first", {say(Frame::Pake{"x"})}, CoreError::protocol("expected client-hello"), {}, 0},
        {"a hello from the client",
         {say(Frame::Hello{})},
         CoreError::protocol("expected client-hello"),
         {},
         0},
        {"a deny where the pake is awaited",
         {hello, hear("hello"), say(Frame::Deny{"busy"})},
         CoreError::protocol("expected pake"),
         {"hello"},
         1},
        {"a ready where the pake is awaited",
         {hello, hear("hello"), say(Frame::Ready{})},
         CoreError::protocol("expected pake"),
         {"hello"},
         1},
        {"a pake message that is not base64url",
         {hello, hear("hello"), say(Frame::Pake{std::string(43, 'A') + "="})},
         CoreError::protocol("invalid symbol at 43"),
         {"hello"},
         1},
        {"a pake message of a length no bytes have",
         {hello, hear("hello"), say(Frame::Pake{std::string(45, 'A')})},
         CoreError::protocol("invalid length at 44"),
         {"hello"},
         1},
        {"a pake message of 32 bytes",
         {hello, hear("hello"),
          client_pake(kPassword, [](Spake2Message m) { return b64(Bytes(m.begin() + 1, m.end())); })},
         CoreError::protocol("pake"),
         {"hello", "pake"},
         1},
        {"a pake message with the host's role byte",
         {hello, hear("hello"),
          client_pake(kPassword,
                      [](Spake2Message m) {
                          // Claims the host's role in the client's message. The length and the
                          // point are untouched, so the role byte alone must cause the refusal.
                          m[0] = 'B';
                          return b64(Bytes(m.begin(), m.end()));
                      })},
         CoreError::protocol("pake"),
         {"hello", "pake"},
         1},
        {"a second pake where the confirm is awaited",
         through_pakes({pake_of(kPassword)}),
         CoreError::protocol("expected confirm"),
         {"hello", "pake"},
         1},
        {"a client MAC that is not base64url",
         through_pakes({say(Frame::Confirm{"!"})}),
         CoreError::protocol("invalid length at 0"),
         {"hello", "pake"},
         1},
        {"a client MAC of 31 bytes",
         through_pakes({with_mac([](Bytes& mac) { mac.pop_back(); })}),
         CoreError::bad_password(),
         {"hello", "pake", "deny"},
         1},
        {"a client MAC with one wrong byte",
         through_pakes({with_mac([](Bytes& mac) { mac[0] ^= 0x80; })}),
         CoreError::bad_password(),
         {"hello", "pake", "deny"},
         1},
        {"the wrong password",
         {hello, hear("hello"), pake_of("hunter2"), hear("pake"),
          client_confirm([](Bytes mac) { return b64(mac); })},
         CoreError::bad_password(),
         {"hello", "pake", "deny"},
         1},
        {"a truncated frame",
         {hello, hear("hello"), say_raw(truncated, true)},
         CoreError::closed(),
         {"hello"},
         1},
        {"an oversized frame",
         {hello, hear("hello"), say_raw({0x00, 0x00, 0x40, 0x01, '{'}, false)},
         CoreError::protocol("control frame too large"),
         {"hello"},
         1},
        {"a client that finishes at once", {say_raw({}, true)}, CoreError::closed(), {}, 0},
    };
    // With 4096 the small frames go through whole; with 1 and 6 the host has to put prefixes and
    // bodies together from pieces.
    for (size_t chunk : {size_t{1}, size_t{6}, size_t{4096}}) {
        for (const HostCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
            // Built anew for each run. The expected counts of 0 and 1 hold only if no earlier run
            // shares the limiter.
            HostSide host{.policy = policy(kPassword)};
            // The coroutine gets a copy of `host`, and the copy points to the same limiter, so the
            // count can be read here after the run.
            const auto lockout = host.policy.lockout;
            auto [client_end, host_end] = chunked_duplex(chunk);
            auto outcome = run_both(scripted_client(std::move(client_end), c.steps),
                                    real_host(std::move(host_end), host));
            ASSERT_TRUE(outcome.has_value()) << "the handshake did not end";
            auto& [client, host_result] = *outcome;
            // Comes before the results and the recorded tags are opened.
            ASSERT_TRUE(client && host_result);
            EXPECT_EQ(describe(error_of(*host_result)), describe(c.expected));
            // After a refusal the host sends nothing more; never its own MAC to a wrong password.
            EXPECT_EQ(client->received, c.received);
            // A count of 0 where 1 is expected would mean that a client can try passwords without
            // limit by breaking off before the host answers.
            EXPECT_EQ(lockout->snapshot().attempts.size(), c.attempts_left);
        }
    }
}

// ---- The host's wait for the client to go away ----

TEST(ControlHandshakeTest, AFailedHostWaitsForTheClientAtMostTwoSeconds) {
    // With a client that leaves, the host can return as soon as it sees that. With one that stays,
    // the linger limit has to end the wait.
    for (bool client_leaves : {true, false}) {
        SCOPED_TRACE(client_leaves ? "the client leaves" : "the client stays");
        // Both sides and the sleep run under one time limit, so kPatience has to be longer than
        // HOST_LINGER plus a second.
        auto outcome = test::run_for(kPatience, [](bool client_leaves) -> awaitable<bool> {
            auto [client_end, host_end] = chunked_duplex(4096);
            // Taken before either side starts, so the time measured for the host includes its
            // whole linger.
            auto started = std::chrono::steady_clock::now();
            // The client sends a hello of another version and waits for the end of the host's
            // side, which must come without any frame before it.
            auto client = [](End end,
                             bool leaves) -> awaitable<std::optional<std::chrono::steady_clock::time_point>> {
                // The host accepts version 1, so this makes it fail at the first frame, before an
                // attempt is counted or a hello is sent.
                const Frame hello = Frame::ClientHello{.v = 2};
                EXPECT_TRUE((co_await write_frame(*end.writer, hello)).ok());
                // Returns once the host has finished its side. Closed means that no frame came
                // first, not even a deny.
                Result<Frame> frame = co_await read_frame(*end.reader);
                EXPECT_EQ(describe(error_of(frame)), describe(CoreError::closed()));
                // Noted before the client leaves or sleeps, so that it marks the moment the host's
                // end was seen.
                const auto saw_end = std::chrono::steady_clock::now();
                if (leaves) {
                    end.drop();
                } else {
                    // Holds both streams for a second longer than the linger. The host cannot be
                    // released by the client in that time and must return by its own limit.
                    co_await test::sleep_for(HOST_LINGER + 1s);
                }
                co_return saw_end;
            }(std::move(client_end), client_leaves);
            auto host = [](End end) -> awaitable<std::optional<std::chrono::steady_clock::time_point>> {
                // Named arguments: see the note on GCC 12 in control.cpp.
                std::vector<Mode> allowed = {Mode::Session};
                HostPolicy host_policy = policy(kPassword);
                // The host's streams are still in `end` when this returns, so the end the client
                // saw came from host_control itself and not from the streams being destroyed.
                Result<void> result =
                    co_await host_control(*end.writer, *end.reader, kClientId, kHostId, Mode::Session,
                                          std::move(allowed), std::move(host_policy));
                EXPECT_EQ(describe(error_of(result)), describe(CoreError::protocol("expected client-hello")));
                co_return std::chrono::steady_clock::now();
            }(std::move(host_end));
            // Nothing has run so far, since these coroutines start when awaited. The combined wait
            // runs both and gives both times.
            auto both = std::move(client) && std::move(host);
            auto [saw_end, host_returned] = co_await std::move(both);
            EXPECT_TRUE(saw_end && host_returned);
            // The EXPECT above does not stop the coroutine, and an ASSERT cannot be used in one
            // because it contains a plain return. This check protects the dereferences below.
            if (!saw_end || !host_returned) co_return false;
            // The client must see the end while the host is still waiting. A host that waited
            // first and finished afterwards would leave both sides waiting for each other until
            // the linger ran out.
            EXPECT_LE(*saw_end, *host_returned) << "the host returned before it finished its side";
            if (!client_leaves) {
                // Held back for the whole linger by a client that stays.
                EXPECT_GE(*host_returned - started, HOST_LINGER);
            }
            co_return true;
        }(client_leaves));
        // An empty outcome means the time limit was hit, so one side never came to its end.
        ASSERT_TRUE(outcome.has_value());
        EXPECT_TRUE(*outcome);
    }
}

}  // namespace
}  // namespace pelmora
