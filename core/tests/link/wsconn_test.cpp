// The WebSocket relay link: batch codec, the relay URL check, and WsConn pairs through the test
// relay service on loopback (ws and wss).

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "link/relay/relay_url.h"
#include "link/relay/wsconn.h"
#include "runtime/runtime.h"
#include "support/abrupt_close_server.h"
#include "support/async_test.h"
#include "support/relay_server.h"

namespace pelmora {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::RelayServer;
using Datagram = std::vector<uint8_t>;

// Byte i is seed + 7i modulo 256, so filled(3, 5) is 5, 12, 19. Since 7 is odd, any 256
// neighbouring bytes all differ, and two seeds differ at every position; a cut, shifted or swapped
// datagram therefore fails a plain comparison. A size of zero gives an empty datagram.
Datagram filled(size_t n, uint8_t seed) {
    Datagram d(n);
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(seed + i * 7);
    return d;
}

// ---- Batch codec ----

struct DecodeCase {
    const char* name;
    Datagram batch;
    // nullopt means the whole batch is refused. That is not the same as an empty list, which
    // stands for a valid message that carries no datagrams.
    std::optional<std::vector<Datagram>> datagrams;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in place
// of a raw byte dump of the struct.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

// Each record is a two-byte length, high byte first, then that many bytes. In two_records, 00 01
// announces the single byte 41 and 00 02 announces 42 43. A length with too few bytes behind it,
// or a lone byte where a length should start, refuses the batch.
const DecodeCase kDecodeCases[] = {
    {"empty_message_is_no_datagram", {}, std::vector<Datagram>{}},
    {"zero_length_record", {0x00, 0x00}, std::vector<Datagram>{{}}},
    {"two_records", {0x00, 0x01, 0x41, 0x00, 0x02, 0x42, 0x43}, std::vector<Datagram>{{0x41}, {0x42, 0x43}}},
    {"length_past_the_end", {0x00, 0x05, 0x41}, std::nullopt},
    {"one_byte_left_over", {0x00, 0x01, 0x41, 0x00}, std::nullopt},
    {"a_single_byte", {0x07}, std::nullopt},
    // A fault late in the message loses the good records before it as well.
    {"good_records_then_a_fault", {0x00, 0x01, 0x41, 0x00, 0x01, 0x42, 0x01, 0x00}, std::nullopt},
};

class DecodeBatch : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeBatch, AsTheFormatSays) {
    const DecodeCase& c = GetParam();
    EXPECT_EQ(decode_batch(c.batch), c.datagrams);
    // An accepted row also runs backwards: encoding its list must give the same bytes again.
    // Refused rows have no list to encode.
    if (c.datagrams) {
        EXPECT_EQ(encode_batch(*c.datagrams), c.batch);
    }
}

// The row name becomes part of the test name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Batches, DecodeBatch, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EncodeBatch, LargeDatagramsRoundTrip) {
    // 65535 is the largest length two bytes can express. The codec takes it although WsConn
    // refuses to send more than 16384 bytes, so the two limits are separate. The empty datagram in
    // the middle has to survive as a record of its own.
    const std::vector<Datagram> datagrams{filled(65535, 1), {}, filled(16384, 2), filled(1, 3)};
    const Datagram batch = encode_batch(datagrams);
    // Four records cost two length bytes each: 81920 data bytes plus 8 make 81928.
    EXPECT_EQ(batch.size(), 65535u + 16384u + 1u + 4u * 2u);
    EXPECT_EQ(batch[0], 0xff);
    EXPECT_EQ(batch[1], 0xff);
    EXPECT_EQ(decode_batch(batch), datagrams);
}

// ---- Relay URL check ----

struct UrlCase {
    const char* name;
    // A std::string rather than a C string, because the "nul" row holds a zero byte and passes its
    // length explicitly; a C string would end at that byte.
    std::string text;
    bool accepted;
    // The expectations from here on matter for accepted rows only. Refused rows leave them at
    // their defaults, and the test returns before it looks at them.
    bool tls = false;
    std::string host = {};
    uint16_t port = 0;
    std::string host_header = {};
    // Path and query as one string. A URL without a path gets a slash, so ?t=x-_.~ becomes
    // /?t=x-_.~.
    std::string target = {};
};

