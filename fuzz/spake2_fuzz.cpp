// SPAKE2 finishing on what a peer sent (spake2_finish).
//
// The input chooses the role of the side under test, both sides' passwords and identities,
// the random seed, and what the peer's message is: the input's own bytes, the genuine
// message of a peer, or a genuine message with bytes changed. Properties:
//  - any message but 33 bytes with the other role's byte and a point of the prime-order group
//    is refused with Protocol "pake";
//  - a genuine exchange with the same password and identities gives both sides one key, and a
//    different password or identity gives different keys;
//  - a changed message never gives the key that the genuine one gives.
#include <fuzzer/FuzzedDataProvider.h>
#include <sodium.h>

#include "protocol/spake2.h"
#include "support/check.h"
#include "support/deterministic_random.h"

namespace pelmora::fuzz {
namespace {

bool acceptable(std::span<const uint8_t> message, Spake2Role own) {
    const uint8_t peer = own == Spake2Role::A ? 'B' : 'A';
    return message.size() == SPAKE2_MESSAGE_LEN && message[0] == peer &&
           crypto_core_ed25519_is_valid_point(message.data() + 1) == 1;
}

void check_arbitrary(Spake2Role role, std::string_view password, std::string_view id_a, std::string_view id_b,
                     std::span<const uint8_t> message) {
    auto own = spake2_start(role, password, id_a, id_b);
    const auto key = spake2_finish(std::move(own.state), message);
    if (key) {
        FUZZ_REQUIRE(acceptable(message, role), "accepted the message " + hex_preview(message));
    } else {
        FUZZ_REQUIRE(key.error() == CoreError::protocol("pake"), key.error().describe());
        // The identity after unblinding is refused too, but no input finds that point.
        FUZZ_REQUIRE(!acceptable(message, role), "refused the valid message " + hex_preview(message));
    }
}

struct Side {
    std::string password;
    std::string id_a;
    std::string id_b;
};

void check_exchange(const Side& a_side, const Side& b_side, FuzzedDataProvider& input) {
    auto a = spake2_start(Spake2Role::A, a_side.password, a_side.id_a, a_side.id_b);
    auto b = spake2_start(Spake2Role::B, b_side.password, b_side.id_a, b_side.id_b);
    Spake2Message to_a = b.message;
    const Spake2Message to_b = a.message;

    // Changes to B's message on its way to A: pairs of (position, bits to flip).
    const size_t changes = input.ConsumeIntegralInRange<size_t>(0, 4);
    for (size_t i = 0; i < changes; ++i) {
        const size_t at = input.ConsumeIntegralInRange<size_t>(0, SPAKE2_MESSAGE_LEN - 1);
        to_a[at] ^= input.ConsumeIntegral<uint8_t>();
    }
    const bool changed = to_a != b.message;

    const auto key_a = spake2_finish(std::move(a.state), to_a);
    const auto key_b = spake2_finish(std::move(b.state), to_b);
    FUZZ_REQUIRE(key_b.ok(), "B refused A's genuine message: " + key_b.error().describe());
    if (!changed) {
        FUZZ_REQUIRE(key_a.ok(), "A refused B's genuine message: " + key_a.error().describe());
        const bool same_inputs =
            a_side.password == b_side.password && a_side.id_a == b_side.id_a && a_side.id_b == b_side.id_b;
        FUZZ_REQUIRE((*key_a == *key_b) == same_inputs,
                     same_inputs ? "the two sides derived different keys"
                                 : "different passwords or identities gave one key");
        return;
    }
    FUZZ_REQUIRE(key_a.ok() == acceptable(to_a, Spake2Role::A), "changed message " + hex_preview(to_a));
    if (key_a) FUZZ_REQUIRE(*key_a != *key_b, "a changed message gave the agreed key");
}

}  // namespace
}  // namespace pelmora::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return pelmora::fuzz::use_deterministic_random() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace pelmora;
    using namespace pelmora::fuzz;
    FuzzedDataProvider input(data, size);
    reseed_random(input.ConsumeIntegral<uint64_t>());
    const uint8_t shape = input.ConsumeIntegral<uint8_t>();
    Side a{input.ConsumeRandomLengthString(64), input.ConsumeRandomLengthString(32),
           input.ConsumeRandomLengthString(32)};
    if (shape & 1) {
        // The peer's message is the rest of the input.
        const auto role = (shape & 2) ? Spake2Role::B : Spake2Role::A;
        const auto message = input.ConsumeRemainingBytes<uint8_t>();
        check_arbitrary(role, a.password, a.id_a, a.id_b, message);
        return 0;
    }
    Side b = a;
    if (shape & 2) b.password = input.ConsumeRandomLengthString(64);
    if (shape & 4) b.id_a = input.ConsumeRandomLengthString(32);
    if (shape & 8) b.id_b = input.ConsumeRandomLengthString(32);
    check_exchange(a, b, input);
    return 0;
}
