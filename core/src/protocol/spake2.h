#pragma once
// Two-role SPAKE2 over the prime-order Ed25519 group: the password-authenticated key
// exchange of the control handshake. The client always plays role A, the host role B.
//
//   w = HKDF-SHA256(salt "", ikm password, info "SPAKE2 pw", 48 bytes) read big-endian, mod l
//   A: X = x*B + w*M       B: Y = y*B + w*N
//   A: Z = x*(Y - w*N)     B: Z = y*(X - w*M)
//   K = SHA-256(SHA-256(pw) || SHA-256(idA) || SHA-256(idB) || X || Y || Z)
//
// A message is the role byte ('A' or 'B') followed by the 32-byte compressed point.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.h"

namespace pelmora {

enum class Spake2Role : uint8_t { A = 'A', B = 'B' };

inline constexpr size_t SPAKE2_MESSAGE_LEN = 33;
inline constexpr size_t SPAKE2_KEY_LEN = 32;

using Spake2Message = std::array<uint8_t, SPAKE2_MESSAGE_LEN>;
using Spake2Key = std::array<uint8_t, SPAKE2_KEY_LEN>;

class Spake2State;
struct Spake2Start;

// Starts one side with the password bytes (UTF-8 of the text; empty without a password)
// and the two identities (the client's and the host's device ids as ASCII).
[[nodiscard]] Spake2Start spake2_start(Spake2Role role, std::string_view password, std::string_view id_a,
                                       std::string_view id_b);

// Finishes with the peer's message: exactly 33 bytes, the other role's byte, and a point
// of the prime-order group (not the identity, of no small or mixed order, canonically
// encoded). Any refusal is Protocol("pake"). The state is consumed and wiped.
[[nodiscard]] Result<Spake2Key> spake2_finish(Spake2State state, std::span<const uint8_t> peer_message);

// The secrets of one side between its start and its finish. Wiped when destroyed; a
// moved-from state is wiped at once. Finishing consumes it, so it serves one exchange only.
class Spake2State {
public:
    Spake2State(Spake2State&& other) noexcept;
    Spake2State& operator=(Spake2State&& other) noexcept;
    Spake2State(const Spake2State&) = delete;
    Spake2State& operator=(const Spake2State&) = delete;
    ~Spake2State();

    [[nodiscard]] Spake2Role role() const { return role_; }

private:
    friend Spake2Start spake2_start(Spake2Role, std::string_view, std::string_view, std::string_view);
    friend Result<Spake2Key> spake2_finish(Spake2State, std::span<const uint8_t>);

    Spake2State() = default;
    void wipe();

    Spake2Role role_ = Spake2Role::A;
    std::array<uint8_t, 32> scalar_{};     // x or y
    std::array<uint8_t, 32> unblind_{};    // w*N for role A, w*M for role B
    std::array<uint8_t, 32> own_point_{};  // X or Y
    std::array<uint8_t, 32> pw_hash_{};    // SHA-256(password)
    std::array<uint8_t, 32> id_a_hash_{};  // SHA-256(identity A)
    std::array<uint8_t, 32> id_b_hash_{};  // SHA-256(identity B)
};

struct Spake2Start {
    Spake2State state;
    Spake2Message message;  // this side's message, to send to the peer
};

}  // namespace pelmora