void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.name; }

// The accepted rows fix the defaults, port 80 for ws and 443 for wss, and a scheme that ignores
// case. The ipv6 row shows that a second question mark and the escape %41 stay in the target as
// written. Most refused rows change one thing in an otherwise good URL, so a failure points at a
// single rule.
const UrlCase kUrlCases[] = {
    {"ws_with_port", "ws://127.0.0.1:8080/v1/relay?t=abc", true, false, "127.0.0.1", 8080, "127.0.0.1:8080",
     "/v1/relay?t=abc"},
    {"wss_name_default_port_no_path", "WSS://relay.example.com?t=x-_.~", true, true, "relay.example.com", 443,
     "relay.example.com", "/?t=x-_.~"},
    {"ws_default_port", "ws://relay.example.com/r?t=a", true, false, "relay.example.com", 80,
     "relay.example.com", "/r?t=a"},
    {"ipv6", "ws://[::1]:9/r?x=1?t=a&b=%41", true, false, "::1", 9, "[::1]:9", "/r?x=1?t=a&b=%41"},
    {"scheme_not_ws", "https://relay.example.com/?t=a", false},
    {"no_scheme", "relay.example.com/?t=a", false},
    {"user_part", "ws://user:pw@relay.example.com/?t=a", false},
    {"fragment", "ws://relay.example.com/?t=a#frag", false},
    {"blank_in_token", "ws://relay.example.com/?t=a b", false},
    {"header_injection", "ws://relay.example.com/?t=a\r\nX-Evil: 1", false},
    {"request_line_injection", "ws://relay.example.com/ HTTP/1.1\r\nHost: x\r\n\r\n?t=a", false},
    {"non_ascii", "ws://relay.example.com/?t=\xc3\xa9", false},
    {"nul", std::string("ws://relay.example.com/?t=a\0b", sizeof("ws://relay.example.com/?t=a\0b") - 1),
     false},
    {"port_zero", "ws://relay.example.com:0/?t=a", false},
    {"port_too_big", "ws://relay.example.com:65536/?t=a", false},
    {"empty_port", "ws://relay.example.com:/?t=a", false},
    {"port_not_digits", "ws://relay.example.com:8o/?t=a", false},
    {"no_host", "ws:///v1/relay?t=a", false},
    {"encoded_host", "ws://rel%61y.example.com/?t=a", false},
    {"empty_label", "ws://relay..example.com/?t=a", false},
    {"short_ipv4", "ws://1.2.3/?t=a", false},
    {"ipv6_zone", "ws://[fe80::1%25lo]/?t=a", false},
    {"ipv6_unclosed", "ws://[::1/?t=a", false},
    {"bad_escape", "ws://relay.example.com/%zz?t=a", false},
    {"bad_escape_in_query", "ws://relay.example.com/?t=%4", false},
    {"backslash", "ws://relay.example.com/a\\b?t=a", false},
};

class RelayUrlCheck : public ::testing::TestWithParam<UrlCase> {};

TEST_P(RelayUrlCheck, AcceptsOnlyPlainWsUrls) {
    const UrlCase& c = GetParam();
    Result<RelayUrl> parsed = parse_relay_url(c.text);
    // Has to be fatal, since the lines below read either the value or the error. The message picks
    // whichever of the two exists.
    ASSERT_EQ(parsed.ok(), c.accepted) << (parsed ? parsed->target : parsed.error().describe());
    if (!parsed) {
        EXPECT_EQ(parsed.error().kind(), CoreError::Kind::Signaling);
        // rfind with start position 0 can match only at the very beginning, so this tests for a
        // prefix and not for the words somewhere in the text.
        EXPECT_EQ(parsed.error().text().rfind("invalid relay URL: ", 0), 0u) << parsed.error().text();
        return;
    }
    EXPECT_EQ(parsed->tls, c.tls);
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->host_header, c.host_header);
    EXPECT_EQ(parsed->target, c.target);
}

