#include "protocol/spake2.h"

#include <algorithm>

#include <sodium.h>

#include "base/hkdf.h"

namespace pelmora {

namespace {

using Point = std::array<uint8_t, crypto_core_ed25519_BYTES>;
using Scalar = std::array<uint8_t, crypto_core_ed25519_SCALARBYTES>;

// Fixed elements of the prime-order group whose discrete logarithms nobody knows (each
// is a hash of a public seed); M blinds role A's message, N role B's.
constexpr Point M = {0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f,
                     0x8c, 0x78, 0x54, 0x96, 0x3b, 0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6,
                     0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
constexpr Point N = {0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72,
                     0xea, 0xf9, 0xc3, 0xc6, 0x32, 0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65,
                     0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};
// The neutral element (x = 0, y = 1).
constexpr Point IDENTITY = {1};

constexpr std::string_view PASSWORD_INFO = "SPAKE2 pw";
// 16 bytes beyond the scalar size, so the reduction mod l is close to uniform.
constexpr size_t PASSWORD_HASH_LEN = 48;

void ensure_sodium() {
    static const bool ready = sodium_init() >= 0;
    if (!ready) fatal("sodium");
}

std::span<const uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

void sha256_into(std::array<uint8_t, 32>& out, std::span<const uint8_t> data) {
    static const uint8_t empty = 0;
    crypto_hash_sha256(out.data(), data.empty() ? &empty : data.data(), data.size());
}

// w: the 48 HKDF bytes as one big-endian number, reduced mod l. libsodium reduces 64
// little-endian bytes, so the bytes are reversed into the low end of a zeroed buffer.
Scalar password_scalar(std::string_view password) {
    std::array<uint8_t, PASSWORD_HASH_LEN> wide{};
    hkdf_sha256(wide, {}, bytes_of(password), bytes_of(PASSWORD_INFO));
    std::array<uint8_t, crypto_core_ed25519_NONREDUCEDSCALARBYTES> little{};
    std::reverse_copy(wide.begin(), wide.end(), little.begin());
    Scalar w;
    crypto_core_ed25519_scalar_reduce(w.data(), little.data());
    sodium_memzero(wide.data(), wide.size());
    sodium_memzero(little.data(), little.size());
    return w;
}

// s*P for a group element P of prime order; 0*P is the identity, which libsodium's
// multiplication refuses to produce.
Point multiply(const Scalar& s, const Point& p) {
    if (sodium_is_zero(s.data(), s.size())) return IDENTITY;
    Point out;
    if (crypto_scalarmult_ed25519_noclamp(out.data(), s.data(), p.data()) != 0) fatal("spake2");
    return out;
}

}  // namespace

Spake2State::Spake2State(Spake2State&& other) noexcept
    : role_(other.role_),
      scalar_(other.scalar_),
      unblind_(other.unblind_),
      own_point_(other.own_point_),
      pw_hash_(other.pw_hash_),
      id_a_hash_(other.id_a_hash_),
      id_b_hash_(other.id_b_hash_) {
    other.wipe();
}

Spake2State& Spake2State::operator=(Spake2State&& other) noexcept {
    if (this != &other) {
        role_ = other.role_;
        scalar_ = other.scalar_;
        unblind_ = other.unblind_;
        own_point_ = other.own_point_;
        pw_hash_ = other.pw_hash_;
        id_a_hash_ = other.id_a_hash_;
        id_b_hash_ = other.id_b_hash_;
        other.wipe();
    }
    return *this;
}

Spake2State::~Spake2State() { wipe(); }

void Spake2State::wipe() {
    sodium_memzero(scalar_.data(), scalar_.size());
    sodium_memzero(unblind_.data(), unblind_.size());
    sodium_memzero(own_point_.data(), own_point_.size());
    sodium_memzero(pw_hash_.data(), pw_hash_.size());
    sodium_memzero(id_a_hash_.data(), id_a_hash_.size());
    sodium_memzero(id_b_hash_.data(), id_b_hash_.size());
}

Spake2Start spake2_start(Spake2Role role, std::string_view password, std::string_view id_a,
                         std::string_view id_b) {
    ensure_sodium();
    Spake2State state;
    state.role_ = role;
    const bool is_a = role == Spake2Role::A;

    Scalar w = password_scalar(password);
    Point blind = multiply(w, is_a ? M : N);
    state.unblind_ = multiply(w, is_a ? N : M);
    sodium_memzero(w.data(), w.size());

    // The random scalar is never zero, so x*B is never the identity.
    crypto_core_ed25519_scalar_random(state.scalar_.data());
    Point xb;
    if (crypto_scalarmult_ed25519_base_noclamp(xb.data(), state.scalar_.data()) != 0) {
        fatal("spake2");
    }
    if (crypto_core_ed25519_add(state.own_point_.data(), xb.data(), blind.data()) != 0) {
        fatal("spake2");
    }
    sodium_memzero(xb.data(), xb.size());
    sodium_memzero(blind.data(), blind.size());

    sha256_into(state.pw_hash_, bytes_of(password));
    sha256_into(state.id_a_hash_, bytes_of(id_a));
    sha256_into(state.id_b_hash_, bytes_of(id_b));

    Spake2Message message;
    message[0] = static_cast<uint8_t>(role);
    std::copy(state.own_point_.begin(), state.own_point_.end(), message.begin() + 1);
    return Spake2Start{std::move(state), message};
}

Result<Spake2Key> spake2_finish(Spake2State state, std::span<const uint8_t> peer_message) {
    const bool is_a = state.role_ == Spake2Role::A;
    const uint8_t peer_role = static_cast<uint8_t>(is_a ? Spake2Role::B : Spake2Role::A);
    if (peer_message.size() != SPAKE2_MESSAGE_LEN || peer_message[0] != peer_role) {
        return CoreError::protocol("pake");
    }
    Point peer_point;
    std::copy(peer_message.begin() + 1, peer_message.end(), peer_point.begin());
    // Only an element of the prime-order group may go on: the identity, the small-order
    // points, points of mixed order and non-canonical encodings are refused here, so no key
    // is ever derived from them.
    if (crypto_core_ed25519_is_valid_point(peer_point.data()) != 1) {
        return CoreError::protocol("pake");
    }
    Point unblinded;
    if (crypto_core_ed25519_sub(unblinded.data(), peer_point.data(), state.unblind_.data()) != 0) {
        return CoreError::protocol("pake");
    }
    // Fails when the peer's point was exactly the blinding term (the difference is the
    // identity): that exchange can give no key.
    Point z;
    const bool z_ok =
        crypto_scalarmult_ed25519_noclamp(z.data(), state.scalar_.data(), unblinded.data()) == 0;
    sodium_memzero(unblinded.data(), unblinded.size());
    if (!z_ok) {
        sodium_memzero(z.data(), z.size());
        return CoreError::protocol("pake");
    }

    const Point& x = is_a ? state.own_point_ : peer_point;
    const Point& y = is_a ? peer_point : state.own_point_;
    crypto_hash_sha256_state hash;
    crypto_hash_sha256_init(&hash);
    crypto_hash_sha256_update(&hash, state.pw_hash_.data(), state.pw_hash_.size());
    crypto_hash_sha256_update(&hash, state.id_a_hash_.data(), state.id_a_hash_.size());
    crypto_hash_sha256_update(&hash, state.id_b_hash_.data(), state.id_b_hash_.size());
    crypto_hash_sha256_update(&hash, x.data(), x.size());
    crypto_hash_sha256_update(&hash, y.data(), y.size());
    crypto_hash_sha256_update(&hash, z.data(), z.size());
    Spake2Key key;
    crypto_hash_sha256_final(&hash, key.data());
    sodium_memzero(&hash, sizeof hash);
    sodium_memzero(z.data(), z.size());
    return key;
}

}  // namespace pelmora
