/*
 * Exercises the SPAKE2 exchange from message format to derived key, first with both roles in
 * process, then against a Python peer in a child process. A side makes two calls: spake2_start
 * yields a state and a message, and spake2_finish consumes that state with the other side's
 * message and yields a key or an error. Outside the mismatch cases, both sides pass the same two
 * ids in the same order, whichever role they play. The refusal cases derive a bad message from a
 * live peer's good one and expect one fixed error, while the interop cases compare the keys of the
 * two implementations byte by byte.
 */
#include "protocol/spake2.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/hkdf.h"
#include "support/child_process.h"

namespace pelmora {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

const char* const PYTHON = "/usr/bin/python3";
const std::string PEER_SCRIPT = std::string(PELMORA_TEST_DATA_DIR) + "/spake2_peer.py";

// Two device ids in their real shape (26 base32 characters).
const std::string CLIENT_ID = "k7q2m4xw9pfa3tn6vdb5ehr8cz";
const std::string HOST_ID = "a2bcdefghijklmnopqrstuvwxy";

// Writes two lower-case digits per byte, high nibble first, so the byte 31 becomes "1f" and an
// empty span gives an empty string.
std::string to_hex(std::span<const uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::string to_hex(std::string_view text) {
    // The uint8_t pointer makes the braced call pick the span overload. A plain char pointer would
    // match string_view instead and this function would call itself forever.
    return to_hex({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// Accepts just what to_hex writes. An odd length, an upper-case digit or any other character gives
// nullopt, while an empty string gives an empty vector. This strictness is what keeps an "error
// ..." line from the Python peer from being read as key bytes.
std::optional<Bytes> from_hex(const std::string& hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    Bytes out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        int hi = nibble(hex[i]);
        int lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}

// Drops the leading role byte, which leaves the 32-byte point of a 33-byte message.
Bytes point_of(const Spake2Message& message) { return Bytes(message.begin() + 1, message.end()); }

// Puts the role byte in front of the point without checking either, so the refusal cases can use
// it to build messages that are wrong on purpose.
Bytes message_with(uint8_t role, const Bytes& point) {
    Bytes out(1 + point.size());
    out[0] = role;
    std::copy(point.begin(), point.end(), out.begin() + 1);
    return out;
}

Spake2Role other(Spake2Role role) { return role == Spake2Role::A ? Spake2Role::B : Spake2Role::A; }

// Runs both roles in process and answers the two keys (A's, B's).
std::pair<Result<Spake2Key>, Result<Spake2Key>> exchange(const std::string& pw_a, const std::string& pw_b,
                                                         const std::string& id_a, const std::string& id_b) {
    Spake2Start a = spake2_start(Spake2Role::A, pw_a, id_a, id_b);
    Spake2Start b = spake2_start(Spake2Role::B, pw_b, id_a, id_b);
    // Both sides must have started before either can finish, because each finish needs the other's
    // message. Moving a.state out leaves a.message intact for the second call.
    return {spake2_finish(std::move(a.state), b.message), spake2_finish(std::move(b.state), a.message)};
}

TEST(Spake2Test, BothRolesAgreeOnTheKeyForTheSamePassword) {
    // Covers an empty, a plain, a UTF-8 and a very long password. A hex escape runs on over any
    // hex digits that follow it; here "\xa4" ends correctly because 's' is not one.
    const std::string passwords[] = {"", "qwertyui", "p\xc3\xa4sswort \xe2\x9c\x93", std::string(1000, 'z')};
    for (const auto& pw : passwords) {
        SCOPED_TRACE(pw.substr(0, 16));
        auto [ka, kb] = exchange(pw, pw, CLIENT_ID, HOST_ID);
        ASSERT_TRUE(ka.ok()) << ka.error().describe();
        ASSERT_TRUE(kb.ok()) << kb.error().describe();
        EXPECT_EQ(*ka, *kb);
        // Fresh randomness every time: the same inputs never give the same key twice.
        auto [again, unused] = exchange(pw, pw, CLIENT_ID, HOST_ID);
        ASSERT_TRUE(again.ok());
        EXPECT_NE(*again, *ka);
    }
}

TEST(Spake2Test, MessagesCarryTheRoleByteAndACanonicalGroupElement) {
    for (Spake2Role role : {Spake2Role::A, Spake2Role::B}) {
        Spake2Start s = spake2_start(role, "qwertyui", CLIENT_ID, HOST_ID);
        // One role byte plus a 32-byte encoded point.
        EXPECT_EQ(s.message.size(), 33u);
        EXPECT_EQ(s.message[0], static_cast<uint8_t>(role));
        // The libsodium check passes for a canonical encoding of a point in the prime-order group
        // that is not of small order. The offset of 1 skips the role byte.
        EXPECT_EQ(crypto_core_ed25519_is_valid_point(s.message.data() + 1), 1);
    }
}

// Each side gets its own view of both ids: id_b_of_a is B's id as side A is told it. In "ids
// swapped", A starts with (client, host) and B with (host, client).
struct MismatchCase {
    const char* name;
    std::string pw_a, pw_b, id_a_of_a, id_a_of_b, id_b_of_a, id_b_of_b;
};

TEST(Spake2Test, AnyDifferenceInPasswordOrIdentitiesGivesDifferentKeys) {
    const MismatchCase cases[] = {
        {"other password", "qwertyui", "qwertyuj", CLIENT_ID, CLIENT_ID, HOST_ID, HOST_ID},
        {"no password against one", "", "qwertyui", CLIENT_ID, CLIENT_ID, HOST_ID, HOST_ID},
        {"password case", "Qwertyui", "qwertyui", CLIENT_ID, CLIENT_ID, HOST_ID, HOST_ID},
        {"other client id", "qwertyui", "qwertyui", CLIENT_ID, HOST_ID, HOST_ID, HOST_ID},
        {"other host id", "qwertyui", "qwertyui", CLIENT_ID, CLIENT_ID, HOST_ID, CLIENT_ID},
        {"ids swapped", "qwertyui", "qwertyui", CLIENT_ID, HOST_ID, HOST_ID, CLIENT_ID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Spake2Start a = spake2_start(Spake2Role::A, c.pw_a, c.id_a_of_a, c.id_b_of_a);
        Spake2Start b = spake2_start(Spake2Role::B, c.pw_b, c.id_a_of_b, c.id_b_of_b);
        auto ka = spake2_finish(std::move(a.state), b.message);
        auto kb = spake2_finish(std::move(b.state), a.message);
        // A mismatch is not an error at this level: both sides finish with a key, and the
        // difference shows up when the keys are compared.
        ASSERT_TRUE(ka.ok());
        ASSERT_TRUE(kb.ok());
        EXPECT_NE(*ka, *kb);
    }
}

// w*P for the password scalar w, derived as the exchange derives it.
Bytes blinding_term(const std::string& password, const Bytes& point) {
    const std::string info = "SPAKE2 pw";
    std::array<uint8_t, 48> wide{};
    hkdf_sha256(wide, {}, {reinterpret_cast<const uint8_t*>(password.data()), password.size()},
                {reinterpret_cast<const uint8_t*>(info.data()), info.size()});
    std::array<uint8_t, 64> little{};
    // The scalar reduction reads 64 little-endian bytes, while the derived 48 bytes are taken as a
    // big-endian number. Reversing them into the front of the buffer converts the order, and the
    // 16 bytes left at zero are the high end, so the value is unchanged.
    std::reverse_copy(wide.begin(), wide.end(), little.begin());
    std::array<uint8_t, 32> w{};
    crypto_core_ed25519_scalar_reduce(w.data(), little.data());
    Bytes out(32);
    // The variant without clamping is needed because clamping would alter bits of w, and the
    // result would no longer be w*P.
    EXPECT_EQ(crypto_scalarmult_ed25519_noclamp(out.data(), w.data(), point.data()), 0);
    return out;
}

// Dereferencing the optional relies on the literal being valid hex of even length. M_POINT belongs
// to messages sent by A and N_POINT to those sent by B, as the blinding-term case below shows.
const Bytes M_POINT = *from_hex("15cfd18e385952982b6a8f8c7854963b58e34388c8e6dae891db756481a02312");
const Bytes N_POINT = *from_hex("f04f2e7eb734b2a8f8b472eaf9c3c632576ac64aea650b496a8a20ff00e583c3");

// What a refusal case is built from: the peer's role byte and a well-formed peer point.
struct Peer {
    uint8_t role;
    Bytes point;
    // The side under test, which is the opposite of the role byte above.
    Spake2Role own_role;
    std::string password;
};

// The message is built by a function rather than stored, because the peer's point is new for each
// run of a case.
struct RefusalCase {
    const char* name;
    std::function<Bytes(const Peer&)> build;
};

Bytes point_hex(const char* hex) { return *from_hex(hex); }

// Encodings of points the exchange must refuse.
const Bytes NOT_A_POINT =  // y = 2 has no x on the curve
    point_hex("0200000000000000000000000000000000000000000000000000000000000000");
const Bytes IDENTITY = point_hex("0100000000000000000000000000000000000000000000000000000000000000");
const Bytes IDENTITY_NON_CANONICAL =  // y = p + 1
    point_hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
const Bytes ORDER_2 = point_hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
const Bytes ORDER_4 = point_hex("0000000000000000000000000000000000000000000000000000000000000000");
const Bytes ORDER_8 = point_hex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05");
const Bytes MIXED_NON_CANONICAL =  // y = p + 3, decodes to a point outside the group
    point_hex("f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");

// The peer's role byte in front of a fixed point encoding.
std::function<Bytes(const Peer&)> with_point(const Bytes& point) {
    // Captures the point by value, so the returned function does not depend on the argument's
    // lifetime.
    return [point](const Peer& p) { return message_with(p.role, point); };
}

TEST(Spake2Test, FinishRefusesMalformedMessagesWithPake) {
    // The first group breaks the length or the role byte around a good point, the second keeps the
    // framing and swaps the point. The lower-case case adds 32, which turns 'A' (65) into 'a'
    // (97).
    const RefusalCase cases[] = {
        {"empty", [](const Peer&) { return Bytes{}; }},
        {"32 bytes, no role byte", [](const Peer& p) { return p.point; }},
        {"34 bytes",
         [](const Peer& p) {
             Bytes m = message_with(p.role, p.point);
             m.push_back(0);
             return m;
         }},
        {"own role byte", [](const Peer& p) { return message_with(p.role == 'A' ? 'B' : 'A', p.point); }},
        {"lower-case role byte",
         [](const Peer& p) { return message_with(static_cast<uint8_t>(p.role + 32), p.point); }},
        {"unknown role byte", [](const Peer& p) { return message_with('S', p.point); }},
        {"not a curve point", with_point(NOT_A_POINT)},
        {"identity", with_point(IDENTITY)},
        {"identity, non-canonical", with_point(IDENTITY_NON_CANONICAL)},
        {"order 2", with_point(ORDER_2)},
        {"order 4", with_point(ORDER_4)},
        {"order 8", with_point(ORDER_8)},
        {"non-canonical, mixed order", with_point(MIXED_NON_CANONICAL)},
        {"valid point plus a point of order 2",
         [](const Peer& p) {
             Bytes mixed(32);
             // The sum is still on the curve, so the addition succeeds, but its order-2 component
             // puts it outside the prime-order group. A check for curve membership alone would let
             // it through.
             EXPECT_EQ(crypto_core_ed25519_add(mixed.data(), p.point.data(), ORDER_2.data()), 0);
             return message_with(p.role, mixed);
         }},
        {"exactly the blinding term, so the shared point is the identity",
         [](const Peer& p) {
             // The receiver subtracts w*N from A's side or w*M from B's. A message equal to that
             // term leaves the identity, whatever the receiver's secret scalar is, so this valid
             // point can be refused only after unblinding.
             const Bytes& unblind = p.own_role == Spake2Role::A ? N_POINT : M_POINT;
             return message_with(p.role, blinding_term(p.password, unblind));
         }},
    };
    const std::string password = "qwertyui";
    for (Spake2Role role : {Spake2Role::A, Spake2Role::B}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(1, static_cast<char>(role)) + ": " + c.name);
            // Both sides start afresh for each case, since finish consumes the state.
            Spake2Start peer = spake2_start(other(role), password, CLIENT_ID, HOST_ID);
            Peer p{static_cast<uint8_t>(other(role)), point_of(peer.message), role, password};
            Spake2Start own = spake2_start(role, password, CLIENT_ID, HOST_ID);
            auto key = spake2_finish(std::move(own.state), c.build(p));
            ASSERT_FALSE(key.ok());
            // All cases give the same error, so the result does not tell which check refused the
            // message.
            EXPECT_EQ(key.error(), CoreError::protocol("pake"));
        }
    }
}

TEST(Spake2Test, AMovedFromStateGivesNoKey) {
    Spake2Start a = spake2_start(Spake2Role::A, "qwertyui", CLIENT_ID, HOST_ID);
    Spake2Start b = spake2_start(Spake2Role::B, "qwertyui", CLIENT_ID, HOST_ID);
    Spake2State kept = std::move(a.state);
    // Uses the moved-from state on purpose: it must be refused like a bad message, while the state
    // now in kept still completes the exchange below.
    auto stale = spake2_finish(std::move(a.state), b.message);
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error(), CoreError::protocol("pake"));

    auto ka = spake2_finish(std::move(kept), b.message);
    auto kb = spake2_finish(std::move(b.state), a.message);
    ASSERT_TRUE(ka.ok());
    ASSERT_TRUE(kb.ok());
    EXPECT_EQ(*ka, *kb);
}

// One side played by python3-spake2 (Ed25519 default parameters), talking hex lines.
class PythonPeer {
public:
    // The argument order is the script's interface: role letter, password, A's id, B's id. Hex
    // keeps non-ASCII bytes intact on the command line, and an empty password becomes an empty
    // argument. Callers then use message(), finish() and wait() in that order.
    PythonPeer(Spake2Role role, const std::string& password, const std::string& id_a, const std::string& id_b)
        : child_({PYTHON, PEER_SCRIPT, std::string(1, static_cast<char>(role)), to_hex(password),
                  to_hex(id_a), to_hex(id_b)}) {}

    [[nodiscard]] bool started() const { return child_.started(); }

    // Gives nullopt both when no line is read and when the line is not valid hex.
    std::optional<Bytes> message() {
        auto line = child_.read_line(20s);
        if (!line) return std::nullopt;
        return from_hex(*line);
    }

    // The peer's key in hex, or "error <name>" when it refused our message.
    std::optional<std::string> finish(std::span<const uint8_t> ours) {
        // The newline ends the message, as both directions exchange whole lines.
        if (!child_.write_stdin(to_hex(ours) + "\n")) return std::nullopt;
        return child_.read_line(20s);
    }

    std::optional<int> wait() { return child_.wait(10s); }

private:
    test::ChildProcess child_;
};

struct InteropCase {
    const char* name;
    Spake2Role ours;
    std::string our_password;
    std::string their_password;
    bool same_key;
};

TEST(Spake2Test, InteroperatesWithPythonSpake2InBothRoles) {
    // A missing interpreter fails the test instead of skipping it.
    ASSERT_TRUE(test::have_program(PYTHON));
    const InteropCase cases[] = {
        {"our A, their B", Spake2Role::A, "qwertyui", "qwertyui", true},
        {"our B, their A", Spake2Role::B, "qwertyui", "qwertyui", true},
        {"our A, empty password", Spake2Role::A, "", "", true},
        {"our B, non-ASCII password", Spake2Role::B, "p\xc3\xa4sswort \xe2\x9c\x93",
         "p\xc3\xa4sswort \xe2\x9c\x93", true},
        {"our A, wrong password", Spake2Role::A, "qwertyui", "qwertyuj", false},
        {"our B, wrong password", Spake2Role::B, "", "qwertyui", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PythonPeer peer(other(c.ours), c.their_password, CLIENT_ID, HOST_ID);
        ASSERT_TRUE(peer.started());
        auto theirs = peer.message();
        ASSERT_TRUE(theirs.has_value()) << "python peer sent no message";
        ASSERT_EQ(theirs->size(), 33u);
        EXPECT_EQ((*theirs)[0], static_cast<uint8_t>(other(c.ours)));

        Spake2Start own = spake2_start(c.ours, c.our_password, CLIENT_ID, HOST_ID);
        auto their_key = peer.finish(own.message);
        ASSERT_TRUE(their_key.has_value()) << "python peer gave no key";
        auto our_key = spake2_finish(std::move(own.state), *theirs);
        ASSERT_TRUE(our_key.ok()) << our_key.error().describe();

        auto their_bytes = from_hex(*their_key);
        // A refusal line from the peer is not hex, so it stops here and is printed as the failure
        // text.
        ASSERT_TRUE(their_bytes.has_value()) << *their_key;
        // Compares the outcome with the expectation, so a wrong password must give two complete
        // but different keys.
        EXPECT_EQ(*their_bytes == Bytes(our_key->begin(), our_key->end()), c.same_key)
            << "ours " << to_hex(*our_key) << ", theirs " << *their_key;
        // An empty optional never equals 0, so a missing exit status fails here just as a non-zero
        // one does.
        EXPECT_EQ(peer.wait(), 0);
    }
}

}  // namespace
}  // namespace pelmora