INSTANTIATE_TEST_SUITE_P(Urls, RelayUrlCheck, ::testing::ValuesIn(kUrlCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- WsConn through the test relay ----

struct Pair {
    // Kept beside the connections because the server's records (user agent, close code, message
    // sizes) are looked up by token.
    RelayServer::Grant grant;
    std::shared_ptr<WsConn> a;  // holds grant.first
    std::shared_ptr<WsConn> b;  // holds grant.second
};

Result<std::shared_ptr<WsConn>> open(const std::string& url, const std::string& token,
                                     WsOptions options = {}) {
    // The outer optional is empty when the coroutine did not finish in time. That is folded into
    // an ordinary error here, so callers have a single result to check.
    auto opened = test::run_for(20s, WsConn::connect(url, token, std::move(options)));
    if (!opened) return CoreError::signaling("connect did not end");
    return std::move(*opened);
}

std::optional<Pair> open_pair(RelayServer& server, const WsOptions& options = {}) {
    Pair p{server.grant(), nullptr, nullptr};
    // The two ends connect one after the other, each with its own copy of the options, since
    // open() takes them by value.
    auto a = open(p.grant.url, p.grant.first, options);
    auto b = open(p.grant.url, p.grant.second, options);
    if (!a || !b) {
        // ASSERT macros need a void function, so the failure is recorded by hand and the caller
        // stops on the empty optional. If both ends failed, the error of the first is shown.
        ADD_FAILURE() << "relay connect failed: " << (a ? b.error().describe() : a.error().describe());
        return std::nullopt;
    }
    p.a = *a;
    p.b = *b;
    return p;
}

// The next datagram, received into a buffer of `capacity` bytes; nothing when none came in time.
std::optional<Result<Datagram>> receive(WsConn& conn, size_t capacity = 65536,
                                        std::chrono::milliseconds wait = 5s) {
    // Two layers come back: an empty optional means the wait ran out, an error inside it means the
    // link itself reported an end. The lambda takes parameters and captures nothing, because a
    // coroutine keeps its parameters in its frame while captures would die with the temporary
    // lambda. The connection is still passed by reference and must outlive the call.
    return test::run_for(wait, [](WsConn& conn, size_t capacity) -> asio::awaitable<Result<Datagram>> {
        // Lives in the coroutine frame, so it stays valid while recv is suspended.
        Datagram buffer(capacity);
        auto op = conn.recv(buffer);
        Result<size_t> n = co_await std::move(op);
        if (!n) co_return std::move(n).error();
        // Cuts the buffer to the bytes received. An empty datagram thus comes back as a good
        // result holding an empty vector, not as an error.
        buffer.resize(*n);
        co_return buffer;
    }(conn, capacity));
}

// Sends every datagram in one turn of the runtime, so that all of them are queued before the
// writer takes the first; the result of each send.
std::vector<Result<size_t>> send_at_once(WsConn& conn, std::vector<Datagram> datagrams) {
    auto results = test::run_for(
        10s,
        [](WsConn& conn, std::vector<Datagram> datagrams) -> asio::awaitable<std::vector<Result<size_t>>> {
            std::vector<Result<size_t>> out;
            // A refused send does not stop the loop, so out[i] always belongs to datagrams[i].
            for (const auto& d : datagrams) {
                auto op = conn.send(d);
                out.push_back(co_await std::move(op));
            }
            co_return out;
        }(conn, std::move(datagrams)));
    // A timeout gives an empty vector. Callers must check the size before they index into the
    // results.
    return results ? std::move(*results) : std::vector<Result<size_t>>{};
}

bool wait_loops_ended(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The count is static and so covers every WsConn in the process, not just those of the current
    // test. It is read before the deadline is checked, so even a zero timeout gets one look.
    while (WsConn::running_loops() != 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class RelayLink : public ::testing::Test {
protected:
    // Runs after the test body has returned, when its local server and connections are already
    // destroyed; whatever loops still run then have to end within the timeout. Fixtures derived
    // from this one inherit the check.
    void TearDown() override { EXPECT_TRUE(wait_loops_ended()) << "a relay loop was left running"; }
};

TEST_F(RelayLink, DatagramsBothWaysWithTheRequestAsTheServiceWantsIt) {
    RelayServer server;
    auto pair = open_pair(server);
    ASSERT_TRUE(pair);
    EXPECT_TRUE(server.wait_open_connections(2, 5s));
    EXPECT_EQ(server.user_agent(pair->grant.first), "pelmora-core/0.1");
    // These are fixed addresses, not those of the loopback socket that carries the connection.
    EXPECT_EQ(pair->a->local_addr(), UdpEndpoint(asio::ip::make_address_v4("10.255.0.3"), 1));
    EXPECT_EQ(pair->a->remote_addr(), UdpEndpoint(asio::ip::make_address_v4("10.255.0.2"), 1));
    // close() reports success, yet the same object goes on sending in the loop below. Ending the
    // link is the job of shutdown(), further down.
    EXPECT_TRUE(pair->a->close().ok());

    for (uint8_t i = 0; i < 20; ++i) {
        // Sizes run from 100 to 1050 bytes in steps of 50. Each datagram is received before the
        // next is sent, so none of them shares a message with another.
        const Datagram d = filled(100 + i * 50, i);
        auto sent = send_at_once(*pair->a, {d});
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_TRUE(sent[0].ok());
        // The result counts the bytes of the datagram alone, without the two length bytes of its
        // record.
        EXPECT_EQ(*sent[0], d.size());
        auto got = receive(*pair->b);
        ASSERT_TRUE(got && got->ok());
        EXPECT_EQ(**got, d);
    }
    (void)send_at_once(*pair->b, {filled(1, 9), {}});
    auto first = receive(*pair->a);
    // The empty datagram must arrive as a receive of its own, neither swallowed nor taken for the
    // end of the link.
    auto empty = receive(*pair->a);
    ASSERT_TRUE(first && first->ok() && empty && empty->ok());
    EXPECT_EQ(**first, filled(1, 9));
    EXPECT_TRUE((*empty)->empty());

    // Shutting one end down closes its WebSocket; the relay passes the Close on.
    pair->a->shutdown();
    auto after = receive(*pair->b);
    ASSERT_TRUE(after.has_value());
    // An unexpected datagram is turned into a different error, so one comparison covers both wrong
    // outcomes and prints what came.
    EXPECT_EQ(after->ok() ? CoreError::io("a datagram") : after->error(), CoreError::closed());
    EXPECT_TRUE(server.wait_open_connections(0, 5s));
    // 1000 is the WebSocket code for a normal closure.
    EXPECT_EQ(server.close_code(pair->grant.first), 1000);
    // After shutdown a send still completes, with an error, rather than hanging until the time
    // limit.
    auto late = send_at_once(*pair->a, {filled(10, 1)});
    ASSERT_EQ(late.size(), 1u);
    EXPECT_FALSE(late[0].ok());
}

struct BatchCase {
    const char* name;
    std::vector<size_t> sizes;          // datagrams queued at once
    std::vector<size_t> message_sizes;  // the Binary messages the relay sees
};

void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }

// A message takes the next waiting record whole as long as it is still below 16384 bytes, length
// bytes included, so it may end up larger than that. 16381 + 2 = 16383 leaves room for one more
// record and gives 16395, while 16382 + 2 = 16384 is already full. In fill_to_the_target the sums
// are 8002, 16004 and 24006; only the last reaches the mark, so the fourth datagram starts a new
// message.
const BatchCase kBatchCases[] = {
    {"three_of_1200_ride_together", {1200, 1200, 1200}, {3606}},
    {"16381_takes_the_next", {16381, 10, 10}, {16383 + 12, 12}},
    {"16382_goes_alone", {16382, 10}, {16384, 12}},
    {"16384_goes_alone", {16384, 5}, {16386, 7}},
    {"fill_to_the_target", {8000, 8000, 8000, 100}, {24006, 102}},
    {"empty_datagrams", {0, 0, 0}, {6}},
};

class RelayBatching : public RelayLink, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(RelayBatching, WaitingDatagramsShareAMessage) {
    const BatchCase& c = GetParam();
    RelayServer server;
    auto pair = open_pair(server);
    ASSERT_TRUE(pair);
    std::vector<Datagram> datagrams;
    // The index serves as seed, so datagrams of equal size still differ and a change of order
    // would show.
    for (size_t i = 0; i < c.sizes.size(); ++i)
        datagrams.push_back(filled(c.sizes[i], static_cast<uint8_t>(i)));
    auto sent = send_at_once(*pair->a, datagrams);
    ASSERT_EQ(sent.size(), datagrams.size());
    for (const auto& r : sent) EXPECT_TRUE(r.ok());
    // A good send result only says that the datagram was queued. The relay has to be given time to
    // see the messages before their sizes are compared.
    ASSERT_TRUE(server.wait_binary_messages(pair->grant.first, c.message_sizes.size(), 5s));
    EXPECT_EQ(server.binary_sizes(pair->grant.first), c.message_sizes);
    // The receiver gets single datagrams in the order sent; how they were packed is not visible to
    // it.
    for (const auto& d : datagrams) {
        auto got = receive(*pair->b);
        ASSERT_TRUE(got && got->ok());
        EXPECT_EQ(**got, d);
    }
}

INSTANTIATE_TEST_SUITE_P(Batches, RelayBatching, ::testing::ValuesIn(kBatchCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayLink, OversizedDatagramRefusedAndTheLinkGoesOn) {
    RelayServer server;
    auto pair = open_pair(server);
    ASSERT_TRUE(pair);
    // 16384 bytes is the largest datagram a send accepts, and the first one here is a single byte
    // over it.
    auto sent = send_at_once(*pair->a, {filled(16385, 1), filled(16384, 2)});
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_FALSE(sent[0].ok());
    EXPECT_EQ(sent[0].error().kind(), CoreError::Kind::Io);
    ASSERT_TRUE(sent[1].ok());
    auto got = receive(*pair->b);
    ASSERT_TRUE(got && got->ok());
    EXPECT_EQ(**got, filled(16384, 2));
    // One message of 16384 + 2 bytes shows that nothing of the refused datagram went out. The
    // receive above makes sure the relay has already handled it.
    EXPECT_EQ(server.binary_sizes(pair->grant.first), std::vector<size_t>{16386});
}

TEST_F(RelayLink, ShortBufferCutsTheDatagram) {
    RelayServer server;
    auto pair = open_pair(server);
    ASSERT_TRUE(pair);
    (void)send_at_once(*pair->a, {filled(100, 4), filled(3, 5)});
    // Only 10 of the 100 bytes fit. The other 90 are dropped and do not turn up in the next
    // receive, which must return the second datagram.
    auto cut = receive(*pair->b, 10);
    ASSERT_TRUE(cut && cut->ok());
    const Datagram whole = filled(100, 4);
    EXPECT_EQ(**cut, Datagram(whole.begin(), whole.begin() + 10));
    auto next = receive(*pair->b);
    ASSERT_TRUE(next && next->ok());
    EXPECT_EQ(**next, filled(3, 5));
}

TEST_F(RelayLink, TextSkippedAndAMalformedBatchEndsReceiving) {
    RelayServer server;
    auto pair = open_pair(server);
    ASSERT_TRUE(pair);
    const std::string& b_token = pair->grant.second;
    // The flag selects the message type: false sends Text, true sends Binary.
    server.send_to(b_token, false, {'h', 'i'});
    server.send_to(b_token, true, encode_batch(std::vector<Datagram>{filled(5, 1), filled(6, 2)}));
    server.send_to(b_token, true, {0x00, 0x01, 0x41, 0x00, 0x05, 0x41});  // good record, then a fault
    // Well formed, but it follows the fault and so must not be delivered.
    server.send_to(b_token, true, encode_batch(std::vector<Datagram>{filled(7, 3)}));
    auto one = receive(*pair->b);
    auto two = receive(*pair->b);
    ASSERT_TRUE(one && one->ok() && two && two->ok());
    EXPECT_EQ(**one, filled(5, 1));
    EXPECT_EQ(**two, filled(6, 2));
    // Neither the good record in front of the fault nor the later batch may appear; the next thing
    // read is the end of the link.
    auto end = receive(*pair->b);
    ASSERT_TRUE(end.has_value()) << "receiving did not end";
    EXPECT_EQ(end->ok() ? CoreError::io("a datagram") : end->error(), CoreError::closed());
    // Sending still works after the reader has ended.
    auto sent = send_at_once(*pair->b, {filled(9, 9)});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].ok());
    auto got = receive(*pair->a);
    ASSERT_TRUE(got && got->ok());
    EXPECT_EQ(**got, filled(9, 9));
}

TEST_F(RelayLink, DroppedConnectionEndsBothSides) {
    RelayServer server;
    auto pair = open_pair(server);
    ASSERT_TRUE(pair);
    // Only the first end's connection is dropped, yet the second must end as well. The test asks
    // for an error on both sides and leaves its kind open.
    server.drop(pair->grant.first);
    auto a_end = receive(*pair->a);
    auto b_end = receive(*pair->b);
    ASSERT_TRUE(a_end && b_end);
    EXPECT_FALSE(a_end->ok());
    EXPECT_FALSE(b_end->ok());
    EXPECT_TRUE(server.wait_open_connections(0, 5s));
}

// A relay that sends its Close and then holds the TCP connection without reading our answer
// (to reset it later): the link ends when the Close is read, not when the relay lets go.
TEST_F(RelayLink, CloseEndsTheLinkWhileTheRelayHoldsTheConnection) {
    test::AbruptCloseScript script;
    script.binaries = {encode_batch(std::vector<Datagram>{filled(5, 1)})};
    script.close_code = 1000;
    script.close_reason = "peer left";
    // Shorter than the 5 s that receive() waits, so a link that held on until the relay let go
    // would still end in time. The reset count below is what tells the two cases apart.
    script.hold = 3s;
    test::AbruptCloseServer relay(script);
    auto conn = open(relay.url("/v1/relay"), "token");
    ASSERT_TRUE(conn.ok()) << conn.error().describe();
    auto got = receive(**conn);
    ASSERT_TRUE(got && got->ok());
    EXPECT_EQ(**got, filled(5, 1));
    auto end = receive(**conn);
    // Has to be read before release(), which lets the relay go on to its reset.
    const size_t resets_at_end = relay.resets();
    relay.release();
    ASSERT_TRUE(end && !end->ok());
    EXPECT_EQ(end->error(), CoreError::closed()) << end->error().describe();
    EXPECT_EQ(resets_at_end, 0u) << "the link ended only with the relay's reset";
    // The arrow reaches the shared_ptr inside the Result, so this drops the test's ownership of
    // the connection and is not a call on WsConn.
    conn->reset();
}

TEST_F(RelayLink, DroppedConnObjectClosesItsWebSocket) {
    RelayServer server;
    auto pair = open_pair(server);
    ASSERT_TRUE(pair);
    // Gives up the test's only reference without calling shutdown() first, so destroying the
    // object has to be enough to end the other side.
    pair->a.reset();
    auto end = receive(*pair->b);
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->ok());
    pair->b.reset();
    EXPECT_TRUE(server.wait_open_connections(0, 5s));
}

// ---- Opening failures ----

struct OpenFailCase {
    const char* name;
    // A function rather than a fixed pair, because the URL is known only once the test's own
    // server is running.
    std::function<std::pair<std::string, std::string>(RelayServer&)> target;  // url and token
    std::string text_contains;
};

void PrintTo(const OpenFailCase& c, std::ostream* os) { *os << c.name; }

uint16_t closed_port() {
    asio::io_context ctx;
    // Port 0 lets the system choose a free port. The acceptor closes when the function returns, so
    // a connect to that number finds no listener.
    asio::ip::tcp::acceptor a(ctx, {asio::ip::make_address_v4("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

std::vector<OpenFailCase> make_open_fail_cases() {
    return {
        {"bad_url_never_connects",
         [](RelayServer& s) {
             return std::pair{s.url() + "/x y", std::string("t")};
         },
         "invalid relay URL"},
        {"token_breaks_the_url",
         [](RelayServer& s) {
             // The URL is good here and the token is not. The expected text shows that the token
             // goes through the same URL check before anything is sent.
             return std::pair{s.url(), std::string("a\r\nX-Injected: 1")};
         },
         "invalid relay URL"},
        {"unknown_token_refused",
         [](RelayServer& s) {
             // URL and token are well formed, so the refusal comes from the relay, which never
             // granted this token.
             return std::pair{s.url(), std::string("nope")};
         },
         ""},
        {"nobody_listening",
         [](RelayServer&) {
             return std::pair{"ws://127.0.0.1:" + std::to_string(closed_port()) + "/v1/relay",
                              std::string("t")};
         },
         ""},
    };
}

class RelayOpenFails : public RelayLink, public ::testing::WithParamInterface<OpenFailCase> {};

TEST_P(RelayOpenFails, WithSignaling) {
    const OpenFailCase& c = GetParam();
    RelayServer server;
    const auto [url, token] = c.target(server);
    auto opened = open(url, token);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().kind(), CoreError::Kind::Signaling);
    EXPECT_NE(opened.error().text().find(c.text_contains), std::string::npos) << opened.error().text();
    EXPECT_EQ(server.open_connections(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Opening, RelayOpenFails, ::testing::ValuesIn(make_open_fail_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayLink, SilentServerRunsIntoTheOpenLimit) {
    // Accepts TCP and never answers the upgrade.
    asio::io_context ctx;
    // The system completes TCP handshakes for a listening socket by itself, so the connect
    // succeeds although accept is never called and the context never runs.
    asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::make_address_v4("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    WsOptions options;
    // Far below the 20 s of open(), so the connect's own limit is the one that runs out first.
    options.open_limit = 500ms;
    auto opened = open("ws://127.0.0.1:" + std::to_string(port) + "/v1/relay", "t", options);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().kind(), CoreError::Kind::Signaling);
}

// ---- wss ----

TEST_F(RelayLink, WssWithTheAuthorityTrusted) {
    RelayServer server({.tls = true});
    WsOptions trusted;
    // The server's certificate comes from its own test authority, which has to be handed over as
    // an extra anchor for the handshake to succeed.
    trusted.extra_anchors_pem = {server.ca_pem()};
    auto pair = open_pair(server, trusted);
    ASSERT_TRUE(pair);
    (void)send_at_once(*pair->a, {filled(1200, 1)});
    auto got = receive(*pair->b);
    ASSERT_TRUE(got && got->ok());
    EXPECT_EQ(**got, filled(1200, 1));
}

struct WssFailCase {
    const char* name;
    bool trust;
    const char* host;
};

void PrintTo(const WssFailCase& c, std::ostream* os) { *os << c.name; }

// Each row breaks one check and satisfies the other: the first has the right name without the
// anchor, the second has the anchor and the wrong name.
const WssFailCase kWssFailCases[] = {
    {"authority_not_trusted", false, "localhost"},
    // The certificate names localhost, not the address.
    {"name_does_not_match", true, "127.0.0.1"},
};

class RelayWssRefused : public RelayLink, public ::testing::WithParamInterface<WssFailCase> {};

TEST_P(RelayWssRefused, CertificateChecked) {
    const WssFailCase& c = GetParam();
    RelayServer server({.tls = true});
    WsOptions options;
    if (c.trust) options.extra_anchors_pem = {server.ca_pem()};
    // A real grant, so that the refusal cannot be blamed on the token.
    const auto grant = server.grant();
    auto opened = open(server.url_with_host(c.host), grant.first, options);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().kind(), CoreError::Kind::Signaling);
    EXPECT_EQ(server.open_connections(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Wss, RelayWssRefused, ::testing::ValuesIn(kWssFailCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelmora
